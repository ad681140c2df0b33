// The owner's holds as the agent builds them from its settings: the battery's, which follows the
// machine's power supplies in sysfs (HV_SYSFS_ROOT), and which HV_ON_BATTERY turns off or refuses.
#include "agent/owner_holds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/environment.h"
#include "support/agent_proc.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using hv::testing::write_text_file;
using testing::LogCapture;
using testing::TempDir;

// A laptop's adapter and battery, laid out as the kernel's ACPI drivers do.
void laptop(const std::string& sys, bool plugged) {
  for (const char* name : {"AC", "BAT0"}) std::filesystem::create_directories(sys + "/class/power_supply/" + name);
  write_text_file(sys + "/class/power_supply/AC/type", "Mains\n");
  write_text_file(sys + "/class/power_supply/AC/online", plugged ? "1\n" : "0\n");
  write_text_file(sys + "/class/power_supply/BAT0/type", "Battery\n");
  write_text_file(sys + "/class/power_supply/BAT0/status", plugged ? "Charging\n" : "Discharging\n");
}

// The holds the settings of these tests decide: the others (a film, sleep, another program on the
// GPU) are there for every desktop agent.
bool set_by_these_settings(const Hold& h) { return h.reason == HoldReason::kBattery || h.reason == HoldReason::kHours; }

std::vector<HoldReason> reasons(const std::vector<Hold>& holds) {
  std::vector<HoldReason> out;
  for (const Hold& h : holds) {
    if (set_by_these_settings(h)) out.push_back(h.reason);
  }
  return out;
}

TEST(OwnerHolds, BatteryHoldFollowsThePowerSupplies) {
  TempDir tmp;
  std::string sys = tmp.path() + "/sys";
  laptop(sys, false);
  MapEnvironment env(MapEnvironment::Vars{{"HV_SYSFS_ROOT", sys}, {"HV_ON_BATTERY", std::nullopt}, {"HV_WORK_HOURS", std::nullopt}});
  ScopedEnvironment scope(env);
  Result<std::vector<Hold>> made = owner_holds(Options{});
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_EQ(reasons(*made), std::vector<HoldReason>{HoldReason::kBattery});
  for (const Hold& h : *made) {
    if (h.reason == HoldReason::kBattery) {
      EXPECT_FALSE(h.presence);  // a headless server's battery counts too
    }
  }

  std::erase_if(*made, [](const Hold& h) { return !set_by_these_settings(h); });
  LogCapture log;
  Holds holds(std::move(*made));
  EXPECT_EQ(holds.first_holding(true), "on battery power");
  laptop(sys, true);
  EXPECT_EQ(holds.first_holding(true), std::nullopt);
  laptop(sys, false);
  EXPECT_EQ(holds.first_holding(true), "on battery power");
  EXPECT_TRUE(holds.holding()[static_cast<size_t>(HoldReason::kBattery)]);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"standing down: on battery power",
                                                   "no longer standing down: on mains power",
                                                   "standing down: on battery power"}));
}

TEST(OwnerHolds, SettingsTurnHoldsOnAndOffOrAreRefused) {
  struct Case {
    std::optional<std::string> on_battery;
    std::optional<std::string> hours;
    std::vector<HoldReason> holds;
    std::string error;
  } cases[] = {
      {"stand-down", std::nullopt, {HoldReason::kBattery}, ""},
      {" work ", std::nullopt, {}, ""},
      {"work", "22:00-07:00", {HoldReason::kHours}, ""},
      {"", "Sat-Sun 00:00-24:00", {HoldReason::kBattery, HoldReason::kHours}, ""},
      {"no", std::nullopt, {}, R"(HV_ON_BATTERY: invalid value "no": want stand-down (the default) or work)"},
      {"work", "22-07", {}, R"(HV_WORK_HOURS: invalid value "22-07": at column 1 ("22"): want a time as HH:MM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_battery.value_or("(unset)") + " / " + c.hours.value_or("(unset)"));
    MapEnvironment env(MapEnvironment::Vars{{"HV_ON_BATTERY", c.on_battery}, {"HV_WORK_HOURS", c.hours}});
    ScopedEnvironment scope(env);
    Result<std::vector<Hold>> made = owner_holds(Options{});
    if (!c.error.empty()) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(reasons(*made), c.holds);
  }
}

}  // namespace
}  // namespace hv::agent
