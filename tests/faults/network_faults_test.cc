// The real agent against devplane's scripted misbehaviour on loopback: connections cut without an
// answer, storms of 503, answers slower than the client waits, bodies over the 8 MiB read limit,
// and the control plane killed and started again mid-work. The agent retries where it should,
// ends only where it should, and accounts for every unit it leased.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "faults/fault_fixture.h"
#include "support/agent_proc.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t kOversize = 9 << 20;  // above the client's 8 MiB read limit

bool has_prefix(const std::vector<std::string>& msgs, const std::string& prefix) {
  for (const auto& m : msgs) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

int count_prefix(const std::vector<std::string>& msgs, const std::string& prefix) {
  int n = 0;
  for (const auto& m : msgs) n += m.starts_with(prefix) ? 1 : 0;
  return n;
}

// Milliseconds since the epoch of a devplane request time ("2026-01-02T03:04:05.678Z").
int64_t millis(const std::string& t) {
  std::tm tm{};
  if (t.size() < 23 || !strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + std::stoi(t.substr(20, 3));
}

struct FaultCase {
  const char* name;
  const char* path;                // the operation hit
  json fault;                      // armed before the agent starts
  int storm_failures = 0;          // a storm: reset the faults after this many faulted requests
  int want_status = 0;             // the agent's exit status (0: --once completed its unit)
  std::vector<std::string> lines;  // log lines that must appear (prefixes)
  int want_leases = 1;             // how often u1 is leased before the end
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class NetworkFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(NetworkFaults, AgentRetriesOrEndsAsItShouldAndAccountsForEveryUnit) {
  const FaultCase& c = GetParam();
  TempDir t;
  auto started = Devplane::start({"--owner-token", kOwnerToken});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  json fault = c.fault;
  fault["path"] = c.path;
  ASSERT_EQ(dp.fault(fault).status, 200);
  ASSERT_EQ(dp.post("/admin/units", json::array({stub_unit("u1", 2)})).status, 200);

  auto args = agent_args(dp.url(), t.path());
  args.push_back("--once");
  AgentProc agent(args, {}, t.path());
  if (c.storm_failures > 0) {
    // The storm lasts until that many requests met it; then the control plane recovers.
    auto faulted = [&] {
      int n = 0;
      for (const json& r : requests_to(dp, c.path)) n += r.value("note", "").starts_with("fault:") ? 1 : 0;
      return n >= c.storm_failures;
    };
    ASSERT_TRUE(eventually(faulted, 45s)) << agent.err();
    ASSERT_EQ(dp.post("/admin/reset-faults", "{}").status, 200);
  }
  auto r = agent.wait(60s);
  ASSERT_TRUE(r) << "the agent did not end:\n" << agent.err();
  EXPECT_EQ(r->status, c.want_status) << r->err;
  auto msgs = log_messages(r->err);
  for (const std::string& line : c.lines) EXPECT_TRUE(has_prefix(msgs, line)) << "no line " << line << "\n" << r->err;
  // The oversized body is a valid unit if read whole; a client that read past its limit would run it.
  EXPECT_FALSE(has_prefix(msgs, "unit oversize")) << r->err;

  json state = dp.state();
  ASSERT_EQ(state["units"].size(), 1u);
  EXPECT_EQ(state["units"][0]["attempt"], c.want_leases) << r->err;
  expect_units_accounted(state, msgs);
  expect_identity_whole(t / "node.json");
  expect_models_whole(t / "models");
  if (c.want_status == 0) {
    EXPECT_EQ(count_prefix(msgs, "unit u1: done in "), c.want_leases == 0 ? 0 : 1);
  }

  // A failed poll or model report is tried again only after the back-off, never re-sent at once
  // underneath; in a storm the back-off grows: 3 s, then 4.5 s.
  const std::string path = c.path;
  if (path == "/node/poll" || path == "/node/models") {
    auto reqs = requests_to(dp, path);
    std::vector<int64_t> faulted;
    for (size_t i = 0; i < reqs.size(); ++i) {
      if (!reqs[i].value("note", "").starts_with("fault:")) continue;
      faulted.push_back(millis(reqs[i]["time"]));
      if (i + 1 < reqs.size()) {
        EXPECT_GE(millis(reqs[i + 1]["time"]) - faulted.back(), 2900) << reqs[i + 1].dump();
      }
    }
    if (c.storm_failures > 0) {
      ASSERT_GE(faulted.size(), 3u);
      EXPECT_GE(faulted[2] - faulted[1], 4400);
    }
  }
}

const std::string kPollFailed = "poll failed: client: poll (POST /node/poll): ";
const std::string kUnavailable = "control plane unavailable: client: models (POST /node/models): ";
const std::string kRejected = "unit u1: result rejected: client: result (POST /node/result): ";

INSTANTIATE_TEST_SUITE_P(
    Faults, NetworkFaults,
    ::testing::Values(
        FaultCase{"poll_reset", "/node/poll", {{"drop", true}}, 0, 0, {kPollFailed + "transport: ", "unit u1: done in "}},
        FaultCase{"poll_503_storm", "/node/poll", {{"status", 503}, {"body", {{"error", "storm"}}}, {"count", -1}}, 3, 0,
                  {kPollFailed + "http 503: storm", "unit u1: done in "}},
        FaultCase{"poll_oversize", "/node/poll", {{"oversize_bytes", kOversize}}, 0, 0,
                  {kPollFailed + "http 200: malformed response: ", "unit u1: done in "}},
        // A result that got no answer is not done; the lease runs out and the unit comes back.
        FaultCase{"result_reset", "/node/result", {{"drop", true}}, 0, 0, {kRejected + "transport: ", "unit u1: done in "}, 2},
        FaultCase{"result_503_storm", "/node/result", {{"status", 503}, {"body", "busy"}, {"count", -1}}, 2, 0,
                  {kRejected + "http 503: busy", "unit u1: done in "}, 3},
        // A 2xx answer to a result is not decoded: the oversized body is drained and the unit counts
        // as done, although this faulted devplane never recorded it.
        FaultCase{"result_oversize", "/node/result", {{"oversize_bytes", kOversize}}, 0, 0, {"unit u1: done in "}, 1},
        FaultCase{"models_reset", "/node/models", {{"drop", true}}, 0, 0, {kUnavailable + "transport: ", "unit u1: done in "}},
        FaultCase{"models_503_storm", "/node/models", {{"status", 503}, {"body", "storm"}, {"count", -1}}, 3, 0,
                  {kUnavailable + "http 503: storm", "unit u1: done in "}},
        // An unreadable answer to the model report is not retried: start-up ends.
        FaultCase{"models_oversize", "/node/models", {{"oversize_bytes", kOversize}}, 0, 1,
                  {"report model cache: client: models (POST /node/models): http 200: malformed response: "}, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// An answer slower than the client's 30 s wait for response headers fails the poll as a transport
// error; the agent backs off and the next poll, answered in time though slowly, gets the unit. The
// slow answer was a lease the agent never saw: it runs out and the unit comes back as attempt 2.
TEST(SlowAnswers, APollBeyondTheHeaderTimeoutFailsAndTheNextOneWorks) {
  TempDir t;
  auto started = Devplane::start({"--owner-token", kOwnerToken});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  ASSERT_EQ(dp.fault(json::array({{{"path", "/node/poll"}, {"delay_ms", 33000}},
                                  {{"path", "/node/poll"}, {"delay_ms", 1500}},
                                  {{"path", "/node/result"}, {"delay_ms", 1500}}}))
                .status,
            200);
  ASSERT_EQ(dp.post("/admin/units", json::array({stub_unit("u1", 3)})).status, 200);
  auto args = agent_args(dp.url(), t.path());
  args.push_back("--once");
  AgentProc agent(args, {}, t.path());
  auto r = agent.wait(60s);
  ASSERT_TRUE(r) << "the agent did not end:\n" << agent.err();
  EXPECT_EQ(r->status, 0) << r->err;
  auto msgs = log_messages(r->err);
  EXPECT_EQ(count_prefix(msgs, kPollFailed + "transport: "), 1) << r->err;
  EXPECT_EQ(count_prefix(msgs, "unit u1: done in "), 1) << r->err;
  json unit = dp.state()["units"][0];
  EXPECT_EQ(unit["status"], "done");
  EXPECT_EQ(unit["attempt"], 2);
  ASSERT_EQ(unit["results"].size(), 1u);
  EXPECT_EQ(unit["results"][0]["attempt"], 2);
  std::vector<std::optional<agent::UnitEnding>> unit_lines;
  for (const auto& m : msgs) {
    if (m.starts_with("unit ")) unit_lines.push_back(unit_outcome(m, "u1"));
  }
  EXPECT_EQ(unit_lines, std::vector<std::optional<agent::UnitEnding>>{agent::UnitEnding::kDone}) << r->err;
  expect_identity_whole(t / "node.json");
}

// The control plane dies (SIGKILL) in the middle of a stream of units and comes back on the same
// port with its nodes: the agent logs its failures, backs off, carries on with its old identity,
// and no unit goes without an outcome.
TEST(ControlPlaneCrash, AgentSurvivesAKilledAndRestartedControlPlane) {
  TempDir t;
  const std::string plane_state = t / "plane";
  auto first = Devplane::start({"--owner-token", kOwnerToken, "--state-dir", plane_state});
  ASSERT_TRUE(first) << first.error().text();
  const int port = (*first)->port();
  json units = json::array();
  for (int i = 1; i <= 200; ++i) units.push_back(stub_unit("a" + std::to_string(i), 5));
  ASSERT_EQ((*first)->post("/admin/units", units).status, 200);

  AgentProc agent(agent_args((*first)->url(), t.path()), {}, t.path());
  auto done_lines = [&] {
    int n = 0;
    for (const auto& m : log_messages(agent.err())) n += m.find(": done in ") != std::string::npos ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return done_lines() >= 10; }, 60s)) << agent.err();
  ASSERT_EQ(::kill((*first)->pid(), SIGKILL), 0);
  (*first)->stop();
  const int done_before = done_lines();

  // The agent notices: a poll or a result fails, and it keeps running.
  ASSERT_TRUE(eventually(
      [&] {
        auto msgs = log_messages(agent.err());
        return has_prefix(msgs, kPollFailed) || std::any_of(msgs.begin(), msgs.end(), [](const std::string& m) {
                 return m.find(": result rejected: ") != std::string::npos;
               });
      },
      20s))
      << agent.err();
  std::this_thread::sleep_for(1s);

  auto second = Devplane::start({"--listen", "127.0.0.1:" + std::to_string(port), "--owner-token", kOwnerToken,
                                 "--state-dir", plane_state});
  ASSERT_TRUE(second) << second.error().text();
  Devplane& dp = **second;
  json more = json::array();
  for (int i = 1; i <= 5; ++i) more.push_back(stub_unit("b" + std::to_string(i), 5));
  ASSERT_EQ(dp.post("/admin/units", more).status, 200);
  auto all_done = [&] {
    json s = dp.state();
    for (const json& u : s["units"]) {
      if (u["status"] != "done") return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(all_done, 45s)) << agent.err();

  agent.signal(SIGTERM);
  auto r = agent.wait(20s);
  ASSERT_TRUE(r) << "the agent did not stop";
  EXPECT_EQ(r->status, 0) << r->err;
  auto msgs = log_messages(r->err);
  EXPECT_EQ(msgs.back(), "stopped");
  EXPECT_GT(done_lines(), done_before);

  // One enrollment in all: the agent kept its identity, and the restarted plane knew it.
  auto enrollments = lines_of(read_file_or_empty(plane_state + "/enrollments.jsonl"));
  ASSERT_EQ(enrollments.size(), 1u);
  expect_identity_whole(t / "node.json");
  EXPECT_EQ(json::parse(read_file_or_empty(t / "node.json"))["node_id"], json::parse(enrollments[0])["node_id"]);
  EXPECT_FALSE(has_prefix(msgs, "control plane rejected this node's identity")) << r->err;

  // Every unit line is an outcome, the second plane's units each once and done, and every "done"
  // the agent logged is a result either plane recorded.
  expect_units_accounted(dp.state(), msgs);
  std::set<std::string> recorded;
  for (const std::string& line : lines_of(read_file_or_empty(plane_state + "/results.jsonl"))) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line the kill cut short
    recorded.insert(j["unit_id"].get<std::string>() + "#" + std::to_string(j["entry"]["attempt"].get<int64_t>()));
  }
  for (const std::string& m : msgs) {
    if (!m.starts_with("unit ") || m.find(": done in ") == std::string::npos) continue;
    const std::string id = m.substr(5, m.find(':') - 5);
    EXPECT_TRUE(recorded.contains(id + "#1")) << m;
  }
}

}  // namespace
}  // namespace hv::testing
