// The real agent on today's desktops, against devplane: on a GNOME Wayland session (headless mutter
// on a private session bus) and on a session whose compositor offers ext-idle-notify-v1
// (hv-idle-compositor, as KDE Plasma, Sway and the other wlroots compositors do), it stands down
// before a poll when the owner gives input, resumes once the threshold has passed, and abandons a
// running unit through its watcher. A compositor that hangs, or a session bus that dies, mid-run
// leaves the agent working with the fallback, and the change is logged once.
//
// The X11 session (xprintidle on DISPLAY) is covered where it always was: tests/machine's Xvfb
// test and UnitProcesses.OwnerComesBack.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "modelcache/cache.h"
#include "support/agent_proc.h"
#include "support/desktop.h"
#include "support/devplane.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOwner = "owner-token-1";
constexpr const char* kIdle = "machine idle; asking for work";

std::string fake(const std::string& name) { return std::string(HV_SOURCE_DIR) + "/tests/executor/fakes/" + name; }

size_t count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

class DesktopPresence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Devplane::start({"--owner-token", kOwner});
    ASSERT_TRUE(started) << started.error().text();
    dp_ = std::move(*started);
    modelcache::Cache cache;
    cache.dir = dir_ / "models";
    std::filesystem::create_directories(cache.dir);
    write_text_file(cache.path("m1"), "GGUF");
    // No GPU, so that the gate judges user input alone. The fallback of a Wayland session,
    // xprintidle on Xwayland, is a fake reading idle_file() when a test gives DISPLAY.
    std::filesystem::create_directories(dir_ / "bin");
    write_text_file(dir_ / "bin/nvidia-smi", "#!/bin/sh\nexit 1\n", 0755);
    write_text_file(dir_ / "bin/xprintidle", "#!/bin/sh\ncat \"" + (dir_ / "idle-ms") + "\"\n", 0755);
    write_text_file(dir_ / "idle-ms", "100000000\n");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }

  std::string runtime_dir() const { return dir_ / "run"; }

  void queue_unit() {
    json u = {{"unit_id", "u1"},
              {"job_id", "j1"},
              {"model_id", "m1"},
              {"lease_seconds", 60},
              {"inline_payload", {{"type", "inference"}, {"model_id", "m1"}, {"prompt", "hi"}}}};
    auto r = dp_->post("/admin/units", json::array({u}));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // The agent in the session `env` describes, with a 2 s threshold and a unit program that runs
  // until it is killed (or the stub, which answers at once).
  std::unique_ptr<AgentProc> start(std::map<std::string, std::string> env, bool stub = false) {
    std::vector<std::string> args = {"--api", dp_->url(), "--state", dir_ / "node.json", "--models-dir",
                                     dir_ / "models", "--claim-owner", kOwner, "--no-selfupdate",
                                     "--idle-threshold-seconds", "2", "--poll-interval", "1s"};
    if (!stub) {
      for (const char* a : {"--executor", "llamacpp", "--llama-bin"}) args.push_back(a);
      args.push_back(fake("wrapper.sh"));
    }
    env["PATH"] = (dir_ / "bin") + ":/usr/bin:/bin";
    env["XDG_RUNTIME_DIR"] = runtime_dir();
    env["FAKE_PIDS_FILE"] = dir_ / "pids";
    return std::make_unique<AgentProc>(args, env, dir_.path());
  }

  std::vector<std::string> log(const AgentProc& agent) const { return log_messages(agent.err()); }

  // Waits until the log has `count` lines starting with `prefix`.
  bool wait_for_lines(const AgentProc& agent, const std::string& prefix, size_t count,
                      std::chrono::milliseconds limit = 20s) const {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (count_of(log(agent), prefix) >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // What every desktop must show, given the way to give input on it: the gate stands down on
  // input, work resumes after the threshold, and the watcher abandons a running unit on input.
  void stands_down_resumes_and_abandons(AgentProc& agent, const std::function<void()>& input) {
    ASSERT_TRUE(wait_for_lines(agent, kIdle, 1)) << agent.err();
    size_t in_use = count_of(log(agent), "machine in use (");
    input();
    ASSERT_TRUE(wait_for_lines(agent, "machine in use (", in_use + 1)) << agent.err();
    std::vector<std::string> lines = log(agent);
    auto stood_down = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& l) { return l.starts_with("machine in use ("); });
    EXPECT_TRUE(*stood_down == "machine in use (input 0s ago); standing down" ||
                *stood_down == "machine in use (input 1s ago); standing down")
        << *stood_down;
    ASSERT_TRUE(wait_for_lines(agent, kIdle, 2)) << "did not resume after the threshold:\n" << agent.err();

    queue_unit();
    pid_t program = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s; program == 0 && std::chrono::steady_clock::now() < until;) {
      pid_t group = 0;
      std::istringstream(read_file_or_empty(dir_ / "pids")) >> group >> program;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(program, 0) << "the unit did not start:\n" << agent.err();
    input();
    EXPECT_TRUE(agent.wait_for_err("unit u1: abandoned after ")) << agent.err();
  }

  static void stop(AgentProc& agent) {
    agent.signal(SIGTERM);
    auto r = agent.wait(20s);
    ASSERT_TRUE(r) << "the agent did not stop:\n" << agent.err();
    EXPECT_EQ(r->status, 0) << r->err;
  }

  TempDir dir_;
  std::unique_ptr<Devplane> dp_;
};

