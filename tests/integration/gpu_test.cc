// The real agent on a machine of four GPUs, one of them busy, faked by the stand-in NVML library
// (found by the loader through LD_LIBRARY_PATH, as the driver's own would be) and a fake
// nvidia-smi answering from the same table: the hardware report and the presence gate look at the
// card CUDA_VISIBLE_DEVICES names, or at all of them without it, and with NVML there a run of
// polls starts no nvidia-smi.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/fake_gpu.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOwner = "owner-token-1";
constexpr uint64_t kMiB = 1 << 20;

const std::vector<FakeCard> kFourCards = {
    {"GPU-11aa0000-0000-0000-0000-000000000000", 24564 * kMiB, "3", "NVIDIA GeForce RTX 4090"},
    {"GPU-11bb0000-0000-0000-0000-000000000001", 24564 * kMiB, "90", "NVIDIA GeForce RTX 4090"},
    {"GPU-22cc0000-0000-0000-0000-000000000002", 49140 * kMiB, "0", "NVIDIA RTX A6000"},
    {"GPU-33dd0000-0000-0000-0000-000000000003", 81920 * kMiB, "7", "NVIDIA A100 80GB PCIe"},
};

class Gpus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dp = Devplane::start({"--owner-token", kOwner});
    ASSERT_TRUE(dp) << dp.error().text();
    dp_ = std::move(*dp);
    gpus_.set(kFourCards);
  }

  std::unique_ptr<AgentProc> start(bool nvml, const std::string& visible) {
    std::map<std::string, std::string> env = gpus_.env(nvml);
    if (!visible.empty()) env["CUDA_VISIBLE_DEVICES"] = visible;
    std::vector<std::string> args = {"--api", dp_->url(), "--state", dir_ / "node.json", "--claim-owner", kOwner,
                                     "--executor", "stub", "--poll-interval", "100ms", "--no-selfupdate"};
    return std::make_unique<AgentProc>(args, env, dir_.path());
  }

  size_t polls() const {
    size_t n = 0;
    for (const auto& r : dp_->requests()) n += r["path"] == "/node/poll";
    return n;
  }

  static void stop(AgentProc& agent) {
    agent.signal(SIGTERM);
    auto r = agent.wait(20s);
    ASSERT_TRUE(r) << "the agent did not stop:\n" << agent.err();
    EXPECT_EQ(r->status, 0) << r->err;
  }

  FakeGpus gpus_;
  TempDir dir_;
  std::unique_ptr<Devplane> dp_;
};

TEST_F(Gpus, OneVisibleCardIsReportedAndJudgedAloneEitherWay) {
  for (bool nvml : {true, false}) {
    SCOPED_TRACE(nvml ? "with NVML" : "with nvidia-smi");
    if (void* own = nvml ? nullptr : ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL)) {
      ::dlclose(own);
      GTEST_SKIP() << "this machine has NVML of its own; the agent would not ask nvidia-smi";
    }
    gpus_.clear_logs();
    const size_t before = polls();
    auto agent = start(nvml, "2");
    ASSERT_TRUE(agent->wait_for_err("machine idle; asking for work")) << agent->err();
    // Card 1 is busy, but this agent's card is 2: it keeps polling.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         polls() - before < 10 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    stop(*agent);
    const size_t run_polls = polls() - before;
    EXPECT_GE(run_polls, 10u);

    std::vector<std::string> lines = log_messages(agent->err());
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("CUDA_VISIBLE_DEVICES=2: reporting GPU 2 (GPU-22cc0000-0000-0000-0000-000000000002)"))
        << agent->err();
    EXPECT_TRUE(has("reported NVIDIA RTX A6000, 49140 MB VRAM, 0.0 tok/s")) << agent->err();
    EXPECT_FALSE(has("machine in use (gpu busy); standing down")) << agent->err();
    json benchmarks = dp_->state()["benchmarks"];
    ASSERT_FALSE(benchmarks.empty());
    EXPECT_EQ(benchmarks.back()["report"]["gpu_name"], "NVIDIA RTX A6000");
    EXPECT_EQ(benchmarks.back()["report"]["vram_mb"], 49140);

    if (nvml) {
      EXPECT_EQ(gpus_.smi_starts(), 0u);
      EXPECT_EQ(gpus_.nvml_calls("nvmlInit_v2"), 1u);
    } else {
      EXPECT_GE(gpus_.smi_starts(), run_polls);
    }
  }
}

TEST_F(Gpus, WithoutCudaVisibleDevicesEveryCardCounts) {
  auto agent = start(true, "");
  ASSERT_TRUE(agent->wait_for_err("machine in use (gpu busy); standing down")) << agent->err();
  stop(*agent);
  std::vector<std::string> lines = log_messages(agent->err());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "reported NVIDIA GeForce RTX 4090, 24564 MB VRAM, 0.0 tok/s"),
            lines.end())
      << agent->err();
  EXPECT_EQ(agent->err().find("CUDA_VISIBLE_DEVICES"), std::string::npos) << agent->err();
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(gpus_.smi_starts(), 0u);
}

// A driver that wedges NVML's utilisation call for good: the question is given up after its time
// limit and nvidia-smi answers it and every one after, so the agent goes on judging the GPU, and
// stops when told.
TEST_F(Gpus, AWedgedNvmlCallHoldsNothing) {
  gpus_.set(kFourCards, "hang nvmlDeviceGetUtilizationRates\n");
  auto agent = start(true, "");
  EXPECT_TRUE(agent->wait_for_err("machine in use (gpu busy); standing down", 30s)) << agent->err();
  stop(*agent);
  EXPECT_EQ(gpus_.nvml_calls("nvmlDeviceGetUtilizationRates"), 1u);
}

}  // namespace
}  // namespace hv::testing
