#include "agent/battery_hold.h"

#include <string>

#include "base/environment.h"
#include "base/format.h"
#include "base/unicode.h"
#include "machine/power_supply.h"

namespace hv::agent {

Result<std::optional<Hold>> battery_hold() {
  std::string value(trim_space(get_env("HV_ON_BATTERY")));
  if (value == "work") return std::optional<Hold>();
  if (!value.empty() && value != "stand-down") {
    return fail(errorf("HV_ON_BATTERY: invalid value %q: want stand-down (the default) or work", value));
  }
  // The supplies are read at every look (a few small sysfs files, once a second while a unit runs):
  // a machine without a system battery never holds, whatever its mouse or its UPS says.
  return std::optional<Hold>(Hold{HoldReason::kBattery, false, [root = machine::sysfs_root()] {
                                    machine::PowerState p = machine::read_power_state(root);
                                    if (p.on_battery) return HoldLook{true, "on battery power"};
                                    return HoldLook{false, p.mains_online ? "on mains power" : "battery no longer discharging"};
                                  }});
}

}  // namespace hv::agent
