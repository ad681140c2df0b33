// The machine going to sleep, from logind on the system bus. A unit's processes frozen by a
// suspend wake up long after their lease ended, and their result is no longer wanted; so while a
// unit runs the agent holds a logind inhibitor lock of mode "delay" for "sleep" (never "block": it
// only buys the moment to end the unit), and on PrepareForSleep(true) it ends the unit at once and
// lets the lock go. The watch follows PrepareForSleep on a thread of its own, which waits on the
// bus and a stop signal, never on a timer, and takes the logind's word alone (a signal from any
// other sender is ignored).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "machine/session_bus.h"

struct sd_bus;
struct sd_bus_message;

namespace hv::machine {

struct SleepTuning {
  // The most a call to logind may take (the start's question, taking a lock).
  std::chrono::milliseconds call_timeout{500};
  // After the watch's connection is lost, it is made again after this long.
  std::chrono::milliseconds retry_after{30000};
  // Whether the machine runs on its battery, where no lock is taken (logind's delay would hold a
  // suspend the owner may need at once). Null: never on battery.
  std::function<bool()> on_battery;
};

class SleepWatch : public std::enable_shared_from_this<SleepWatch> {
 public:
  // Asks the system bus at `address` for logind and starts watching; an error where there is none
  // (no system bus, as in a container, or no logind on it).
  static Result<std::shared_ptr<SleepWatch>> start(const std::string& address, SleepTuning tuning);
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // Between PrepareForSleep(true) and PrepareForSleep(false).
  bool sleeping() const;

  // For a unit that starts: takes the lock (unless on battery) and calls `on_sleep` once when the
  // machine goes to sleep (at once if it is already on its way), from the watch's thread; it must
  // not wait. The lock lasts, and on_sleep may be called, until the returned guard is dropped.
  std::shared_ptr<void> hold_off(std::function<void()> on_sleep);

 private:
  struct UnitHold;
  friend struct SleepHooks;

  SleepWatch(std::string address, SleepTuning tuning);
  void run();
  void open();
  void close_bus();
  void set_sleeping(bool sleeping);
  int take_lock();

  std::string address_;
  SleepTuning tuning_;
  std::mutex calls_mu_;
  SessionBus calls_;  // the lock and the start's question, from the callers' threads
  int stop_fd_ = -1;
  std::thread thread_;
  sd_bus* bus_ = nullptr;  // the watch's own connection, the thread's alone
  std::string owner_;      // logind's unique name on the bus, the thread's alone

  mutable std::mutex mu_;
  bool sleeping_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> on_sleep_;  // by unit
  bool lock_failing_ = false;
};

}  // namespace hv::machine
