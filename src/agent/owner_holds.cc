#include "agent/owner_holds.h"

#include "agent/gpu_holds.h"
#include "machine/gpu_watch.h"
#include "machine/processes.h"

namespace hv::agent {

Result<std::vector<Hold>> owner_holds(const Options& opts) {
  std::vector<Hold> holds;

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

  return holds;
}

}  // namespace hv::agent
