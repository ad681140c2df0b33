// A machine's NVIDIA GPUs as the tests fake them: one table of cards that both the stand-in NVML
// library (tests/fixtures/gpu/fake_nvml.cc, built as BUILD/fake-nvml/libnvidia-ml.so.1) and the
// fake nvidia-smi beside it (tests/fixtures/gpu/nvidia-smi) answer from, so that the agent's two
// ways of asking meet the same cards; and the logs of what was asked of each.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/agent_proc.h"

namespace hv::testing {

struct FakeCard {
  std::string uuid;
  uint64_t memory_bytes = 0;
  // A percentage, or the NVML error the card's utilisation query returns (NOT_SUPPORTED,
  // UNKNOWN); GPU_IS_LOST makes the card lost to NVML and nvidia-smi alike.
  std::string util;
  std::string name;
};

class FakeGpus {
 public:
  FakeGpus();

  // Writes the table: the cards in index order, after `extra` lines such as "init DRIVER_NOT_LOADED",
  // "temp UUID 83" (a card's temperature, 40 without a line) or "proc UUID PID" (a compute process
  // on it).
  void set(const std::vector<FakeCard>& cards, const std::string& extra = "") const;

  // The directory holding the fake nvidia-smi, for the front of PATH.
  std::string bin_dir() const { return dir_ / "bin"; }
  std::string table() const { return dir_ / "cards"; }
  // How often nvidia-smi was started, and how often NVML's function `call` was called.
  size_t smi_starts() const;
  size_t nvml_calls(std::string_view call) const;
  // Forgets what was asked so far.
  void clear_logs() const;

  // The stand-in sysfs tree (HV_SYSFS_ROOT in env()): one PCI device bound to the nvidia driver per
  // entry, with that runtime power status ("active", "suspended", ...) and power control ("auto":
  // it may suspend, as on laptops; "on": it never does); none at first.
  void set_runtime_status(const std::vector<std::string>& statuses, const std::string& control = "auto") const;
  std::string sysfs() const { return dir_ / "sys"; }

  // The environment that points a process at the fakes: PATH with the fake nvidia-smi first, the
  // table and logs the fakes use and the stand-in sysfs tree; with `nvml`, LD_LIBRARY_PATH at the
  // stand-in library too.
  std::map<std::string, std::string> env(bool nvml) const;

  // The stand-in library's path, and that of its variant of an older driver (without
  // nvmlDeviceGetTemperatureV and the _v2 and _v3 process calls).
  static std::string library();
  static std::string old_library();

 private:
  TempDir dir_;
};

}  // namespace hv::testing
