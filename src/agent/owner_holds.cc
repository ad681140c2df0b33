#include "agent/owner_holds.h"

#include <chrono>

#include "agent/inhibitor_hold.h"
#include "agent/sleep_hold.h"

namespace hv::agent {

Result<std::vector<Hold>> owner_holds(const Options& opts) {
  (void)opts;
  std::vector<Hold> holds;

  // Idle inhibitors (a film, a call) and the machine going to sleep. Nothing connects here: the
  // buses are asked at the first look, when the work loop starts.
  {
    using namespace std::chrono_literals;
    holds.push_back(inhibitor_hold(machine::idle_inhibitors_from_env(500ms, 30s)));
    // Battery hook: no sleep lock is taken while this says the machine runs on its battery. Wired
    // to the battery's detection when that lands; until then never on battery.
    std::function<bool()> on_battery = nullptr;
    holds.push_back(sleep_hold(system_sleep_watch(on_battery)));
  }

  return holds;
}

}  // namespace hv::agent
