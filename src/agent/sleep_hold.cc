/*
 * Builds a Hold whose two callbacks share one LazyWatch, so a single sleep watch serves both. The
 * first call of either callback starts the watch, and later calls reuse the result. look asks
 * whether the machine is going to sleep; during_unit returns a guard tied to a callback that
 * stands the unit down with the same reason.
 */
#include "agent/sleep_hold.h"

#include <mutex>

#include "base/log.h"
#include "machine/idle_inhibitors.h"

namespace hv::agent {
namespace {

constexpr const char* kGoingToSleep = "the machine is going to sleep";

// The watch, started once at the first use, from whichever thread comes first.
class LazyWatch {
 public:
  explicit LazyWatch(StartSleepWatch start) : start_(std::move(start)) {}
  std::shared_ptr<machine::SleepWatch> get() {
    // A failed start returns normally, so the once flag counts it as done: it is logged once,
    // never retried, and watch_ stays null for later callers.
    std::call_once(once_, [this] {
      Result<std::shared_ptr<machine::SleepWatch>> w = start_();
      if (!w) {
        logf("no logind: %v; the machine's sleep is not watched", w.error());
        return;
      }
      watch_ = std::move(*w);
    });
    return watch_;
  }

 private:
  StartSleepWatch start_;
  std::once_flag once_;
  std::shared_ptr<machine::SleepWatch> watch_;
};

}  // namespace

Hold sleep_hold(StartSleepWatch start) {
  auto lazy = std::make_shared<LazyWatch>(std::move(start));
  Hold h;
  h.reason = HoldReason::kSleep;
  h.presence = false;
  h.look = [lazy] {
    std::shared_ptr<machine::SleepWatch> w = lazy->get();
    if (w && w->sleeping()) return HoldLook{true, kGoingToSleep};
    return HoldLook{false, "the machine woke up"};
  };
  h.during_unit = [lazy](std::function<void(const std::string&)> stand_down) -> std::shared_ptr<void> {
    std::shared_ptr<machine::SleepWatch> w = lazy->get();
    // Without a watch the unit still runs, just with no guard.
    if (!w) return nullptr;
    return w->hold_off([stand_down = std::move(stand_down)] { stand_down(kGoingToSleep); });
  };
  return h;
}

StartSleepWatch system_sleep_watch(std::function<bool()> on_battery) {
  return [on_battery = std::move(on_battery)] {
    machine::SleepTuning tuning;
    tuning.on_battery = on_battery;
    return machine::SleepWatch::start(machine::system_bus_address(), tuning);
  };
}

}  // namespace hv::agent
