// The llama.cpp backend's resident server and the presence gate: when the machine's owner comes
// back, the server that holds the model (and on a GPU its memory) is stopped at once, whether the
// owner returns between units or in the middle of one. Against the stand-in llama-server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/work_loop.h"
#include "executor/fake_programs.h"
#include "executor/llamacpp.h"
#include "support/process_group.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using executor::testing::fake;
using executor::testing::ScopedEnv;
using executor::testing::slurp;
using hv::testing::alive;
using nlohmann::json;
using testing::FakeProbes;
using testing::LogCapture;
using testing::TempDir;
using testing::TestPlane;

json unit_json(const std::string& id) {
  return json{{"unit_id", id},
              {"job_id", "job"},
              {"model_id", "m1"},
              {"attempt", 1},
              {"lease_seconds", 60},
              {"inline_payload", {{"type", "inference"}, {"model_id", "m1"}, {"prompt", "The capital of France is"}}}};
}

class ResidentLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.headless = false;
    opts_.idle_threshold = 60;
    opts_.poll_interval = 7s;
    cache_.dir = tmp_.path() + "/models";
    ASSERT_FALSE(mkdir_all(cache_.dir, 0755));
    ASSERT_FALSE(write_file(cache_.path("m1"), "GGUF", 0644));
    std::string bin = tmp_.path() + "/bin";
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(fake("replay.sh"), bin + "/llama-completion");
    std::filesystem::create_symlink(HV_FAKE_LLAMA_SERVER, bin + "/llama-server");
    backend_.bin_path = bin + "/llama-completion";
    backend_.resident = std::make_shared<executor::ResidentServer>();
  }
  void TearDown() override {
    pid_t pid = backend_.resident->server_pid();
    backend_.resident.reset();
    if (pid > 0) {
      EXPECT_FALSE(alive(pid));
    }
  }
  UnitEnv env() { return UnitEnv{client_, backend_, cache_, tmp_.path() + "/outputs", opts_, probes_}; }
  bool logged(const std::string& line) {
    auto l = log_.lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  TempDir tmp_;
  ScopedEnv events_{"FAKE_SERVER_LOG", tmp_.path() + "/events"};
  TestPlane plane_;
  client::Client client_ = plane_.client();
  modelcache::Cache cache_;
  Options opts_;
  FakeProbes fake_;
  Probes probes_ = fake_.probes();
  LogCapture log_;
  executor::LlamaCppExecutor backend_;
};

// The owner comes back after a unit: the loop stands down and the server is gone before the loop's
// first sleep.
TEST_F(ResidentLoop, StandingDownStopsTheServer) {
  plane_.queue_unit(unit_json("u1"));
  pid_t server = -1;
  plane_.on_result = [&] {
    server = backend_.resident->server_pid();
    fake_.idle = 0;  // input just now
  };
  auto [stop, cancel] = with_cancel(Context());
  pid_t at_sleep = 0;
  bool alive_at_sleep = true;
  LoopPacing pacing;
  pacing.sleep = [&, &cancel = cancel, &stop = stop](const Context&, Duration) -> Error {
    at_sleep = backend_.resident->server_pid();
    alive_at_sleep = alive(server);
    cancel();
    return stop.err();
  };
  (void)work_loop(stop, env(), pacing);
  ASSERT_GT(server, 0);
  EXPECT_EQ(at_sleep, -1);
  EXPECT_FALSE(alive_at_sleep);
  std::string model = cache_.path("m1");
  EXPECT_TRUE(logged("llamacpp: stopped llama-server for " + model + " to free its memory")) << testing::join(log_.lines());
  EXPECT_EQ(plane_.results().size(), 1u);
}

// A GPU found busy right after a unit may be the agent's own last kernels: the GPU alone stops the
// server only when it is still busy at the next look.
TEST_F(ResidentLoop, BusyGpuAloneStopsTheServerAtTheSecondLook) {
  plane_.queue_unit(unit_json("u1"));
  plane_.on_result = [&] { fake_.gpu_busy = true; };
  auto [stop, cancel] = with_cancel(Context());
  std::vector<pid_t> at_sleep;
  LoopPacing pacing;
  pacing.sleep = [&, &cancel = cancel, &stop = stop](const Context&, Duration) -> Error {
    at_sleep.push_back(backend_.resident->server_pid());
    if (at_sleep.size() < 2) return {};
    cancel();
    return stop.err();
  };
  (void)work_loop(stop, env(), pacing);
  ASSERT_EQ(at_sleep.size(), 2u);
  EXPECT_GT(at_sleep[0], 0);  // kept at the first look
  EXPECT_EQ(at_sleep[1], -1);
  EXPECT_FALSE(alive(at_sleep[0]));
}

// The owner comes back in the middle of a unit: the unit is abandoned and the server stopped as the
// unit ends, not after the loop's next sleep.
TEST_F(ResidentLoop, OwnerBackMidUnitStopsTheServerAsTheUnitEnds) {
  ScopedEnv mode("FAKE_SERVER_MODE", "slow");
  client::Unit u;
  u.job_id = "job";
  u.unit_id = "u1";
  u.attempt = 1;
  u.lease_seconds = 60;
  u.model_id = "m1";
  u.inline_payload = unit_json("u1")["inline_payload"].dump();
  std::thread owner([&] {
    for (int i = 0; i < 500 && slurp(tmp_.path() + "/events").find("completion ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    fake_.idle = 0;
  });
  UnitOutcome out = handle_unit(Context(), env(), u);
  pid_t after = backend_.resident->server_pid();
  owner.join();
  EXPECT_EQ(out.ending, UnitEnding::kAbandoned) << out.reason;
  EXPECT_EQ(after, -1);
  EXPECT_TRUE(logged("llamacpp: stopped llama-server for " + cache_.path("m1") + " to free its memory"))
      << testing::join(log_.lines());
  EXPECT_TRUE(plane_.results().empty());
}

}  // namespace
}  // namespace hv::agent
