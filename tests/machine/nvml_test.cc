// The GPU questions through NVML and through nvidia-smi, against one table of cards that the
// stand-in library and the fake nvidia-smi both answer from: the same cards must give the same
// probe, busy verdict and errors either way, CUDA_VISIBLE_DEVICES must pick the same cards, and
// the NVML way must start no process.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/nvml.h"
#include "machine/probes.h"
#include "support/eventually.h"
#include "support/fake_gpu.h"
#include "support/scoped_env.h"

namespace hv::machine {
namespace {

using namespace std::chrono_literals;
using hv::testing::eventually;
using hv::testing::FakeCard;
using hv::testing::FakeGpus;
using hv::testing::ScopedEnv;

constexpr uint64_t kMiB = 1 << 20;

enum class Way { kNvml, kSmi };
const char* name_of(Way w) { return w == Way::kNvml ? "NVML" : "nvidia-smi"; }

// Four cards, the second busy; UUIDs that share leading parts in pairs.
const std::vector<FakeCard> kFourCards = {
    {"GPU-11aa0000-0000-0000-0000-000000000000", 24564 * kMiB, "3", "NVIDIA GeForce RTX 4090"},
    {"GPU-11bb0000-0000-0000-0000-000000000001", 24564 * kMiB, "90", "NVIDIA GeForce RTX 4090"},
    {"GPU-22cc0000-0000-0000-0000-000000000002", 49140 * kMiB, "0", "NVIDIA RTX A6000"},
    {"GPU-33dd0000-0000-0000-0000-000000000003", 81920 * kMiB + kMiB - 1, "7", "NVIDIA A100, PCIe, 80GB"},
};

class GpuWays : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : gpus_.env(false)) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    env_.push_back(std::make_unique<ScopedEnv>("CUDA_VISIBLE_DEVICES", std::nullopt));
  }
  void TearDown() override {
    bound_nvml(Context::background());
    use_nvml_library(kNvmlLibrary);
  }

  // Asks the questions the way `w` says: the stand-in library, or one that does not exist.
  void use(Way w) {
    use_nvml_library(w == Way::kNvml ? FakeGpus::library() : "libnvidia-ml-absent.so.1");
    gpus_.clear_logs();
  }

  FakeGpus gpus_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// What the agent makes of the cards: every card's figures, the probe and the busy verdict, or the
// errors.
struct Answer {
  std::string cards;
  std::string probe;
  std::string busy;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "cards: " << a.cards << "\nprobe: " << a.probe << "\nbusy: " << a.busy;
}

Answer ask() {
  Answer a;
  if (Result<std::vector<GpuCard>> cards = query_cards()) {
    for (const GpuCard& c : *cards) {
      a.cards += "[" + c.name + " | " + std::to_string(c.vram_mb) + " | " +
                 (c.util_known ? std::to_string(c.util_percent) : "?") + " | " + std::to_string(c.index) + " " +
                 c.uuid + "]";
    }
  } else {
    a.cards = cards.error().text();
  }
  if (Result<GpuInfo> p = probe()) {
    a.probe = p->name + " | " + std::to_string(p->vram_mb) + " | " + std::to_string(p->index) + " " + p->uuid;
  } else {
    a.probe = (is(p.error(), err_no_gpu()) ? "no gpu: " : "other: ") + p.error().text();
  }
  if (Result<bool> b = gpu_busy()) {
    a.busy = *b ? "busy" : "idle";
  } else {
    a.busy = (is(b.error(), err_no_gpu()) ? "no gpu: " : "other: ") + b.error().text();
  }
  return a;
}

