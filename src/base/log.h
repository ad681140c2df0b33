// The process-wide logger: "hv-agent: 2026/12/15 10:43:06 message" in UTC on standard error,
// one write per line under a mutex, so that lines from different threads never interleave.
//
// One message is one line: control characters inside it (line breaks, ESC, the other C0 and C1
// controls, DEL) and bytes that are not UTF-8 are written escaped (escape_controls, base/quote.h),
// so that outside text carried in a message (a peer's words, a program's output, an id) can neither
// split it into entries of their own nor forge one of the agent's, nor restyle a terminal.
//
// Under the journal (JOURNAL_STREAM names the file the lines go to) each line starts with its
// priority instead of the date and time, which the journal records itself:
// "<4>hv-agent: message" (3 for errors, 4 for warnings, 6 for the rest).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/format.h"

namespace hv {

enum class Severity { kInfo, kWarning, kError };

// The line for a message at a given time: prefix, date, time, message (escaped), and a line feed.
// A line feed that ends the message is the line's own and is not escaped.
std::string log_line(std::string_view message, std::time_t when);
// The same line for the journal: "<N>" for the severity, prefix, message, line feed.
std::string journal_line(std::string_view message, Severity severity);

// True when JOURNAL_STREAM ("DEVICE:INODE", as systemd sets it) names the file open at fd.
bool is_journal_stream(int fd);

void log_message(std::string_view message, Severity severity = Severity::kInfo);
[[noreturn]] void fatal_message(std::string_view message);

// Sends log lines to another file descriptor (tests); -1 restores standard error. Whether the
// target is the journal is looked at again.
void set_log_fd(int fd);

template <class... A>
void logf(Format<A...> fmt, const A&... args) {
  log_message(vformat(fmt.text, std::vector<FmtArg>{FmtArg(args)...}));
}

// Lines an operator must see: `journalctl -p warning` shows them.
template <class... A>
void log_warnf(Format<A...> fmt, const A&... args) {
  log_message(vformat(fmt.text, std::vector<FmtArg>{FmtArg(args)...}), Severity::kWarning);
}
template <class... A>
void log_errorf(Format<A...> fmt, const A&... args) {
  log_message(vformat(fmt.text, std::vector<FmtArg>{FmtArg(args)...}), Severity::kError);
}

// One ordinary log line (an error), then exit status 1 at once with no clean-up.
template <class... A>
[[noreturn]] void fatalf(Format<A...> fmt, const A&... args) {
  fatal_message(vformat(fmt.text, std::vector<FmtArg>{FmtArg(args)...}));
}

}  // namespace hv
