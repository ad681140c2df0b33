// What the agent is doing, in a few words: the status line the service manager shows
// (`systemctl status`), and the first line of `hv-agentctl status`. One place for the wording.
#pragma once

#include <string>
#include <string_view>

namespace hv::agent {

enum class Activity {
  kStarting,           // identity in hand, reporting to the control plane
  kWaitingForClaim,    // detail: the claim code, when this run has it
  kPreloading,         // fetching the models named at start
  kMeasuring,          // the GPU probe and benchmark
  kAsking,             // polling for work
  kWorking,            // detail: the unit's id
  kStandingDown,       // detail: the reason ("input 3s ago")
  kWaitingForProgram,  // detail: why the backend's program is not usable
  kBackingOff,         // detail: the failed poll's error
};

// "working on unit u-123", "standing down: input 3s ago", "waiting to be claimed (code
// ABCD-1234)", "asking for work", ...
std::string status_words(Activity activity, std::string_view detail = "");

// Tells the service manager (when there is one) the status words.
void tell_status(Activity activity, std::string_view detail = "");

}  // namespace hv::agent