TEST_F(GpuWays, SameCardsGiveTheSameAnswersAndNvmlStartsNoProcess) {
  struct Case {
    std::string what;
    std::vector<FakeCard> cards;
    Answer want;
  };
  const std::string lost_smi = gpus_.bin_dir() + "/nvidia-smi";
  const std::vector<Case> cases = {
      {"one idle card",
       {{"GPU-1", 25757220864, "3", "NVIDIA GeForce RTX 4090"}},
       {"[NVIDIA GeForce RTX 4090 | 24564 | 3 | -1 ]", "NVIDIA GeForce RTX 4090 | 24564 | -1 ", "idle"}},
      {"four cards, one busy",
       kFourCards,
       {"[NVIDIA GeForce RTX 4090 | 24564 | 3 | -1 ][NVIDIA GeForce RTX 4090 | 24564 | 90 | -1 ]"
        "[NVIDIA RTX A6000 | 49140 | 0 | -1 ][NVIDIA A100, PCIe, 80GB | 81920 | 7 | -1 ]",
        "NVIDIA GeForce RTX 4090 | 24564 | -1 ", "busy"}},
      {"exactly ten percent is idle; memory below a whole MiB is dropped",
       {{"GPU-1", 2 * kMiB - 1, "10", "GPU X"}},
       {"[GPU X | 1 | 10 | -1 ]", "GPU X | 1 | -1 ", "idle"}},
      {"utilisation not supported: busy, the card still reported",
       {{"GPU-1", 2048 * kMiB, "NOT_SUPPORTED", "NVIDIA GeForce GT 710"}},
       {"[NVIDIA GeForce GT 710 | 2048 | ? | -1 ]", "NVIDIA GeForce GT 710 | 2048 | -1 ", "busy"}},
      {"a name as long as NVML's buffer holds",
       {{"GPU-1", kMiB, "1", std::string(95, 'n')}},
       {"[" + std::string(95, 'n') + " | 1 | 1 | -1 ]", std::string(95, 'n') + " | 1 | -1 ", "idle"}},
      {"no cards",
       {},
       {"machine: no usable NVIDIA GPU: exec " + lost_smi + ": exit status 6",
        "no gpu: machine: no usable NVIDIA GPU: exec " + lost_smi + ": exit status 6",
        "no gpu: machine: no usable NVIDIA GPU: exec " + lost_smi + ": exit status 6"}},
  };
  for (const Case& c : cases) {
    gpus_.set(c.cards);
    for (Way w : {Way::kNvml, Way::kSmi}) {
      SCOPED_TRACE(c.what + " through " + name_of(w));
      use(w);
      EXPECT_EQ(ask(), c.want);
      size_t questions = 3;
      EXPECT_EQ(gpus_.smi_starts(), w == Way::kSmi || c.cards.empty() ? questions : 0);
    }
  }
}

TEST_F(GpuWays, CudaVisibleDevicesPicksTheSameCardsEitherWay) {
  gpus_.set(kFourCards);
  const std::string none = "no gpu: machine: no usable NVIDIA GPU: CUDA_VISIBLE_DEVICES=";
  auto card = [](int i) {
    const FakeCard& c = kFourCards[static_cast<size_t>(i)];
    return c.name + " | " + std::to_string(c.memory_bytes / kMiB) + " | " + std::to_string(i) + " " + c.uuid;
  };
  struct Case {
    std::string value;
    std::vector<int> cards;  // the visible cards in CUDA's order; none: no GPU visible
  };
  const Case cases[] = {
      {"2", {2}},
      {"1", {1}},
      {"2,0", {2, 0}},
      {"0,2,-1,1", {0, 2}},  // a negative index ends the list
      {" 3 , 2", {3, 2}},
      {"+2,1gpu", {2, 1}},  // read like strtoul
      {"1,4,2", {1}},       // past the last card ends the list
      {"4", {}},
      {"1,1", {}},  // a card named twice: none
      {"", {}},
      {",1", {}},
      {"MIG-GPU-11aa0000-0000-0000-0000-000000000000/0/0", {}},
      {"GPU-22cc", {2}},
      {"GPU-33dd0000-0000-0000-0000-000000000003,GPU-11aa", {3, 0}},
      {"GPU-22cc,1", {2}},       // an index after a UUID ends the list
      {"GPU-11", {}},            // names two cards
      {"GPU-22,GPU-22cc", {}},   // the same card twice
      {"GPU-44", {}},
  };
  for (const Case& c : cases) {
    for (Way w : {Way::kNvml, Way::kSmi}) {
      SCOPED_TRACE("CUDA_VISIBLE_DEVICES=\"" + c.value + "\" through " + name_of(w));
      use(w);
      ScopedEnv visible("CUDA_VISIBLE_DEVICES", c.value);
      Answer a = ask();
      if (c.cards.empty()) {
        std::string error = none + "\"" + c.value + "\" leaves no GPU visible";
        EXPECT_EQ(a.probe, error);
        EXPECT_EQ(a.busy, error);
        continue;
      }
      EXPECT_EQ(a.probe, card(c.cards.front()));
      bool busy = false;
      for (int i : c.cards) busy = busy || kFourCards[static_cast<size_t>(i)].util == "90";
      EXPECT_EQ(a.busy, busy ? "busy" : "idle");
      EXPECT_EQ(gpus_.smi_starts(), w == Way::kSmi ? 3u : 0u);
    }
  }

  // A list that can leave nothing visible asks nothing at all.
  ScopedEnv visible("CUDA_VISIBLE_DEVICES", "");
  use(Way::kNvml);
  EXPECT_FALSE(gpu_busy());
  use(Way::kSmi);
  EXPECT_FALSE(gpu_busy());
  EXPECT_EQ(gpus_.smi_starts(), 0u);
  EXPECT_EQ(gpus_.nvml_calls("nvmlInit_v2"), 0u);
}

