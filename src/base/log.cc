#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"

namespace hv {
namespace {

std::mutex g_mu;
std::atomic<int> g_fd{-1};

void emit(std::string_view message) {
  std::string line = log_line(message, wall_seconds());
  int fd = g_fd.load();
  std::lock_guard<std::mutex> lock(g_mu);
  (void)write_all(fd < 0 ? STDERR_FILENO : fd, line);  // a log line that cannot be written is lost
}

}  // namespace

std::string log_line(std::string_view message, std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char stamp[128];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = "hv-agent: ";
  line += stamp;
  line += message;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void log_message(std::string_view message) { emit(message); }

void fatal_message(std::string_view message) {
  emit(message);
  _exit(1);
}

void set_log_fd(int fd) { g_fd.store(fd); }

}  // namespace hv
