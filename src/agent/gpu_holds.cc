/*
 * Reads the owner's limits from the environment and builds holds whose `look` closures judge
 * temperatures, compute processes and named programs. The settings are parsed once, when a hold is
 * built, so a bad value fails there and not during work. What a look must remember until the next
 * one, that the GPU was too hot or which program was last seen, sits behind a shared pointer,
 * because a std::function can be copied and its copies must share it.
 */
#include "agent/gpu_holds.h"

#include <algorithm>
#include <memory>
#include <string>

#include "agent/options.h"
#include "base/format.h"
#include "base/numbers.h"
#include "machine/probes.h"
#include "machine/processes.h"

namespace hv::agent {
namespace {

// Hotter than any GPU runs: a larger limit is a typing error, and would never hold.
constexpr int64_t kHottest = 150;
constexpr int64_t kDefaultResumeGap = 10;

}  // namespace

Result<std::optional<HeatLimits>> heat_limits_from_env() {
  std::string max_text = env_or("HV_GPU_MAX_TEMP", "");
  std::string resume_text = env_or("HV_GPU_RESUME_TEMP", "");
  if (max_text.empty()) {
    if (!resume_text.empty()) return fail(Error::make("HV_GPU_RESUME_TEMP is set without HV_GPU_MAX_TEMP"));
    return std::optional<HeatLimits>();
  }
  std::optional<int64_t> max = parse_int64(max_text);
  if (!max || *max < 1 || *max > kHottest) {
    return fail(errorf("HV_GPU_MAX_TEMP: invalid temperature %q (whole degrees Celsius from 1 to %d)", max_text,
                       kHottest));
  }
  // A maximum of 83 gives a resume temperature of 73. A maximum of 5 gives 0 and not -5, which is
  // still below the maximum because that is at least 1.
  HeatLimits limits{*max, std::max<int64_t>(0, *max - kDefaultResumeGap)};
  if (!resume_text.empty()) {
    std::optional<int64_t> resume = parse_int64(resume_text);
    if (!resume || *resume < 0 || *resume >= *max) {
      return fail(errorf("HV_GPU_RESUME_TEMP: invalid temperature %q (whole degrees Celsius from 0 to below "
                         "HV_GPU_MAX_TEMP=%d)",
                         resume_text, *max));
    }
    limits.resume = *resume;
  }
  return std::optional<HeatLimits>(limits);
}

// With a maximum of 83 and a resume temperature of 73, a reading of 84 holds, 78 after it still
// holds, 73 releases, and 78 after that does not hold.
Hold heat_hold(HeatLimits limits, TemperatureReader read) {
  // Whether the last reading left the GPU too hot: it stays so until a reading at or below the
  // resume temperature, through readings that fail.
  auto hot = std::make_shared<bool>(false);
  auto look = [limits, read = std::move(read), hot]() -> HoldLook {
    Result<std::vector<int64_t>> temps = read();
    if (!temps) return {true, sprintf("GPU temperature unreadable: %v", temps.error())};
    // No temperatures means that the GPUs sleep. This also forgets the heat, so a GPU that wakes
    // between the two limits does not hold.
    if (temps->empty()) {
      *hot = false;
      return {false, "GPU asleep (runtime-suspended)"};
    }
    // One hot GPU is enough to hold, however cool the others are.
    int64_t t = *std::max_element(temps->begin(), temps->end());
    if (t >= limits.max) {
      *hot = true;
      return {true, sprintf("GPU at %d°C, at or above HV_GPU_MAX_TEMP=%d", t, limits.max)};
    }
    if (*hot && t > limits.resume) {
      return {true, sprintf("GPU at %d°C, still above HV_GPU_RESUME_TEMP=%d", t, limits.resume)};
    }
    bool was_hot = *hot;
    *hot = false;
    if (was_hot) return {false, sprintf("GPU cooled to %d°C, at or below HV_GPU_RESUME_TEMP=%d", t, limits.resume)};
    // Holds logs the words of a look that does not hold only when the one before it held. Without
    // `hot` that can only have been a failed reading, hence these words.
    return {false, sprintf("GPU temperature readable again: %d°C", t)};
  };
  return Hold{HoldReason::kTemperature, false, std::move(look)};
}

Hold compute_hold(ComputePids pids, OwnProcess own) {
  auto look = [pids = std::move(pids), own = std::move(own)]() -> HoldLook {
    Result<std::vector<int64_t>> found = pids();
    if (!found) {
      // The one failure that does not hold: without a GPU there is nothing for another program to
      // compute on.
      if (is(found.error(), machine::err_no_gpu())) return {false, "no other program computes on the GPU"};
      return {true, sprintf("the GPU's compute processes unreadable: %v", found.error())};
    }
    for (int64_t pid : *found) {
      // The agent's own processes are passed over; the first other one settles the answer and
      // gives the words.
      if (own(pid)) continue;
      std::string comm = machine::process_name(pid);
      if (comm.empty()) return {true, sprintf("another program computes on the GPU (pid %d)", pid)};
      return {true, sprintf("another program computes on the GPU (pid %d, %s)", pid, comm)};
    }
    return {false, "no other program computes on the GPU"};
  };
  return Hold{HoldReason::kOtherProgram, true, std::move(look)};
}

Result<std::optional<Hold>> exclusive_programs_hold(const std::string& proc_root) {
  Result<std::vector<std::string>> names = machine::parse_program_names(env_or("HV_EXCLUSIVE_PROGRAMS", ""));
  if (!names) return fail(errorf("HV_EXCLUSIVE_PROGRAMS: %w", names.error()));
  if (names->empty()) return std::optional<Hold>();
  auto watch = std::make_shared<machine::ProgramWatch>(std::move(*names), proc_root);
  auto last = std::make_shared<std::string>();  // the program that held the agent last
  auto look = [watch, last]() -> HoldLook {
    Result<std::optional<machine::ProgramWatch::Found>> found = watch->look();
    if (!found) return {true, sprintf("running programs unreadable: %v", found.error())};
    if (*found) {
      *last = (*found)->name;
      return {true, sprintf("%s running (pid %d; HV_EXCLUSIVE_PROGRAMS)", (*found)->name, (*found)->pid)};
    }
    // Nothing has been seen running so far, so there is no name to give, as after a hold that came
    // from a failed look.
    if (last->empty()) return {false, "no program of HV_EXCLUSIVE_PROGRAMS running"};
    return {false, sprintf("%s no longer running", *last)};
  };
  return std::optional<Hold>(Hold{HoldReason::kOtherProgram, false, std::move(look)});
}

}  // namespace hv::agent
