/*
 * Turns an Activity and its detail into a short status text and passes that text to the service
 * manager. The wording depends on the arguments alone. With the notifier disabled, tell_status
 * returns without building the text.
 */
#include "agent/status.h"

#include "base/format.h"
#include "base/service_notify.h"

namespace hv::agent {

std::string status_words(Activity activity, std::string_view detail) {
  switch (activity) {
    case Activity::kStarting: return "starting";
    case Activity::kWaitingForClaim:
      return detail.empty() ? "waiting to be claimed" : sprintf("waiting to be claimed (code %s)", detail);
    case Activity::kPreloading: return "preloading models";
    case Activity::kMeasuring: return "measuring the GPU";
    case Activity::kAsking: return "asking for work";
    case Activity::kWorking: return sprintf("working on unit %s", detail);
    case Activity::kStandingDown: return sprintf("standing down: %s", detail);
    case Activity::kWaitingForProgram: return sprintf("not asking for work: %s", detail);
    case Activity::kBackingOff: return sprintf("poll failed: %s", detail);
  }
  // Reached only by a value outside the enumerators; leaving out a default lets the compiler warn
  // about an unhandled one.
  return "";
}

void tell_status(Activity activity, std::string_view detail) {
  ServiceNotifier& notifier = service_notifier();
  if (notifier.enabled()) notifier.status(status_words(activity, detail));
}

}  // namespace hv::agent
