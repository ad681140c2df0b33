// An idle inhibitor as a sign of the owner: a film or a video call sends no input for many minutes,
// and asks the desktop not to go idle instead (machine/idle_inhibitors.h).
#pragma once

#include <memory>

#include "agent/holds.h"
#include "machine/idle_inhibitors.h"

namespace hv::agent {

// Holds while any desktop reports an idle inhibitor: "idle inhibited by WHO (WHY)". A presence
// check: a --headless agent does not ask it.
Hold inhibitor_hold(std::shared_ptr<machine::IdleInhibitors> inhibitors);

}  // namespace hv::agent
