// The machine going to sleep as a reason to stand down, and the sleep lock of a running unit
// (machine/sleep_watch.h). logind is looked for at the first look, when the agent starts asking for
// work; without it (no system bus, as in a container) one line says so and nothing else changes.
#pragma once

#include <functional>
#include <memory>

#include "agent/holds.h"
#include "base/error.h"
#include "machine/sleep_watch.h"

namespace hv::agent {

// How the watch is started: machine::SleepWatch::start on the system bus, in the agent.
using StartSleepWatch = std::function<Result<std::shared_ptr<machine::SleepWatch>>()>;

// Holds from PrepareForSleep(true) to PrepareForSleep(false) ("the machine is going to sleep"), for
// headless agents too; ends a running unit at the first of them, and holds a sleep lock while a
// unit runs.
Hold sleep_hold(StartSleepWatch start);

// The watch on DBUS_SYSTEM_BUS_ADDRESS (or the standard socket), taking no lock while on_battery
// says so (null: never).
StartSleepWatch system_sleep_watch(std::function<bool()> on_battery);

}  // namespace hv::agent
