// What the machine runs on, from the kernel's power supply class in sysfs: the mains (an AC adapter,
// a USB-C charger) or its own battery. A gaming laptop unplugged would drain its battery in an hour
// under an inference load, so the agent stands down while it runs on battery; desktops, servers on a
// UPS and the batteries of a wireless mouse or headset never count.
#pragma once

#include <string>

#include "machine/runtime_pm.h"

namespace hv::machine {

struct PowerState {
  // A system battery (type Battery, its scope not Device) is there.
  bool system_battery = false;
  // A supply of type Mains is online, or one of type USB whose active type is a power-delivery one.
  bool mains_online = false;
  // A system battery discharges and no mains supply is online.
  bool on_battery = false;
};

// Reads ROOT/class/power_supply/*/{type,scope,online,status,usb_type}. A supply that cannot be read
// counts as absent: no supplies at all (a desktop, a container) is mains power.
PowerState read_power_state(const std::string& root = sysfs_root());

}  // namespace hv::machine
