#include "machine/power_supply.h"

#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <memory>
#include <string_view>

#include "base/file_ops.h"
#include "base/files.h"
#include "base/unicode.h"

namespace hv::machine {
namespace {

// A machine has a handful of supplies; a tree with more than this is not the kernel's, and the
// rest is not read (the check runs once a second).
constexpr int kMaxSupplies = 64;

// One attribute of a supply, a word or a short list ("C [PD] PD_PPS"); empty when missing or
// unreadable. The kernel's are short: one that fills the buffer is no attribute of a supply, and
// nothing waits on a pipe put in a stand-in tree.
std::string attribute(const std::string& dir, std::string_view name) {
  Result<File> f = open_file(path_join(dir, name), O_RDONLY | O_NONBLOCK);
  if (!f) return {};
  std::array<char, 128> buf{};
  ssize_t n = file_ops().read(f->fd(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) == buf.size()) return {};
  return std::string(trim_space(std::string_view(buf.data(), static_cast<size_t>(n))));
}

// A USB supply's active type is the one in brackets: "[PD]", "C [PD_PPS] PD", or a lone word.
std::string_view active_usb_type(std::string_view types) {
  size_t open = types.find('[');
  size_t close = types.find(']', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return types;
  return types.substr(open + 1, close - open - 1);
}

bool power_delivery(std::string_view usb_type) {
  return usb_type == "PD" || usb_type == "PD_DRP" || usb_type == "PD_PPS";
}

}  // namespace

PowerState read_power_state(const std::string& root) {
  PowerState state;
  bool discharging = false;
  std::string class_dir = path_join(root, "class/power_supply");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(class_dir.c_str()), ::closedir);
  if (!dir) return state;
  int seen = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kMaxSupplies) break;
    std::string supply = path_join(class_dir, name);
    std::string type = attribute(supply, "type");
    if (type == "Mains") {
      if (attribute(supply, "online") == "1") state.mains_online = true;
    } else if (type == "USB") {
      if (attribute(supply, "online") == "1" && power_delivery(active_usb_type(attribute(supply, "usb_type")))) {
        state.mains_online = true;
      }
    } else if (type == "Battery") {
      // Peripherals (a mouse, a headset, a UPS reached over HID) say scope Device; the machine's
      // own battery says System, or, on older kernels and drivers, nothing.
      if (attribute(supply, "scope") == "Device") continue;
      state.system_battery = true;
      if (attribute(supply, "status") == "Discharging") discharging = true;
    }
    // Type UPS, Wireless and the rest: a UPS keeps a desktop running through a cut, which is no
    // reason to stand down; a wireless charger is a peripheral.
  }
  state.on_battery = discharging && !state.mains_online;
  return state;
}

}  // namespace hv::machine
