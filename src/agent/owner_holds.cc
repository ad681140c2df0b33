#include "agent/owner_holds.h"

#include <chrono>

#include "agent/battery_hold.h"
#include "agent/gpu_holds.h"
#include "agent/inhibitor_hold.h"
#include "agent/sleep_hold.h"
#include "agent/work_hours.h"
#include "machine/gpu_watch.h"
#include "machine/power_supply.h"
#include "machine/processes.h"

namespace hv::agent {

Result<std::vector<Hold>> owner_holds(const Options& opts) {
  std::vector<Hold> holds;

  // The battery and the working hours (agent/battery_hold.cc, agent/work_hours.cc).
  for (Result<std::optional<Hold>> (*make)() : {battery_hold, work_hours_hold}) {
    Result<std::optional<Hold>> hold = make();
    if (!hold) return fail(hold.error());
    if (*hold) holds.push_back(std::move(**hold));
  }

  // The GPU and the programs beside the agent (agent/gpu_holds.h).
  {
    Result<std::optional<HeatLimits>> heat = heat_limits_from_env();
    if (!heat) return fail(heat.error());
    if (*heat) holds.push_back(heat_hold(**heat, machine::gpu_temperatures));
    Result<std::optional<Hold>> exclusive = exclusive_programs_hold();
    if (!exclusive) return fail(exclusive.error());
    if (*exclusive) holds.push_back(std::move(**exclusive));
    // A sign of the owner: a headless agent does not ask it, so it needs no place in the list.
    if (!opts.headless) {
      holds.push_back(compute_hold(machine::gpu_compute_pids, [](int64_t pid) { return machine::own_process(pid); }));
    }
  }

  // Idle inhibitors (a film, a call) and the machine going to sleep. Nothing connects here: the
  // buses are asked at the first look, when the work loop starts.
  {
    using namespace std::chrono_literals;
    holds.push_back(inhibitor_hold(machine::idle_inhibitors_from_env(500ms, 30s)));
    // No sleep lock is taken on battery power: a laptop's lid closed on battery sleeps at once.
    std::function<bool()> on_battery = [] { return machine::read_power_state().on_battery; };
    holds.push_back(sleep_hold(system_sleep_watch(on_battery)));
  }

  return holds;
}

}  // namespace hv::agent
