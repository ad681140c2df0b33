/*
 * Turns each message into one finished line and writes it to the current descriptor, standard
 * error unless another was set. The public calls meet in emit(), which picks the journal or the
 * dated layout, builds the line, then takes the mutex for the write alone. Whether the descriptor
 * is the journal is worked out on first use and cached until set_log_fd() clears it.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <mutex>

#include "base/clock.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/quote.h"

namespace hv {
namespace {

constexpr int kUnknown = -1;

std::mutex g_mu;
std::atomic<int> g_fd{-1};
std::atomic<int> g_journal{kUnknown};  // whether the target is the journal; kUnknown until asked

int target_fd() {
  int fd = g_fd.load();
  return fd < 0 ? STDERR_FILENO : fd;
}

bool to_journal(int fd) {
  int known = g_journal.load();
  if (known == kUnknown) {
    known = is_journal_stream(fd) ? 1 : 0;
    g_journal.store(known);
  }
  return known == 1;
}

// A whole text of decimal digits.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  // from_chars takes no sign or space for an unsigned type and reports overflow through ec; "12x"
  // stops at the x, so end falls short and the text is refused.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The message without the line feed that ends it, if one does.
std::string_view body_of(std::string_view message) {
  // Only one line feed goes: "a\n\n" keeps its first, which is then escaped as part of the
  // message.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

void emit(std::string_view message, Severity severity) {
  int fd = target_fd();
  std::string line = to_journal(fd) ? journal_line(message, severity) : log_line(message, wall_seconds());
  std::lock_guard<std::mutex> lock(g_mu);
  (void)write_all(fd, line);  // a log line that cannot be written is lost
}

}  // namespace

std::string log_line(std::string_view message, std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char stamp[128];
  // tm_year counts from 1900 and tm_mon from 0, so a time of 0 gives "1970/01/01 00:00:00 ".
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = "hv-agent: ";
  line += stamp;
  line += escape_controls(body_of(message));
  line.push_back('\n');
  return line;
}

std::string journal_line(std::string_view message, Severity severity) {
  const char* priority = "<6>";  // LOG_INFO
  if (severity == Severity::kWarning) priority = "<4>";  // LOG_WARNING
  if (severity == Severity::kError) priority = "<3>";    // LOG_ERR
  std::string line = priority;
  line += "hv-agent: ";
  line += escape_controls(body_of(message));
  line.push_back('\n');
  return line;
}

bool is_journal_stream(int fd) {
  std::string stream = get_env("JOURNAL_STREAM");
  size_t colon = stream.find(':');
  if (colon == std::string::npos) return false;
  std::optional<uint64_t> dev = parse_decimal(std::string_view(stream).substr(0, colon));
  std::optional<uint64_t> ino = parse_decimal(std::string_view(stream).substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  // Both numbers must match, since an inode number is unique only within its device; a child can
  // inherit the variable while its output is redirected elsewhere.
  return static_cast<uint64_t>(st.st_dev) == *dev && static_cast<uint64_t>(st.st_ino) == *ino;
}

void log_message(std::string_view message, Severity severity) { emit(message, severity); }

void fatal_message(std::string_view message) {
  emit(message, Severity::kError);
  _exit(1);
}

void set_log_fd(int fd) {
  g_fd.store(fd);
  // The cached answer was for the previous descriptor.
  g_journal.store(kUnknown);
}

}  // namespace hv
