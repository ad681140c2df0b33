// The hold of the battery (HV_ON_BATTERY): a laptop unplugged stands down and abandons its unit.
#pragma once

#include <optional>

#include "agent/holds.h"
#include "base/error.h"

namespace hv::agent {

// HV_ON_BATTERY: unset, blank or "stand-down" watches the battery; "work" lets the machine work on
// battery power; anything else is an error.
Result<std::optional<Hold>> battery_hold();

}  // namespace hv::agent
