// What the work loop's GPU questions cost in processes: on a desktop the loop asks before every
// poll and at every stand-down check. With NVML there, a minute of standing down and a minute of
// polling an empty queue start no process for them; without it every question is one nvidia-smi.
// The loop's sleeps are recorded rather than slept, so the two minutes take no time.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/work_loop.h"
#include "executor/stub.h"
#include "machine/nvml.h"
#include "machine/probes.h"
#include "support/fake_gpu.h"
#include "support/scoped_env.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using hv::testing::FakeCard;
using hv::testing::FakeGpus;
using hv::testing::ScopedEnv;

std::vector<FakeCard> cards(const char* second_util) {
  return {{"GPU-11aa", 24564ull << 20, "2", "NVIDIA GeForce RTX 4090"},
          {"GPU-22bb", 24564ull << 20, second_util, "NVIDIA GeForce RTX 4090"}};
}

TEST(GpuQuestions, AMinuteOfStandingDownAndOfPollingStartsNoProcessWithNvml) {
  FakeGpus gpus;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : gpus.env(false)) env.push_back(std::make_unique<ScopedEnv>(name, value));
  env.push_back(std::make_unique<ScopedEnv>("CUDA_VISIBLE_DEVICES", std::nullopt));

  testing::TempDir tmp;
  modelcache::Cache cache;
  cache.dir = tmp.path() + "/models";
  executor::StubExecutor stub;
  Options opts;
  opts.idle_threshold = 60;
  opts.poll_interval = 5s;
  // The owner is away; the GPU alone decides, through the agent's own busy test.
  Probes probes{[]() -> Result<double> { return fail(machine::err_no_idle_source()); }, machine::gpu_busy};

  for (bool nvml : {true, false}) {
    SCOPED_TRACE(nvml ? "with NVML" : "without NVML");
    machine::use_nvml_library(nvml ? FakeGpus::library() : "libnvidia-ml-absent.so.1");
    gpus.set(cards("85"));
    gpus.clear_logs();
    testing::TestPlane plane;
    client::Client client = plane.client();
    testing::LogCapture log;
    auto [stop, cancel] = with_cancel(Context());

    // Twelve stand-down checks (5 s apart: a minute), then the second card goes idle and twelve
    // polls of an empty queue follow (5 s apart: another minute).
    std::vector<Duration> sleeps;
    LoopPacing pacing;
    pacing.sleep = [&](const Context&, Duration d) -> Error {
      sleeps.push_back(d);
      if (sleeps.size() == 12) gpus.set(cards("4"));
      if (sleeps.size() == 24) cancel();
      return stop.err();
    };
    Error err = work_loop(stop, UnitEnv{client, stub, cache, tmp.path() + "/outputs", opts, probes}, pacing);
    EXPECT_TRUE(err.same(err_canceled())) << err.text();

    EXPECT_EQ(sleeps, std::vector<Duration>(24, 5s));
    EXPECT_EQ(plane.polls(), 12);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"machine in use (gpu busy); standing down",
                                                     "machine idle; asking for work"}));
    EXPECT_EQ(gpus.smi_starts(), nvml ? 0u : 24u);
    EXPECT_EQ(gpus.nvml_calls("nvmlDeviceGetUtilizationRates"), nvml ? 48u : 0u);
  }
  machine::use_nvml_library(machine::kNvmlLibrary);
}

}  // namespace
}  // namespace hv::agent