TEST_F(GpuWays, AFailingNvmlLeavesTheAnswerToNvidiaSmi) {
  struct Case {
    std::string what;
    std::string extra;
    std::string util1;
  };
  const Case cases[] = {
      {"driver not loaded", "init DRIVER_NOT_LOADED\n", "3"},
      {"library and driver versions differ", "init LIB_RM_VERSION_MISMATCH\n", "3"},
      {"the count fails", "count UNKNOWN\n", "3"},
      {"a GPU fell off the bus", "", "GPU_IS_LOST"},
      {"a utilisation error other than not supported", "", "UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FakeCard> cards = kFourCards;
    cards[1].util = c.util1;
    gpus_.set(cards, c.extra);
    use(Way::kSmi);
    Answer by_smi = ask();
    use(Way::kNvml);
    EXPECT_EQ(ask(), by_smi);
    EXPECT_EQ(gpus_.smi_starts(), 3u);
  }

  // An initialisation that failed is tried again, and once it works nvidia-smi is left alone.
  gpus_.set(kFourCards, "init DRIVER_NOT_LOADED\n");
  use(Way::kNvml);
  EXPECT_FALSE(probe());
  gpus_.set(kFourCards);
  gpus_.clear_logs();
  auto busy = gpu_busy();
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_TRUE(*busy);
  EXPECT_EQ(gpus_.smi_starts(), 0u);
  EXPECT_EQ(gpus_.nvml_calls("nvmlInit_v2"), 1u);
}

TEST_F(GpuWays, TheLibraryIsInitialisedOnceForManyQuestions) {
  gpus_.set(kFourCards);
  use(Way::kNvml);
  for (int i = 0; i < 50; ++i) {
    auto busy = gpu_busy();
    ASSERT_TRUE(busy) << busy.error().text();
  }
  EXPECT_EQ(gpus_.nvml_calls("nvmlInit_v2"), 1u);
  EXPECT_EQ(gpus_.nvml_calls("nvmlDeviceGetUtilizationRates"), 200u);
  EXPECT_EQ(gpus_.nvml_calls("nvmlShutdown"), 0u);
  EXPECT_EQ(gpus_.smi_starts(), 0u);
}

TEST_F(GpuWays, ALibraryWithoutNvmlsEntryPointsIsNotUsed) {
  gpus_.set(kFourCards);
  use_nvml_library("libm.so.6");
  gpus_.clear_logs();
  auto info = probe();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(gpus_.smi_starts(), 1u);
}

// A library in trouble is bounded: a device count no machine has is an error (not tables for four
// billion devices), and a call that never returns holds the question no longer than its limit and
// the stop not at all. Until that call returns NVML is not asked again, and nvidia-smi answers.
TEST_F(GpuWays, ALibraryInTroubleHoldsNothing) {
  gpus_.set(kFourCards, "count 4294967295\n");
  use(Way::kNvml);
  Result<std::vector<GpuCard>> cards = nvml_cards(std::nullopt);
  ASSERT_FALSE(cards);
  EXPECT_EQ(cards.error().text(),
            "nvml: nvmlDeviceGetCount_v2: 4294967295 devices, more than the 1024 a machine can hold");

  gpus_.set(kFourCards, "hang nvmlDeviceGetUtilizationRates\n");
  bound_nvml(Context::background(), 200ms);
  cards = nvml_cards(std::nullopt);
  ASSERT_FALSE(cards);
  EXPECT_EQ(cards.error().text(), "nvml: no answer within 200ms");
  gpus_.clear_logs();
  Result<bool> busy = gpu_busy();
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_TRUE(*busy);
  EXPECT_EQ(gpus_.smi_starts(), 1u);
  EXPECT_EQ(gpus_.nvml_calls("nvmlDeviceGetCount_v2"), 0u) << "NVML was asked again while a call hung";
  gpus_.set(kFourCards);  // the hung call returns
  EXPECT_TRUE(eventually([] { return nvml_cards(std::nullopt).has_value(); }));

  // The stop ends the wait at once, however long the limit; nvidia-smi is not started then.
  gpus_.set(kFourCards, "hang nvmlDeviceGetUtilizationRates\n");
  auto [stop, cancel] = with_timeout(Context::background(), 200ms);
  bound_nvml(stop, 1h);
  gpus_.clear_logs();
  busy = gpu_busy();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "nvml: context deadline exceeded");
  EXPECT_EQ(gpus_.smi_starts(), 0u);
  bound_nvml(Context::background());
  gpus_.set(kFourCards);
  EXPECT_TRUE(eventually([] { return nvml_cards(std::nullopt).has_value(); }));
}

}  // namespace
}  // namespace hv::machine
