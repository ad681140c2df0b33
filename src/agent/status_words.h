// What the agent is doing now, in a few words for a person: hv-agentctl status shows them, and
// the service manager's status line may too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/metrics.h"
#include "agent/pause.h"

namespace hv::agent {

// "working on unit u-42 for 12s", "paused until 18:30", "standing down: input 3s ago", "waiting
// to be claimed (code K7QX-29PL)", "asking for work", ... `pause`: the pause in force
// at `now` (Unix seconds), if any.
std::string status_words(const Metrics& m, const std::optional<PauseRecord>& pause, int64_t now);

}  // namespace hv::agent
