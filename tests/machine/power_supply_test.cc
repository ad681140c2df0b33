// What the machine runs on, read from stand-in sysfs trees laid out as real machines' are: only a
// system battery discharging with no mains online is "on battery"; desktops, a wireless mouse's or
// headset's battery and a UPS never are.
#include "machine/power_supply.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/agent_proc.h"

namespace hv::machine {
namespace {

using hv::testing::TempDir;
using hv::testing::write_text_file;

// Supplies by name, each with its attributes.
using Supplies = std::map<std::string, std::map<std::string, std::string>>;

// The kernel's layout: class/power_supply/NAME is a link to the supply's device directory.
void make_tree(const std::string& root, const Supplies& supplies) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/class/power_supply");
  for (const auto& [name, attrs] : supplies) {
    std::string device = root + "/devices/platform/" + name + "/power_supply/" + name;
    std::filesystem::create_directories(device);
    for (const auto& [attr, value] : attrs) write_text_file(device + "/" + attr, value + "\n");
    std::filesystem::create_directory_symlink(device, root + "/class/power_supply/" + name);
  }
}

// A laptop's ACPI adapter and battery (no scope file, as on most laptops).
const std::map<std::string, std::string> kAcOnline = {{"type", "Mains"}, {"online", "1"}};
const std::map<std::string, std::string> kAcOffline = {{"type", "Mains"}, {"online", "0"}};
std::map<std::string, std::string> battery(const std::string& status) {
  return {{"type", "Battery"}, {"status", status}, {"capacity", "73"}, {"present", "1"}};
}
// A Logitech mouse's battery through hid-logitech-hidpp, and a HID UPS.
const std::map<std::string, std::string> kMouse = {
    {"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "40"}};
const std::map<std::string, std::string> kHidUps = {
    {"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"model_name", "Back-UPS"}};
// A USB-C port's supply (UCSI), with the active type in brackets.
std::map<std::string, std::string> usb_c(const std::string& online, const std::string& usb_type) {
  return {{"type", "USB"}, {"online", online}, {"usb_type", usb_type}, {"scope", "Unknown"}};
}

TEST(PowerSupply, OnlyASystemBatteryDischargingWithoutMainsIsOnBattery) {
  TempDir tmp;
  std::string root = tmp / "sys";
  struct Case {
    const char* machine;
    Supplies supplies;
    bool on_battery;
    bool system_battery;
  } cases[] = {
      {"laptop unplugged", {{"AC", kAcOffline}, {"BAT0", battery("Discharging")}}, true, true},
      {"laptop charging", {{"AC", kAcOnline}, {"BAT0", battery("Charging")}}, false, true},
      {"laptop full on mains", {{"AC", kAcOnline}, {"BAT0", battery("Full")}}, false, true},
      {"laptop at its charge limit", {{"AC", kAcOnline}, {"BAT0", battery("Not charging")}}, false, true},
      // A gaming laptop's adapter cannot feed the GPU at full load: the battery helps, plugged in.
      {"laptop drawing on its battery while plugged in", {{"AC", kAcOnline}, {"BAT0", battery("Discharging")}}, false,
       true},
      {"laptop with an explicit System scope", {{"AC", kAcOffline}, {"BAT0", [] {
                                                   auto b = battery("Discharging");
                                                   b["scope"] = "System";
                                                   return b;
                                                 }()}},
       true, true},
      {"laptop with two batteries, one in use",
       {{"AC", kAcOffline}, {"BAT0", battery("Unknown")}, {"BAT1", battery("Discharging")}}, true, true},
      {"laptop on a USB-C PD charger",
       {{"BAT0", battery("Discharging")}, {"ucsi-source-psy-USBC000:001", usb_c("1", "C [PD] PD_PPS")}}, false, true},
      {"laptop on a USB-C PPS charger", {{"BAT0", battery("Discharging")}, {"ucsi-source-psy-USBC000:001", usb_c("1", "C PD [PD_PPS]")}},
       false, true},
      {"laptop with a USB-C phone, not a charger",
       {{"BAT0", battery("Discharging")}, {"ucsi-source-psy-USBC000:001", usb_c("1", "[C] PD PD_PPS")}}, true, true},
      {"laptop with its USB-C charger unplugged",
       {{"BAT0", battery("Discharging")}, {"ucsi-source-psy-USBC000:001", usb_c("0", "C [PD] PD_PPS")}}, true, true},
      {"laptop unplugged with a wireless mouse",
       {{"AC", kAcOffline}, {"BAT0", battery("Discharging")}, {"hidpp_battery_0", kMouse}}, true, true},
      {"laptop on mains with a wireless mouse",
       {{"AC", kAcOnline}, {"BAT0", battery("Charging")}, {"hidpp_battery_0", kMouse}}, false, true},
      {"desktop", {}, false, false},
      {"desktop with a wireless mouse", {{"hidpp_battery_0", kMouse}}, false, false},
      {"desktop with a headset", {{"hyperx-headset", kMouse}}, false, false},
      {"desktop on a HID UPS during a cut", {{"hid-0001-ups", kHidUps}}, false, false},
      {"desktop on a UPS during a cut", {{"ups", {{"type", "UPS"}, {"status", "Discharging"}, {"online", "0"}}}}, false,
       false},
      {"desktop with a wireless charger", {{"wireless", {{"type", "Wireless"}, {"online", "1"}}}}, false, false},
      // A supply whose type cannot be read is left out.
      {"battery without a type", {{"BAT0", {{"status", "Discharging"}}}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    make_tree(root, c.supplies);
    PowerState p = read_power_state(root);
    EXPECT_EQ(p.on_battery, c.on_battery);
    EXPECT_EQ(p.system_battery, c.system_battery);
  }
  // No power supply class at all: a container, or a kernel without it.
  PowerState none = read_power_state(tmp / "nowhere");
  EXPECT_FALSE(none.on_battery);
  EXPECT_FALSE(none.system_battery);
}

// A status that is not a regular file (a FIFO put in a stand-in tree) is read without waiting, and
// an overlong one counts as unreadable.
TEST(PowerSupply, OddAttributesNeitherBlockNorCount) {
  TempDir tmp;
  std::string root = tmp / "sys";
  make_tree(root, {{"AC", kAcOffline}, {"BAT0", {{"type", "Battery"}}}});
  std::string status = root + "/class/power_supply/BAT0/status";
  ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
  EXPECT_FALSE(read_power_state(root).on_battery);
  std::filesystem::remove(status);
  write_text_file(status, "Discharging" + std::string(1 << 20, ' ') + "x");
  EXPECT_TRUE(read_power_state(root).system_battery);
  EXPECT_FALSE(read_power_state(root).on_battery);
  write_text_file(status, "Discharging\n");
  EXPECT_TRUE(read_power_state(root).on_battery);
}

}  // namespace
}  // namespace hv::machine
