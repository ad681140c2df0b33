// The process-wide logger: "hv-agent: 2026/12/15 10:43:06 message" in UTC on standard error,
// one write per line under a mutex, so that lines from different threads never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/format.h"

namespace hv {

// The line for a message at a given time: prefix, date, time, message, and a line feed unless
// the message already ends with one.
std::string log_line(std::string_view message, std::time_t when);

void log_message(std::string_view message);
[[noreturn]] void fatal_message(std::string_view message);

// Sends log lines to another file descriptor (tests); -1 restores standard error.
void set_log_fd(int fd);

template <class... A>
void logf(Format<A...> fmt, const A&... args) {
  log_message(vformat(fmt.text, std::vector<FmtArg>{FmtArg(args)...}));
}

// One ordinary log line, then exit status 1 at once with no clean-up.
template <class... A>
[[noreturn]] void fatalf(Format<A...> fmt, const A&... args) {
  fatal_message(vformat(fmt.text, std::vector<FmtArg>{FmtArg(args)...}));
}

}  // namespace hv
