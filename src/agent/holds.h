// What keeps the agent off the machine besides the owner's input and a busy GPU: an idle
// inhibitor, another program on the GPU, the battery, the GPU's heat, the working hours, the
// machine going to sleep, a pause asked for by hand. Each is a check that the work loop asks before
// every poll and the unit's watcher once a second while a unit runs; the first that holds stands
// the agent down (and abandons a running unit). Every change of a check is logged once, in both
// directions, and hv_agent_standing_down shows which reasons hold now.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::agent {

// The reasons of hv_agent_standing_down, input and the GPU among them. The values run from 0
// without gaps.
enum class HoldReason {
  kInput,         // the owner's keyboard or pointer
  kGpuBusy,       // the GPU busy before a unit (or its state unreadable)
  kInhibitor,     // a player, a call or a presentation asked the desktop not to go idle
  kOtherProgram,  // another program's compute on the GPU, or a program named in HV_EXCLUSIVE_PROGRAMS
  kBattery,       // the machine runs on its battery
  kTemperature,   // the GPU is too hot
  kHours,         // outside the working hours
  kSleep,         // the machine is going to sleep
  kPaused,        // paused by hand
};
inline constexpr std::array kHoldReasons = {HoldReason::kInput,   HoldReason::kGpuBusy,     HoldReason::kInhibitor,
                                            HoldReason::kOtherProgram, HoldReason::kBattery, HoldReason::kTemperature,
                                            HoldReason::kHours,   HoldReason::kSleep,       HoldReason::kPaused};
// A short lower-case name, fit for a metric label: "input", "gpu_busy", "other_program", ...
std::string_view hold_reason_name(HoldReason reason);

// What one look of a check found: whether it holds the agent back, and in words what it saw, for
// the log line of a change ("on battery power", "back on mains power").
struct HoldLook {
  bool holds = false;
  std::string words;
};

struct Hold {
  HoldReason reason = HoldReason::kInput;
  // A sign of the owner at the machine, like input: a --headless agent does not ask it. The
  // owner's limits (battery, heat, hours, sleep, a pause) hold headless agents too.
  bool presence = false;
  std::function<HoldLook()> look;
  // For a check that watches a running unit itself rather than once a second (the machine going to
  // sleep): called as the unit starts, with `stand_down(words)`, which ends the unit at once from
  // any thread. What the check keeps for the unit (a sleep lock) lasts until the returned guard is
  // dropped, after the unit's run; stand_down is not called after that. Null for the others.
  std::function<std::shared_ptr<void>(std::function<void(const std::string&)> stand_down)> during_unit;
};

// The checks of one agent and what each last found. The work loop and the unit's watcher ask it
// in turn, from their own threads.
class Holds {
 public:
  Holds() = default;
  explicit Holds(std::vector<Hold> checks) : checks_(std::move(checks)) {}

  // Asks every check (the presence ones unless `headless`), logs each change ("standing down:
  // WORDS" when a check starts holding, "no longer standing down: WORDS" when it stops), and
  // returns the words of the first that holds, or nullopt.
  std::optional<std::string> first_holding(bool headless);

  // The reasons holding at the last look.
  std::array<bool, kHoldReasons.size()> holding() const;

  bool empty() const { return checks_.empty(); }

  // The guards of the checks that watch a unit as it starts (Hold::during_unit), the presence ones
  // unless `headless`.
  std::vector<std::shared_ptr<void>> during_unit(const std::function<void(const std::string&)>& stand_down,
                                                 bool headless) const;
  // While a unit runs, its watcher's way to abandon it (with the reason in words); empty between
  // units. A change that must not wait for the watcher's next look, a pause asked to take effect
  // at once, goes through abandon_unit.
  void set_abandon(std::function<void(const std::string&)> abandon);
  // Abandons the running unit with `words`; false when none runs.
  bool abandon_unit(const std::string& words);

 private:
  mutable std::mutex mu_;
  std::vector<Hold> checks_;
  std::vector<bool> held_;  // by check, from the last look
  // Apart from mu_: the watcher asks the checks under mu_, and an abandon may come from a check's
  // owner at any time.
  std::mutex abandon_mu_;
  std::function<void(const std::string&)> abandon_;
};

}  // namespace hv::agent
