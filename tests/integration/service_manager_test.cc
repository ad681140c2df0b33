// The real agent under a stand-in for systemd: a notification socket of the test's own (READY=1,
// STATUS=, watchdog pings) and standard error as the journal's stream (JOURNAL_STREAM), against
// the devplane control plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/notify_socket.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOwner = "owner-token-1";

json unit(const std::string& id, const std::string& type = "inference") {
  return json{{"unit_id", id},
              {"job_id", "j1"},
              {"model_id", "m1"},
              {"inline_payload", {{"type", type}, {"model_id", "m1"}, {"prompt", "hello"}}}};
}

std::vector<std::string> agent_args(const Devplane& dp, const TempDir& dir) {
  return {"--api", dp.url(), "--state", dir / "node.json", "--models-dir", dir / "models", "--claim-owner", kOwner,
          "--headless", "--poll-interval", "1s", "--once"};
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// READY=1 comes first, once the identity is in hand, then the status at each change, with watchdog
// pings along the way; the last status before the exit is the unit's.
TEST(ServiceManager, TellsReadyStatusAndWatchdogThroughAUnit) {
  TempDir dir;
  auto started = Devplane::start({"--owner-token", kOwner});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  ASSERT_EQ(dp.post("/admin/units", json::array({unit("u-123")})).status, 200);
  NotifySocket manager;
  AgentProc agent(agent_args(dp, dir), {{"NOTIFY_SOCKET", manager.address()}, {"WATCHDOG_USEC", "2000000"}},
                  dir.path());
  std::optional<AgentRun> run = agent.wait(30s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->err;
  std::vector<std::string> told = manager.drain();
  ASSERT_FALSE(told.empty()) << run->err;
  EXPECT_EQ(told[0], "READY=1\nSTATUS=starting");
  std::vector<std::string> statuses;
  for (const std::string& m : told) {
    if (m.starts_with("STATUS=")) statuses.push_back(m);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"STATUS=measuring the GPU", "STATUS=asking for work",
                                                "STATUS=working on unit u-123"}));
  EXPECT_TRUE(has(told, "WATCHDOG=1"));
  EXPECT_EQ(std::count(told.begin(), told.end(), std::string("READY=1\nSTATUS=starting")), 1);
}

// A unit id from the control plane that carries line breaks and a terminal escape stays inside
// its one line, escaped, in the journal's form (priority, no time) as in the status line; the
// forged line of the agent's own never appears.
TEST(ServiceManager, AForgedUnitIdStaysInsideItsJournalLine) {
  const std::string evil =
      "u-evil\nhv-agent: 2026/01/01 00:00:00 selfupdate: 0.1.2 -> 9.9.9 applied, restarting\n\x1b[2Kx";
  const std::string escaped =
      "u-evil\\nhv-agent: 2026/01/01 00:00:00 selfupdate: 0.1.2 -> 9.9.9 applied, restarting\\n\\x1b[2Kx";
  TempDir dir;
  auto started = Devplane::start({"--owner-token", kOwner});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  ASSERT_EQ(dp.post("/admin/units", json::array({unit(evil, "training"), unit(evil + "-2")})).status, 200);
  NotifySocket manager;
  // The journal's stream is the agent's standard error, as systemd names it: device and inode.
  std::vector<std::string> args{"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
                                HV_AGENT_BIN};
  for (std::string& a : agent_args(dp, dir)) args.push_back(std::move(a));
  AgentProc agent(args, {{"NOTIFY_SOCKET", manager.address()}}, dir.path(), "/bin/sh");
  std::optional<AgentRun> run = agent.wait(30s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->err;

  std::vector<std::string> lines = lines_of(run->err);
  EXPECT_TRUE(has(lines, "<4>hv-agent: unit " + escaped + ": refusing payload: type \"training\" is not inference"))
      << run->err;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("<6>hv-agent: unit " + escaped + "-2: done in ");
  })) << run->err;
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.starts_with("<6>hv-agent: ") || l.starts_with("<4>hv-agent: ")) << l;
  }
  EXPECT_EQ(run->err.find('\x1b'), std::string::npos);
  EXPECT_EQ(run->err.find("\nhv-agent: 2026/01/01"), std::string::npos);
  EXPECT_TRUE(has(manager.drain(), "STATUS=working on unit " + escaped + "-2"));
}

}  // namespace
}  // namespace hv::testing
