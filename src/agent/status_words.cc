#include "agent/status_words.h"

#include <chrono>

#include "base/duration.h"
#include "base/format.h"

namespace hv::agent {

std::string status_words(const Metrics& m, const std::optional<PauseRecord>& pause, int64_t now) {
  if (m.state == AgentState::kRunning && !m.unit_id.empty()) {
    std::string words = sprintf("working on unit %s for %s", m.unit_id,
                                format_duration(std::chrono::seconds(now > m.unit_started ? now - m.unit_started : 0)));
    if (pause) words += sprintf("; then paused %s", pause_end_words(pause->until, now));
    return words;
  }
  if (pause) return "paused " + pause_end_words(pause->until, now);
  switch (m.state) {
    case AgentState::kStarting:
      if (!m.claim_code.empty()) return sprintf("waiting to be claimed (claim code %s)", m.claim_code);
      if (m.awaiting_claim) return "waiting to be claimed (the claim code was printed when the node enrolled)";
      return "starting";
    case AgentState::kWaitingForProgram: return "waiting for the backend's program";
    case AgentState::kStandingDown:
      return m.hold_words.empty() ? "standing down" : "standing down: " + m.hold_words;
    case AgentState::kPolling: return "idle, asking for work";
    case AgentState::kRunning: return "working";
    case AgentState::kBackingOff: return "idle, the last poll failed; asking again soon";
    case AgentState::kStopped: return "stopping";
  }
  return "";
}

}  // namespace hv::agent
