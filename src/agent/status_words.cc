/*
 * Words a metrics snapshot by precedence: a running unit with an id comes first, then a pause,
 * then the bare state. Wording shared with the service manager's line comes from the Activity
 * overload, so the two agree there.
 */
#include "agent/status_words.h"

#include <chrono>

#include "agent/status.h"
#include "base/duration.h"
#include "base/format.h"

namespace hv::agent {

std::string status_words(const Metrics& m, const std::optional<PauseRecord>& pause, int64_t now) {
  // The words of the service manager's status line (agent/status.h), with what this view knows
  // besides: how long a unit has run, a pause.
  if (m.state == AgentState::kRunning && !m.unit_id.empty()) {
    // A start later than now counts as zero, not as a negative time: started 1000 and now 1012
    // gives 12 seconds, now 990 gives 0.
    std::string words = sprintf("%s for %s", status_words(Activity::kWorking, m.unit_id),
                                format_duration(std::chrono::seconds(now > m.unit_started ? now - m.unit_started : 0)));
    if (pause) words += sprintf("; then paused %s", pause_end_words(pause->until, now));
    return words;
  }
  // From here a pause hides the state, even kStopped.
  if (pause) return "paused " + pause_end_words(pause->until, now);
  switch (m.state) {
    case AgentState::kStarting:
      if (!m.claim_code.empty()) return status_words(Activity::kWaitingForClaim, m.claim_code);
      if (m.awaiting_claim) return "waiting to be claimed (the claim code was printed when the node enrolled)";
      return status_words(Activity::kStarting);
    case AgentState::kWaitingForProgram: return "not asking for work: the backend's program is missing";
    case AgentState::kStandingDown:
      return m.hold_words.empty() ? "standing down" : status_words(Activity::kStandingDown, m.hold_words);
    case AgentState::kPolling: return status_words(Activity::kAsking);
    // Only a running state without a unit id gets here.
    case AgentState::kRunning: return "working";
    case AgentState::kBackingOff: return "the last poll failed; asking again soon";
    case AgentState::kStopped: return "stopping";
  }
  return "";
}

}  // namespace hv::agent
