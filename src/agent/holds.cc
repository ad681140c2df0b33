#include "agent/holds.h"

#include "base/log.h"

namespace hv::agent {

std::string_view hold_reason_name(HoldReason reason) {
  switch (reason) {
    case HoldReason::kInput: return "input";
    case HoldReason::kGpuBusy: return "gpu_busy";
    case HoldReason::kInhibitor: return "inhibitor";
    case HoldReason::kOtherProgram: return "other_program";
    case HoldReason::kBattery: return "battery";
    case HoldReason::kTemperature: return "temperature";
    case HoldReason::kHours: return "hours";
    case HoldReason::kSleep: return "sleep";
    case HoldReason::kPaused: return "paused";
  }
  return "unknown";
}

std::optional<std::string> Holds::first_holding(bool headless) {
  std::lock_guard<std::mutex> lock(mu_);
  held_.resize(checks_.size(), false);
  std::optional<std::string> first;
  // Every check is asked, not only up to the first that holds, so that each change is logged
  // when it happens and the metrics show all reasons at once.
  for (size_t i = 0; i < checks_.size(); ++i) {
    const Hold& h = checks_[i];
    if (headless && h.presence) {
      held_[i] = false;
      continue;
    }
    HoldLook look = h.look();
    if (look.holds && !held_[i]) logf("standing down: %s", look.words);
    if (!look.holds && held_[i]) logf("no longer standing down: %s", look.words);
    held_[i] = look.holds;
    if (look.holds && !first) first = std::move(look.words);
  }
  return first;
}

std::vector<std::shared_ptr<void>> Holds::during_unit(const std::function<void(const std::string&)>& stand_down,
                                                      bool headless) const {
  // The checks are fixed at start: no lock is needed to read them.
  std::vector<std::shared_ptr<void>> guards;
  for (const Hold& h : checks_) {
    if (h.during_unit && !(headless && h.presence)) guards.push_back(h.during_unit(stand_down));
  }
  return guards;
}

std::array<bool, kHoldReasons.size()> Holds::holding() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::array<bool, kHoldReasons.size()> out{};
  for (size_t i = 0; i < held_.size(); ++i) {
    if (held_[i]) out[static_cast<size_t>(checks_[i].reason)] = true;
  }
  return out;
}

void Holds::set_abandon(std::function<void(const std::string&)> abandon) {
  std::lock_guard<std::mutex> lock(abandon_mu_);
  abandon_ = std::move(abandon);
}

bool Holds::abandon_unit(const std::string& words) {
  // Called under the lock, so that the unit's scope, which clears it before it ends, cannot end
  // in between.
  std::lock_guard<std::mutex> lock(abandon_mu_);
  if (!abandon_) return false;
  abandon_(words);
  return true;
}

}  // namespace hv::agent
