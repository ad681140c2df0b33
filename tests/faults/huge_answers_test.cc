// The real agent against poll answers just under the client's 8 MiB read limit made of millions of
// tiny JSON values: in a member of the poll answer the agent does not know, and inside the unit's
// payload where the rules accept it. Each is handled as the rules say (the unit runs and its result
// is taken), the unit after them completes, and the agent's peak resident memory stays far below
// what a tree of every value would take.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "faults/fault_fixture.h"
#include "support/agent_proc.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The bound on the agent's peak resident memory. AddressSanitizer keeps freed blocks in its
// quarantine (256 MiB by default) and adds shadow memory and red zones, so there the peak counts
// much of what was freed as well: the bound is wider, and still far below the 1.2 GiB a tree of
// every value took without the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPeakBound = 320u << 20;
#else
constexpr size_t kPeakBound = 64u << 20;
#endif

// Room left in the 8 MiB answer for the members devplane writes around the payload.
constexpr size_t kPayloadBytes = (8u << 20) - 4096;

// head, then "0," as often as fits in kPayloadBytes with tail, the last comma dropped.
std::string zeros(const std::string& head, const std::string& tail) {
  std::string out = head;
  out.reserve(kPayloadBytes);
  while (out.size() + 2 + tail.size() <= kPayloadBytes) out += "0,";
  out.pop_back();
  return out + tail;
}

json raw_unit(const std::string& id, const std::string& raw) {
  return json{{"unit_id", id}, {"job_id", "job-huge"}, {"model_id", "org/any"}, {"lease_seconds", 60},
              {"inline_payload_raw", raw}};
}

// The agent's peak resident set (VmHWM) in bytes, or 0.
size_t peak_rss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(HugeAnswers, MillionsOfTinyValuesCostLittleAndTheWorkGoesOn) {
  TempDir t;
  const std::string payload = R"({"type":"inference","model_id":"org/any","prompt":"count to three")";
  // devplane splices inline_payload_raw into the poll answer as it is, so a payload followed by
  // another member puts that member in the poll answer itself: "x" is one the agent ignores.
  json units = json::array({
      raw_unit("u-wide-answer", zeros(payload + R"(},"x":[)", "]")),
      raw_unit("u-wide-params", zeros(payload + R"(,"params":{"max_tokens":16,"stop":[)", "]}}")),
      stub_unit("u-last", 60),
  });
  // Queued from a file at start rather than posted: 16 MiB through devplane's admin API can take
  // longer than a request's time-out on a loaded machine with a sanitizer build.
  const std::string units_file = t.path() + "/units.json";
  std::ofstream(units_file) << units.dump();
  auto started = Devplane::start({"--owner-token", kOwnerToken, "--units", units_file}, 180s);
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;

  AgentProc agent(agent_args(dp.url(), t.path()), {}, t.path());
  ASSERT_TRUE(agent.wait_for_err("unit u-last: ", 180s)) << agent.err();
  const size_t peak = peak_rss(agent.pid());
  agent.signal(SIGTERM);
  auto r = agent.wait(30s);
  ASSERT_TRUE(r) << "the agent did not end:\n" << agent.err();

  std::vector<std::string> msgs = log_messages(r->err);
  for (const std::string id : {"u-wide-answer", "u-wide-params", "u-last"}) {
    int done = 0;
    for (const std::string& m : msgs) done += unit_outcome(m, id) == agent::UnitEnding::kDone ? 1 : 0;
    EXPECT_EQ(done, 1) << id << "\n" << r->err;
  }
  json state = dp.state();
  ASSERT_EQ(state["units"].size(), 3u);
  for (const json& u : state["units"]) EXPECT_EQ(u["status"], "done") << u["unit_id"];
  // A tree of every value took 1.2 GiB here.
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kPeakBound) << "VmHWM " << (peak >> 20) << " MiB";
}

}  // namespace
}  // namespace hv::testing
