// Whether the NVIDIA GPUs sleep, read from a stand-in sysfs tree: only a machine whose every
// nvidia-bound device is suspended counts as asleep; and then the busy test asks neither NVML nor
// nvidia-smi, so as not to wake the GPU it asks about.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine/nvml.h"
#include "machine/probes.h"
#include "machine/runtime_pm.h"
#include "support/fake_gpu.h"
#include "support/scoped_env.h"

namespace hv::machine {
namespace {

using hv::testing::FakeCard;
using hv::testing::FakeGpus;
using hv::testing::ScopedEnv;

TEST(RuntimePm, AsleepOnlyWhenEveryNvidiaDeviceIsSuspended) {
  FakeGpus gpus;
  struct Case {
    std::vector<std::string> statuses;
    bool asleep;
  } cases[] = {
      {{"suspended"}, true},
      {{"suspended", "suspended"}, true},
      {{"active"}, false},
      {{"suspended", "active"}, false},
      {{"suspending"}, false},
      {{"resuming"}, false},
      {{"unsupported"}, false},  // no runtime power management: only the GPU can tell
      {{}, false},               // the driver binds no device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    gpus.set_runtime_status(c.statuses);
    EXPECT_EQ(nvidia_gpus_suspended(gpus.sysfs()), c.asleep);
  }
  // No driver directory (no NVIDIA driver loaded), or an unreadable status.
  EXPECT_FALSE(nvidia_gpus_suspended(gpus.sysfs() + "/nowhere"));
  gpus.set_runtime_status({"suspended"});
  std::filesystem::remove(gpus.sysfs() + "/bus/pci/devices/0000:01:00.0/power/runtime_status");
  EXPECT_FALSE(nvidia_gpus_suspended(gpus.sysfs()));
}

// The GPU questions asked against the fakes, with every card visible; the real library comes back
// at the end, whatever the test asserted.
class SleepingGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : gpus.env(false)) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    env_.push_back(std::make_unique<ScopedEnv>("CUDA_VISIBLE_DEVICES", std::nullopt));
  }
  void TearDown() override { use_nvml_library(kNvmlLibrary); }

  FakeGpus gpus;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(SleepingGpu, ASuspendedGpuIsIdleWithoutAQuestionToIt) {
  // The card's table says busy: only a question to it would see that.
  gpus.set({{"GPU-11aa0000-0000-0000-0000-000000000000", uint64_t{8} << 30, "95", "NVIDIA GeForce RTX 4060 Laptop GPU"}});
  for (const char* library : {"nvml", "none"}) {
    SCOPED_TRACE(library);
    use_nvml_library(std::string(library) == "nvml" ? FakeGpus::library() : "libnvidia-ml-absent.so.1");
    gpus.set_runtime_status({"suspended"});
    gpus.clear_logs();
    for (int i = 0; i < 10; ++i) {
      Result<bool> busy = gpu_busy();
      ASSERT_TRUE(busy) << busy.error().text();
      EXPECT_FALSE(*busy);
    }
    EXPECT_EQ(gpus.nvml_calls("nvmlInit_v2"), 0u);
    EXPECT_EQ(gpus.smi_starts(), 0u);
    // Awake, it is asked, and its answer stands.
    gpus.set_runtime_status({"active"});
    Result<bool> busy = gpu_busy();
    ASSERT_TRUE(busy) << busy.error().text();
    EXPECT_TRUE(*busy);
    EXPECT_EQ(gpus.nvml_calls("nvmlInit_v2") + gpus.smi_starts(), 1u);
  }
}

// A GPU that may sleep is not held awake between questions: NVML is shut down after each. One that
// never sleeps (a server's) keeps the library initialised, and no question costs a process.
TEST_F(SleepingGpu, NvmlIsHeldOnlyDuringAQuestionWhereTheGpuMaySleep) {
  gpus.set({{"GPU-11aa0000-0000-0000-0000-000000000000", uint64_t{8} << 30, "3", "NVIDIA GeForce RTX 4060 Laptop GPU"}});
  struct Case {
    std::string control;
    size_t inits;
    size_t shutdowns;
  } cases[] = {{"auto", 5, 5}, {"on", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    use_nvml_library(FakeGpus::library());
    gpus.set_runtime_status({"active"}, c.control);
    gpus.clear_logs();
    for (int i = 0; i < 5; ++i) {
      Result<bool> busy = gpu_busy();
      ASSERT_TRUE(busy) << busy.error().text();
      EXPECT_FALSE(*busy);
    }
    EXPECT_EQ(gpus.nvml_calls("nvmlInit_v2"), c.inits);
    EXPECT_EQ(gpus.nvml_calls("nvmlShutdown"), c.shutdowns);
    EXPECT_EQ(gpus.smi_starts(), 0u);
  }
}

}  // namespace
}  // namespace hv::machine
