#include "machine/runtime_pm.h"

#include <dirent.h>

#include <memory>
#include <string_view>

#include "base/environment.h"
#include "base/files.h"
#include "base/unicode.h"

namespace hv::machine {
namespace {

// A PCI address as sysfs names devices: domain:bus:device.function, "0000:01:00.0".
bool is_pci_address(std::string_view name) {
  if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11}) {
    char c = name[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string sysfs_root() {
  std::string root(trim_space(get_env("HV_SYSFS_ROOT")));
  return root.empty() ? "/sys" : root;
}

bool nvidia_gpus_suspended(const std::string& root) {
  std::string driver = path_join(root, "bus/pci/drivers/nvidia");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(driver.c_str()), ::closedir);
  if (!dir) return false;
  int devices = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (!is_pci_address(name)) continue;
    // Small sysfs attributes: read whole, one line.
    Result<std::string> status =
        read_file(path_join(root, "bus/pci/devices/" + std::string(name) + "/power/runtime_status"));
    if (!status || trim_space(*status) != "suspended") return false;
    ++devices;
  }
  return devices > 0;
}

}  // namespace hv::machine
