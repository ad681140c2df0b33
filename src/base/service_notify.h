// The service manager's side channel (systemd's notification protocol): one datagram per message
// to the AF_UNIX socket named by NOTIFY_SOCKET (abstract when the name starts with '@'), each
// message newline-separated VARIABLE=value assignments. READY=1 ends the start-up, STATUS= is
// what `systemctl status` shows, WATCHDOG=1 tells a manager that watches the service
// (WATCHDOG_USEC) that it is alive, RELOADING=1 that it is about to come back as a new program.
// Without NOTIFY_SOCKET every call does nothing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace hv {

// True when a service manager runs this process: NOTIFY_SOCKET or INVOCATION_ID is set.
bool under_service_manager();

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the installed environment.
  ServiceNotifier();

  // Whether there is a manager to tell, and whether it watches this process.
  bool enabled() const { return !socket_.empty(); }
  bool watched() const { return ping_period_ > Clock::duration::zero(); }
  // Half the manager's watchdog interval; zero when it does not watch.
  Clock::duration ping_period() const { return ping_period_; }

  // Sends one message as it is.
  Error send(std::string_view message) const;

  // READY=1 with the status words, once.
  void ready(std::string_view words);
  // STATUS=words, when they differ from the last ones sent. Control characters are written
  // escaped: a line break in outside text would otherwise start an assignment of its own.
  void status(std::string_view words);
  // WATCHDOG=1, when half the interval has passed since the last one.
  void ping();
  // Sleeps for d or until ctx ends, pinging along the way; the error of sleep_for.
  Error sleep(const Context& ctx, Clock::duration d);
  // RELOADING=1 and the monotonic time, with the status words: the process is about to replace
  // its program (the manager waits for READY=1 from the new one).
  void reloading(std::string_view words);

 private:
  std::string socket_;
  Clock::duration ping_period_{};
  std::mutex mu_;
  bool ready_sent_ = false;
  std::string last_status_;
  std::optional<Clock::time_point> last_ping_;
};

// The process's notifier, made at its first use.
ServiceNotifier& service_notifier();

// Keeps pinging the manager's watchdog from a thread of its own while `live` has not ended: for a
// step of the main thread that may be long but is bounded by `live` (a unit's lease). Once `live`
// ends the pings stop, so a step that does not return soon after is taken for hung. Does nothing
// when the manager does not watch.
class WatchdogKeeper {
 public:
  WatchdogKeeper(ServiceNotifier& notifier, const Context& live);
  ~WatchdogKeeper();
  WatchdogKeeper(const WatchdogKeeper&) = delete;
  WatchdogKeeper& operator=(const WatchdogKeeper&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace hv
