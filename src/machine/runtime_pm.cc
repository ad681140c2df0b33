/*
 * Judges the GPUs' power state from sysfs text alone, without opening the driver. Both public
 * checks list the bound devices afresh at each call and compare one power attribute per device
 * with a fixed word. Nothing is cached, and a failed read becomes an empty list or string, which
 * matches no word.
 */
#include "machine/runtime_pm.h"

#include <dirent.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/files.h"
#include "base/unicode.h"

namespace hv::machine {
namespace {

// A PCI address as sysfs names devices: domain:bus:device.function, "0000:01:00.0".
bool is_pci_address(std::string_view name) {
  // The length test comes first, so the fixed positions are in range; "new_id", with 6 characters,
  // stops here.
  if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11}) {
    char c = name[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

// The PCI addresses of the devices the nvidia driver has bound.
std::vector<std::string> nvidia_devices(const std::string& root) {
  std::vector<std::string> addresses;
  std::string driver = path_join(root, "bus/pci/drivers/nvidia");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(driver.c_str()), ::closedir);
  if (!dir) return addresses;
  while (const dirent* e = ::readdir(dir.get())) {
    // The driver's directory also holds control files such as bind and unbind, which are no
    // devices.
    if (is_pci_address(e->d_name)) addresses.emplace_back(e->d_name);
  }
  return addresses;
}

// One of a device's power attributes, a word; empty when unreadable.
std::string power_attribute(const std::string& root, const std::string& address, std::string_view name) {
  Result<std::string> text = read_file(path_join(root, "bus/pci/devices", address, "power", name));
  // Sysfs ends the value with a newline, which would defeat the callers' exact comparison.
  return text ? std::string(trim_space(*text)) : std::string();
}

}  // namespace

std::string sysfs_root() {
  std::string root(trim_space(get_env("HV_SYSFS_ROOT")));
  return root.empty() ? "/sys" : root;
}

bool nvidia_gpus_suspended(const std::string& root) {
  std::vector<std::string> devices = nvidia_devices(root);
  for (const std::string& address : devices) {
    if (power_attribute(root, address, "runtime_status") != "suspended") return false;
  }
  // With no devices the loop finds nothing awake, so emptiness must decide.
  return !devices.empty();
}

bool nvidia_gpus_may_suspend(const std::string& root) {
  for (const std::string& address : nvidia_devices(root)) {
    if (power_attribute(root, address, "control") == "auto") return true;
  }
  return false;
}

}  // namespace hv::machine
