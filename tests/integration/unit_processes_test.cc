// The real agent runs units through llama.cpp behind a wrapper script (--llama-bin) that starts the
// program without `exec`, against devplane: however the unit ends - the owner comes back, the lease
// runs out, the agent is stopped, killed or reaches --max-runtime, the program exits leaving a process
// behind - nothing of the unit's process group is left running afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "modelcache/cache.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/process_group.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOwner = "owner-token-1";

std::string fake(const std::string& name) { return std::string(HV_SOURCE_DIR) + "/tests/executor/fakes/" + name; }

class UnitProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Devplane::start({"--owner-token", kOwner});
    ASSERT_TRUE(started) << started.error().text();
    dp_ = std::move(*started);
    modelcache::Cache cache;
    cache.dir = dir_ / "models";
    std::filesystem::create_directories(cache.dir);
    write_text_file(cache.path("m1"), "GGUF");
    // No GPU, whatever the machine has: no benchmark run at start, and the presence gate judges
    // user input alone. User input comes from a fake xprintidle reading idle_file().
    std::filesystem::create_directories(dir_ / "bin");
    write_text_file(dir_ / "bin/nvidia-smi", "#!/bin/sh\nexit 1\n", 0755);
    write_text_file(dir_ / "bin/xprintidle", "#!/bin/sh\ncat \"" + idle_file() + "\"\n", 0755);
    write_text_file(idle_file(), "100000000\n");
  }

  std::string idle_file() const { return dir_ / "idle-ms"; }
  std::string pids_file() const { return dir_ / "pids"; }

  void queue_unit(int lease_seconds = 60) {
    json u = {{"unit_id", "u1"},
              {"job_id", "j1"},
              {"model_id", "m1"},
              {"lease_seconds", lease_seconds},
              {"inline_payload", {{"type", "inference"}, {"model_id", "m1"}, {"prompt", "hi"}}}};
    auto r = dp_->post("/admin/units", json::array({u}));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::unique_ptr<AgentProc> start(const std::string& llama_bin, std::vector<std::string> extra = {},
                                   const std::string& launcher = "") {
    std::vector<std::string> args = {"--executor",   "llamacpp",    "--llama-bin", llama_bin,
                                     "--api",        dp_->url(),    "--state",     dir_ / "node.json",
                                     "--models-dir", dir_ / "models", "--claim-owner", kOwner,
                                     "--no-selfupdate"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env = {{"PATH", (dir_ / "bin") + ":/usr/bin:/bin"},
                                              {"DISPLAY", ":hv-test"},
                                              {"FAKE_PIDS_FILE", pids_file()},
                                              {"CUDA_VISIBLE_DEVICES", "-1"}};  // nor one through NVML
    if (launcher.empty()) return std::make_unique<AgentProc>(args, env, dir_.path());
    args.insert(args.begin(), HV_AGENT_BIN);
    return std::make_unique<AgentProc>(args, env, dir_.path(), launcher);
  }

  // The wrapper's pid (its process group's) and its program's, once the program runs.
  std::pair<pid_t, pid_t> wait_for_program(const AgentProc& agent) const {
    pid_t group = 0, program = 0;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      std::istringstream(read_file_or_empty(pids_file())) >> group >> program;
      if (program > 0) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(program, 0) << "the unit's program did not start:\n" << agent.err();
    return {group, program};
  }

  // Stops the agent; it must exit cleanly.
  static void stop(AgentProc& agent, int sig = SIGTERM) {
    agent.signal(sig);
    auto r = agent.wait(20s);
    ASSERT_TRUE(r) << "the agent did not stop:\n" << agent.err();
    EXPECT_EQ(r->status, 0) << r->err;
  }

  TempDir dir_;
  std::unique_ptr<Devplane> dp_;
};

TEST_F(UnitProcesses, OwnerComesBack) {
  queue_unit();
  auto agent = start(fake("wrapper.sh"));
  auto [group, program] = wait_for_program(*agent);
  write_text_file(idle_file(), "0\n");
  EXPECT_TRUE(agent->wait_for_err("unit u1: abandoned after ")) << agent->err();
  EXPECT_TRUE(all_ended(group, {program})) << "the program outlived the abandoned unit";
  stop(*agent);
}

TEST_F(UnitProcesses, LeaseRunsOut) {
  queue_unit(2);
  auto agent = start(fake("wrapper.sh"), {"--headless"});
  auto [group, program] = wait_for_program(*agent);
  EXPECT_TRUE(agent->wait_for_err("(lease expired)")) << agent->err();
  EXPECT_TRUE(all_ended(group, {program})) << "the program outlived its lease";
  stop(*agent);
}

TEST_F(UnitProcesses, AgentStopped) {
  queue_unit();
  auto agent = start(fake("wrapper.sh"), {"--headless"});
  auto [group, program] = wait_for_program(*agent);
  stop(*agent);
  EXPECT_TRUE(all_ended(group, {program})) << "the program outlived the agent";
}

// The agent is killed outright (the OOM killer, a supervisor, a shell): none of its code runs to
// end the unit, and still nothing of the unit's group is left running.
TEST_F(UnitProcesses, AgentKilled) {
  queue_unit();
  auto agent = start(fake("wrapper.sh"), {"--headless"});
  auto [group, program] = wait_for_program(*agent);
  agent->signal(SIGKILL);
  ASSERT_TRUE(agent->wait(20s));
  EXPECT_TRUE(all_ended(group, {program})) << "the program outlived the agent";
}

// The terminal the agent runs in is closed: the program, in a group of its own, gets no hang-up
// from the terminal, so the agent's own stop must end it.
TEST_F(UnitProcesses, AgentsTerminalHangsUp) {
  queue_unit();
  auto agent = start(fake("wrapper.sh"), {"--headless"});
  auto [group, program] = wait_for_program(*agent);
  stop(*agent, SIGHUP);
  EXPECT_TRUE(all_ended(group, {program})) << "the program outlived the agent";
}

// Started under nohup, the agent keeps SIGHUP ignored: the hang-up of its terminal must not end it,
// so it goes on with its unit until the owner comes back.
TEST_F(UnitProcesses, AgentStartedUnderNohupIgnoresAHangUp) {
  queue_unit();
  auto agent = start(fake("wrapper.sh"), {}, "/usr/bin/nohup");
  auto [group, program] = wait_for_program(*agent);
  agent->signal(SIGHUP);
  write_text_file(idle_file(), "0\n");  // the owner comes back: the unit is given up
  EXPECT_TRUE(agent->wait_for_err("unit u1: abandoned after ")) << "the hang-up stopped the agent:\n" << agent->err();
  EXPECT_TRUE(all_ended(group, {program}));
  stop(*agent);
}

TEST_F(UnitProcesses, AgentReachesItsMaximumRuntime) {
  queue_unit();
  auto agent = start(fake("wrapper.sh"), {"--headless", "--max-runtime", "6s"});
  auto [group, program] = wait_for_program(*agent);
  auto r = agent->wait(30s);
  ASSERT_TRUE(r) << agent->err();
  EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_TRUE(all_ended(group, {program})) << "the program outlived the agent";
}

TEST_F(UnitProcesses, ProgramExitsLeavingAProcessBehind) {
  queue_unit();
  auto agent = start(fake("orphan.sh"), {"--headless", "--once"});
  auto r = agent->wait(30s);
  ASSERT_TRUE(r) << agent->err();
  EXPECT_EQ(r->status, 0) << r->err;
  auto [group, left] = wait_for_program(*agent);
  EXPECT_EQ(dp_->state()["units"][0]["status"], "done") << r->err;
  EXPECT_TRUE(all_ended(group, {left})) << "the program's background process outlived the unit";
}

}  // namespace
}  // namespace hv::testing