TEST_F(DesktopPresence, GnomeWayland) {
  if (!TestMutter::installed()) GTEST_SKIP() << "mutter is not installed";
  auto bus = TestBus::start(runtime_dir());
  ASSERT_TRUE(bus) << bus.error().text();
  auto mutter = TestMutter::start(runtime_dir(), (*bus)->address(), "wayland-gnome");
  ASSERT_TRUE(mutter) << mutter.error().text();

  // Xwayland's counter, always idle here, must not decide while Mutter answers.
  auto agent = start({{"WAYLAND_DISPLAY", "wayland-gnome"},
                      {"DISPLAY", ":hv-test"},
                      {"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()},
                      {"XDG_SESSION_TYPE", "wayland"},
                      {"XDG_CURRENT_DESKTOP", "GNOME"}});
  stands_down_resumes_and_abandons(*agent, [&] { ASSERT_FALSE((*mutter)->reset_idle()); });
  std::vector<std::string> lines = log(*agent);
  EXPECT_EQ(count_of(lines, "idle source"), 1u) << agent->err();
  EXPECT_EQ(count_of(lines, "idle source: GNOME Mutter IdleMonitor on the session bus"), 1u) << agent->err();
  stop(*agent);
}

TEST_F(DesktopPresence, IdleNotifyCompositor) {
  auto compositor = TestCompositor::start(runtime_dir(), "wayland-1");
  ASSERT_TRUE(compositor) << compositor.error().text();
  auto agent = start({{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}});
  stands_down_resumes_and_abandons(*agent, [&] { (*compositor)->input(); });
  std::vector<std::string> lines = log(*agent);
  EXPECT_EQ(count_of(lines, "idle source"), 1u) << agent->err();
  EXPECT_EQ(count_of(lines, "idle source: ext-idle-notify-v1 on Wayland display wayland-1"), 1u) << agent->err();
  // The notification's timeout is the agent's threshold.
  EXPECT_NE((*compositor)->proc().out().find("notification 2000\n"), std::string::npos);
  stop(*agent);
}

TEST_F(DesktopPresence, HungCompositorFallsBackToXwayland) {
  auto compositor = TestCompositor::start(runtime_dir(), "wayland-1");
  ASSERT_TRUE(compositor) << compositor.error().text();
  auto agent = start({{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":hv-test"}}, true);
  ASSERT_TRUE(agent->wait_for_err("idle source: ext-idle-notify-v1 on Wayland display wayland-1")) << agent->err();
  // A new notification is not idle before the threshold: the agent stands down, until the
  // compositor stops answering and the fallback, which finds the owner away, takes over.
  ASSERT_TRUE(wait_for_lines(*agent, "machine in use (input 0s ago); standing down", 1)) << agent->err();
  (*compositor)->proc().signal(SIGSTOP);
  queue_unit();
  EXPECT_TRUE(agent->wait_for_err("unit u1: done in ")) << agent->err();
  std::this_thread::sleep_for(2500ms);  // more verdicts, and no more lines about the source
  std::vector<std::string> lines = log(*agent);
  EXPECT_EQ(count_of(lines, "idle source"), 2u) << agent->err();
  EXPECT_EQ(count_of(lines, "idle source ext-idle-notify-v1 on Wayland display wayland-1 failed: no answer within "
                            "500ms; falling back to xprintidle on Xwayland display :hv-test (sees input to X11 "
                            "windows only)"),
            1u)
      << agent->err();
  stop(*agent);
  (*compositor)->proc().signal(SIGCONT);
}

TEST_F(DesktopPresence, SessionBusKilledLeavesTheGpuAlone) {
  if (!TestMutter::installed()) GTEST_SKIP() << "mutter is not installed";
  auto bus = TestBus::start(runtime_dir());
  ASSERT_TRUE(bus) << bus.error().text();
  auto mutter = TestMutter::start(runtime_dir(), (*bus)->address(), "wayland-gnome");
  ASSERT_TRUE(mutter) << mutter.error().text();
  auto agent = start({{"DBUS_SESSION_BUS_ADDRESS", (*bus)->address()}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, true);
  ASSERT_TRUE(agent->wait_for_err("idle source: GNOME Mutter IdleMonitor on the session bus")) << agent->err();
  (*bus)->proc().kill();
  queue_unit();
  EXPECT_TRUE(agent->wait_for_err("unit u1: done in ")) << agent->err();
  std::this_thread::sleep_for(2500ms);
  std::vector<std::string> lines = log(*agent);
  EXPECT_EQ(count_of(lines, "idle source"), 2u) << agent->err();
  EXPECT_EQ(count_of(lines, "idle source GNOME Mutter IdleMonitor on the session bus failed: call "
                            "org.gnome.Mutter.IdleMonitor.GetIdletime: "),
            1u)
      << agent->err();
  EXPECT_TRUE(lines.end() != std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.ends_with("; falling back to none (the presence gate judges the GPU alone)");
              })) << agent->err();
  stop(*agent);
}

}  // namespace
}  // namespace hv::testing
