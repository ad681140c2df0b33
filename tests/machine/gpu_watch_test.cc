// The GPU's temperatures and compute processes, through the stand-in NVML (as a current driver's
// library and as an older one's) and through the fake nvidia-smi, from one table: every way must
// give the same answers for the cards CUDA_VISIBLE_DEVICES leaves, and a sleeping GPU is asked
// nothing.
#include "machine/gpu_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/nvml.h"
#include "machine/probes.h"
#include "support/fake_gpu.h"
#include "support/scoped_env.h"

namespace hv::machine {
namespace {

using hv::testing::FakeCard;
using hv::testing::FakeGpus;
using hv::testing::ScopedEnv;

enum class Way { kNvml, kOldNvml, kSmi };
const char* name_of(Way w) { return w == Way::kNvml ? "NVML" : w == Way::kOldNvml ? "an older NVML" : "nvidia-smi"; }
constexpr Way kWays[] = {Way::kNvml, Way::kOldNvml, Way::kSmi};

const std::vector<FakeCard> kThreeCards = {
    {"GPU-11aa0000-0000-0000-0000-000000000000", 8ull << 30, "3", "NVIDIA GeForce RTX 3070"},
    {"GPU-22bb0000-0000-0000-0000-000000000001", 24ull << 30, "3", "NVIDIA GeForce RTX 4090"},
    {"GPU-33cc0000-0000-0000-0000-000000000002", 48ull << 30, "3", "NVIDIA RTX A6000"},
};

class GpuWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : gpus_.env(false)) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    env_.push_back(std::make_unique<ScopedEnv>("CUDA_VISIBLE_DEVICES", std::nullopt));
  }
  void TearDown() override { use_nvml_library(kNvmlLibrary); }

  void use(Way w) {
    use_nvml_library(w == Way::kNvml      ? FakeGpus::library()
                     : w == Way::kOldNvml ? FakeGpus::old_library()
                                          : "libnvidia-ml-absent.so.1");
    gpus_.clear_logs();
  }

  FakeGpus gpus_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The values of an answer, or its error; `sorted` for a set (processes come by card from NVML
// and in the tool's own order from nvidia-smi).
std::string text(Result<std::vector<int64_t>> r, bool sorted = false) {
  if (!r) return "error: " + r.error().text();
  if (sorted) std::sort(r->begin(), r->end());
  std::string s;
  for (int64_t v : *r) s += (s.empty() ? "" : " ") + std::to_string(v);
  return s;
}

TEST_F(GpuWatch, EveryWayGivesTheSameTemperaturesAndProcessesOfTheVisibleCards) {
  std::string table = "temp GPU-11aa0000-0000-0000-0000-000000000000 52\n"
                      "temp GPU-22bb0000-0000-0000-0000-000000000001 87\n"
                      "proc GPU-22bb0000-0000-0000-0000-000000000001 4242\n"
                      "proc GPU-33cc0000-0000-0000-0000-000000000002 5151\n"
                      "proc GPU-33cc0000-0000-0000-0000-000000000002 6161\n";
  // Card 0 runs more processes than the room NVML is first given: the list is asked again.
  std::string many;
  for (int pid = 1000; pid < 1040; ++pid) {
    table += "proc GPU-11aa0000-0000-0000-0000-000000000000 " + std::to_string(pid) + "\n";
    many += std::to_string(pid) + " ";
  }
  gpus_.set(kThreeCards, table);
  struct Case {
    std::optional<std::string> visible;
    std::string temps;  // in the visible order
    std::string pids;   // sorted
  };
  const Case cases[] = {
      {std::nullopt, "52 87 40", many + "4242 5151 6161"},
      {"1", "87", "4242"},
      {"2,1", "40 87", "4242 5151 6161"},
      {"GPU-33", "40", "5151 6161"},
  };
  for (const Case& c : cases) {
    std::optional<ScopedEnv> visible;
    if (c.visible) visible.emplace("CUDA_VISIBLE_DEVICES", *c.visible);
    for (Way w : kWays) {
      SCOPED_TRACE("CUDA_VISIBLE_DEVICES=" + c.visible.value_or("(unset)") + " through " + name_of(w));
      use(w);
      EXPECT_EQ(text(gpu_temperatures()), c.temps);
      EXPECT_EQ(text(gpu_compute_pids(), true), c.pids);
      // nvidia-smi: one start for the temperatures, one for the processes and, where only some
      // cards are visible, one for their UUIDs.
      EXPECT_EQ(gpus_.smi_starts(), w == Way::kSmi ? (c.visible ? 3u : 2u) : 0u);
      bool current = w == Way::kNvml;
      if (w != Way::kSmi) {
        EXPECT_EQ(gpus_.nvml_calls("nvmlDeviceGetTemperatureV") > 0, current);
        EXPECT_EQ(gpus_.nvml_calls("nvmlDeviceGetTemperature") > 0, !current);
        EXPECT_EQ(gpus_.nvml_calls("nvmlDeviceGetComputeRunningProcesses_v3") > 0, current);
        EXPECT_EQ(gpus_.nvml_calls("nvmlDeviceGetComputeRunningProcesses") > 0, !current);
      }
    }
  }
}

// A card that cannot tell its temperature fails the question every way, with the cause; a
// machine without a GPU says so; a sleeping GPU is asked nothing, and has neither heat nor
// processes.
TEST_F(GpuWatch, UnreadableAbsentAndSleepingGpus) {
  gpus_.set(kThreeCards, "temp GPU-22bb0000-0000-0000-0000-000000000001 UNKNOWN\n"
                         "proc GPU-22bb0000-0000-0000-0000-000000000001 4242\n");
  use(Way::kNvml);
  ASSERT_FALSE(nvml_temperatures(std::nullopt));
  EXPECT_EQ(nvml_temperatures(std::nullopt).error().text(), "nvml: nvmlDeviceGetTemperatureV: Unknown Error");
  for (Way w : kWays) {
    SCOPED_TRACE(name_of(w));
    use(w);
    // NVML's failure leaves the answer to nvidia-smi, whose words decide.
    EXPECT_EQ(text(gpu_temperatures()),
              "error: nvidia-smi: GPU GPU-22bb0000-0000-0000-0000-000000000001 reports its temperature as \"[N/A]\"");
  }

  gpus_.set({});
  use(Way::kSmi);
  Result<std::vector<int64_t>> none = gpu_compute_pids();
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), err_no_gpu())) << none.error().text();

  gpus_.set(kThreeCards, "temp GPU-22bb0000-0000-0000-0000-000000000001 95\n"
                         "proc GPU-22bb0000-0000-0000-0000-000000000001 4242\n");
  gpus_.set_runtime_status({"suspended"});
  for (Way w : kWays) {
    SCOPED_TRACE(name_of(w) + std::string(", the GPU asleep"));
    use(w);
    EXPECT_EQ(text(gpu_temperatures()), "");
    EXPECT_EQ(text(gpu_compute_pids()), "");
    EXPECT_EQ(gpus_.smi_starts(), 0u);
    EXPECT_EQ(gpus_.nvml_calls("nvmlInit_v2"), 0u);
  }
}

TEST(ParseSmiRows, Lines) {
  std::vector<SmiRow> rows = parse_smi_rows("0, GPU-1, 45\n\nno comma here\nGPU-2, 77\n1, GPU-3, [N/A]\n2 , GPU-4 ,");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first + "|" + rows[0].second + "|" + rows[0].rest, "0|GPU-1|45");
  EXPECT_EQ(rows[1].first + "|" + rows[1].second + "|" + rows[1].rest, "GPU-2|77|");
  EXPECT_EQ(rows[2].rest, "[N/A]");
  EXPECT_EQ(rows[3].first + "|" + rows[3].second + "|" + rows[3].rest, "2|GPU-4|");
}

}  // namespace
}  // namespace hv::machine
