/*
 * Builds the files that the fake NVML library and the fake nvidia-smi work from, all in one
 * temporary directory: the card table, the two logs and a small sysfs tree. The constructor leaves
 * an empty table and a driver without devices; tests then rewrite either one while a process
 * started with env() runs. What the fakes were asked is read back by counting log lines.
 */
#include "support/fake_gpu.h"

#include <cstdio>
#include <filesystem>

namespace hv::testing {
namespace {

size_t count_lines(const std::string& text, std::string_view line) {
  size_t n = 0;
  // The comparison adds 1 for a line equal as a whole, so a name that merely begins with `line`
  // does not count.
  for (const std::string& l : lines_of(text)) n += l == line;
  return n;
}

}  // namespace

FakeGpus::FakeGpus() {
  std::filesystem::create_directories(bin_dir());
  std::filesystem::create_symlink(std::string(HV_FIXTURES_DIR) + "/gpu/nvidia-smi", bin_dir() + "/nvidia-smi");
  set({});
  set_runtime_status({});
}

void FakeGpus::set_runtime_status(const std::vector<std::string>& statuses, const std::string& control) const {
  namespace fs = std::filesystem;
  // Starts from nothing, so devices of an earlier call do not linger.
  fs::remove_all(sysfs());
  const std::string driver = sysfs() + "/bus/pci/drivers/nvidia";
  fs::create_directories(driver);
  // What else the driver's directory holds: its attributes and module link, which are no devices.
  write_text_file(driver + "/bind", "");
  write_text_file(driver + "/new_id", "");
  fs::create_directory_symlink("../../../../module/nvidia", driver + "/module");
  for (size_t i = 0; i < statuses.size(); ++i) {
    char address[32];
    // The entry's index plus one becomes the bus number in hex: the first is 0000:01:00.0, the
    // tenth 0000:0a:00.0. The mask keeps it to two digits, so addresses are distinct for up to 256
    // entries.
    std::snprintf(address, sizeof address, "0000:%02x:00.0", static_cast<unsigned>(i + 1) & 0xffu);
    const std::string device = sysfs() + "/bus/pci/devices/" + address;
    fs::create_directories(device + "/power");
    write_text_file(device + "/power/runtime_status", statuses[i] + "\n");
    write_text_file(device + "/power/control", control + "\n");
    // The link is relative to the driver's directory: two levels up is bus/pci, where devices/
    // lies.
    fs::create_directory_symlink("../../devices/" + std::string(address), driver + "/" + address);
  }
}

void FakeGpus::set(const std::vector<FakeCard>& cards, const std::string& extra) const {
  // The first card's line follows directly, so a non-empty `extra` has to end with a newline.
  std::string text = extra;
  for (const FakeCard& c : cards) {
    text += "gpu " + c.uuid + " " + std::to_string(c.memory_bytes) + " " + c.util + " " + c.name + "\n";
  }
  write_text_file(table() + ".tmp", text);
  std::filesystem::rename(table() + ".tmp", table());  // whole, under a running agent
}

size_t FakeGpus::smi_starts() const { return lines_of(read_file_or_empty(dir_ / "smi.log")).size(); }

size_t FakeGpus::nvml_calls(std::string_view call) const {
  return count_lines(read_file_or_empty(dir_ / "nvml.log"), call);
}

void FakeGpus::clear_logs() const {
  // Removing a log that does not exist is no error, and the counts read a missing log as empty.
  std::filesystem::remove(dir_ / "smi.log");
  std::filesystem::remove(dir_ / "nvml.log");
}

std::map<std::string, std::string> FakeGpus::env(bool nvml) const {
  std::map<std::string, std::string> e = {{"PATH", bin_dir() + ":/usr/bin:/bin"},
                                          {"HV_FAKE_NVML_FILE", table()},
                                          {"HV_FAKE_SMI_LOG", dir_ / "smi.log"},
                                          {"HV_FAKE_NVML_LOG", dir_ / "nvml.log"},
                                          {"HV_SYSFS_ROOT", sysfs()}};
  if (nvml) e["LD_LIBRARY_PATH"] = HV_FAKE_NVML_DIR;
  return e;
}

std::string FakeGpus::library() { return std::string(HV_FAKE_NVML_DIR) + "/libnvidia-ml.so.1"; }

std::string FakeGpus::old_library() { return std::string(HV_FAKE_NVML_OLD_DIR) + "/libnvidia-ml.so.1"; }

}  // namespace hv::testing
