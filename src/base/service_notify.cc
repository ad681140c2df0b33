#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/thread.h"

namespace hv {
namespace {

std::optional<uint64_t> parse_decimal(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Half of WATCHDOG_USEC when it is meant for this process (WATCHDOG_PID, when set, is its id).
Clock::duration watchdog_ping_period() {
  std::optional<uint64_t> usec = parse_decimal(get_env("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return {};
  if (std::optional<std::string> pid = lookup_env("WATCHDOG_PID")) {
    std::optional<uint64_t> n = parse_decimal(*pid);
    if (!n || *n != static_cast<uint64_t>(::getpid())) return {};
  }
  // Far beyond any interval a manager sets; it keeps the conversion from overflowing.
  const uint64_t max_usec = uint64_t{1} << 50;
  return std::chrono::microseconds(std::min(*usec, max_usec)) / 2;
}

}  // namespace

bool under_service_manager() { return lookup_env("NOTIFY_SOCKET") || lookup_env("INVOCATION_ID"); }

ServiceNotifier::ServiceNotifier() : socket_(get_env("NOTIFY_SOCKET")), ping_period_(watchdog_ping_period()) {
  if (socket_.empty()) ping_period_ = {};
}

Error ServiceNotifier::send(std::string_view message) const {
  if (socket_.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_.size() >= sizeof addr.sun_path || (socket_[0] != '/' && socket_[0] != '@')) {
    return errorf("notify socket %q: not a socket path", socket_);
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  // An abstract name is exactly as long as given; a path ends at its terminating zero.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (socket_[0] == '/' ? 1 : 0));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorf("notify socket: %w", errno_error(errno));
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  int saved = errno;
  ::close(fd);
  if (n < 0) return errorf("notify %s: %w", socket_, errno_error(saved));
  return {};
}

void ServiceNotifier::ready(std::string_view words) {
  if (!enabled()) return;
  std::string line = "STATUS=" + escape_controls(words);
  std::lock_guard lock(mu_);
  if (ready_sent_) return;
  // A manager that cannot be told has nothing to act on; the agent runs on as without one.
  (void)send("READY=1\n" + line);
  ready_sent_ = true;
  last_status_ = std::move(line);
}

void ServiceNotifier::status(std::string_view words) {
  if (!enabled()) return;
  std::string line = "STATUS=" + escape_controls(words);
  std::lock_guard lock(mu_);
  if (line == last_status_) return;
  (void)send(line);  // as in ready()
  last_status_ = std::move(line);
}

void ServiceNotifier::ping() {
  if (!watched()) return;
  Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  if (last_ping_ && now - *last_ping_ < ping_period_) return;
  (void)send("WATCHDOG=1");  // as in ready(); the next ping tries again
  last_ping_ = now;
}

Error ServiceNotifier::sleep(const Context& ctx, Clock::duration d) {
  if (!watched()) return sleep_for(ctx, d);
  Clock::time_point end = deadline_after(d);
  for (;;) {
    ping();
    Clock::duration left = end - Clock::now();
    if (left <= Clock::duration::zero()) return ctx.err();
    if (Error err = sleep_for(ctx, std::min(left, ping_period_))) return err;
  }
}

void ServiceNotifier::reloading(std::string_view words) {
  if (!enabled()) return;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // the manager's own clock, which it compares with
  int64_t usec = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  (void)send(sprintf("RELOADING=1\nMONOTONIC_USEC=%d\nSTATUS=%s", usec, escape_controls(words)));  // as in ready()
}

ServiceNotifier& service_notifier() {
  static ServiceNotifier notifier;
  return notifier;
}

WatchdogKeeper::WatchdogKeeper(ServiceNotifier& notifier, const Context& live) {
  if (!notifier.watched()) return;
  auto [ctx, cancel] = with_cancel(live);
  Result<std::thread> t = start_thread("watchdog keeper", [&notifier, ctx = ctx] {
    do {
      notifier.ping();
    } while (!ctx.wait_for(notifier.ping_period()));
  });
  cancel_ = std::move(cancel);
  // Without the thread the step goes unpinged, as the rest of the agent's steps are.
  if (t) thread_ = std::move(*t);
}

WatchdogKeeper::~WatchdogKeeper() {
  if (!thread_.joinable()) return;
  cancel_();
  thread_.join();
}

}  // namespace hv
