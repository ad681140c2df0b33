// A unit run through the llama.cpp backend against a completion program that sometimes loses the
// end of its output at exit (a real capture replayed by tests/executor/fakes/replay.sh): a cut
// run is made once more, with a log line, and cut text is never submitted as done.
#include <gtest/gtest.h>

#include "base/quote.h"
#include <re2/re2.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/unit.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "executor/fake_programs.h"
#include "executor/llamacpp.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using executor::testing::capture;
using executor::testing::fake;
using executor::testing::ScopedEnv;
using executor::testing::slurp;
using nlohmann::json;
using testing::LogCapture;
using testing::TempDir;
using testing::TestPlane;

const std::string kDir = "2026-11-llama-completion";

class LlamaCppUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.headless = true;
    cache_.dir = tmp_.path() + "/models";
    ASSERT_FALSE(mkdir_all(cache_.dir, 0755));
    ASSERT_FALSE(write_file(cache_.path("m1"), "GGUF", 0644));
    backend_.bin_path = fake("replay.sh");
  }

  // Runs one unit; the first run of the program replays `first`, the later ones the captures
  // `later` names (colon-separated, the last repeating).
  UnitOutcome run_unit(const std::string& first, const std::string& later) {
    ScopedEnv cap("FAKE_CAPTURE", capture(kDir, first));
    std::string paths;
    std::istringstream names(later);
    for (std::string name; std::getline(names, name, ':');) paths += (paths.empty() ? "" : ":") + capture(kDir, name);
    ScopedEnv cap_again("FAKE_CAPTURE_AGAIN", paths);
    ScopedEnv runs("FAKE_RUNS_FILE", tmp_.path() + "/runs");
    client::Unit u;
    u.job_id = "job-1";
    u.unit_id = "u1";
    u.attempt = 1;
    u.lease_seconds = 60;
    u.model_id = "m1";
    u.inline_payload = json{{"type", "inference"},
                            {"model_id", "m1"},
                            {"prompt", "The capital of France is"},
                            {"params", {{"max_tokens", 16}, {"temperature", 0}}}}
                           .dump();
    UnitEnv env{client_, backend_, cache_, tmp_.path() + "/outputs", opts_};
    return handle_unit(Context(), env, u);
  }
  int runs() const {
    std::string lines = slurp(tmp_.path() + "/runs");
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  }

  TempDir tmp_;
  TestPlane plane_;
  client::Client client_ = plane_.client();
  modelcache::Cache cache_;
  Options opts_;
  executor::LlamaCppExecutor backend_;
  LogCapture log_;
  std::string incomplete_ = "llamacpp: " + fake("replay.sh") + " output incomplete (no timing report)";
};

TEST_F(LlamaCppUnit, CutOnAllRunsFailsAndSubmitsNothing) {
  UnitOutcome out = run_unit("plain-n16-t0-cut", "plain-n16-t0-cut");
  EXPECT_FALSE(out.completed());
  EXPECT_EQ(out.ending, UnitEnding::kFailed);
  EXPECT_EQ(runs(), 3);
  EXPECT_TRUE(plane_.results().empty());
  // One log line, the line breaks of the program's standard error in its excerpt escaped.
  std::string excerpt = executor::tail(trim_space(slurp(capture(kDir, "plain-n16-t0-cut.stderr"))));
  ASSERT_NE(excerpt.find('\n'), std::string::npos);
  std::string want = "unit u1: execution failed: " + incomplete_ + " on all 3 runs (stderr: " + escape_controls(excerpt) + ")";
  EXPECT_EQ(log_.lines(), std::vector<std::string>{want});
}

TEST_F(LlamaCppUnit, CutTwiceThenTheWholeCompletionOnTheThirdRun) {
  UnitOutcome out = run_unit("plain-n16-t0-empty", "plain-n16-t0-cut:plain-n16-t0-whole");
  EXPECT_TRUE(out.completed()) << testing::join(log_.lines());
  EXPECT_EQ(runs(), 3);
  auto results = plane_.results();
  ASSERT_EQ(results.size(), 1u);
  std::string whole(trim_space(slurp(capture(kDir, "plain-n16-t0-whole.stdout"))));
  EXPECT_EQ(results[0]["output_hash"], testing::sha256_hex(whole));
  EXPECT_EQ(results[0]["tokens_in"], 26);
  EXPECT_EQ(results[0]["tokens_out"], 15);

  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u) << testing::join(lines);
  EXPECT_EQ(lines[0], "unit u1: " + incomplete_ + "; ran it again");
  EXPECT_EQ(lines[1], "unit u1: " + incomplete_ + " again; ran it a third time");
  EXPECT_TRUE(RE2::FullMatch(lines[2], R"(unit u1: done in \S+, 15 tokens out)")) << lines[2];
}

}  // namespace
}  // namespace hv::agent
