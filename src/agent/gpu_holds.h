// The holds that watch the GPU and the programs beside the agent: the GPU's temperature
// (HV_GPU_MAX_TEMP, HV_GPU_RESUME_TEMP), another program's compute on the agent's GPU, and the
// programs the owner named in HV_EXCLUSIVE_PROGRAMS (agent/holds.h). Each look that cannot tell
// holds the agent back, with what went wrong in its words: a limit nobody can check is not one
// to ignore.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "agent/holds.h"
#include "base/error.h"

namespace hv::agent {

// The temperature limits in degrees Celsius: at or above `max` the agent stands down, and it works
// again only at or below `resume`, so that it does not start and stop around one value.
struct HeatLimits {
  int64_t max = 0;
  int64_t resume = 0;
};

// HV_GPU_MAX_TEMP and HV_GPU_RESUME_TEMP (ten degrees below the first when unset or blank);
// nullopt when HV_GPU_MAX_TEMP is unset or blank. A value that is not a whole number of degrees in
// range, or a resume temperature without a maximum or not below it, fails.
Result<std::optional<HeatLimits>> heat_limits_from_env();

// The GPUs' temperatures, one per visible GPU (none while they sleep).
using TemperatureReader = std::function<Result<std::vector<int64_t>>()>;
// The hold of the GPU's temperature: the hottest visible GPU decides. It holds headless agents too.
Hold heat_hold(HeatLimits limits, TemperatureReader read);

// The compute processes on the visible GPUs, and whether a process is the agent's own.
using ComputePids = std::function<Result<std::vector<int64_t>>()>;
using OwnProcess = std::function<bool(int64_t pid)>;
// The hold of another program's compute on the agent's GPU: a compute process that is neither the
// agent nor one of its descendants (a llama.cpp program, a kept llama-server). A machine without an
// NVIDIA GPU has none. A sign of the owner, like input: --headless agents do not ask it.
Hold compute_hold(ComputePids pids, OwnProcess own);

// The hold of HV_EXCLUSIVE_PROGRAMS (names split at commas): one of them running stands the agent
// down, headless or not, as the owner asked. nullopt when the variable names nothing; fails on a
// name that is a path.
Result<std::optional<Hold>> exclusive_programs_hold(const std::string& proc_root = "/proc");

}  // namespace hv::agent
