// The llama.cpp backend against the real llama.cpp programs, when scripts/llama-cpp-build has
// built them (skipped otherwise): at temperature 0 the per-process mode (llama-completion) and the
// resident mode (llama-server) generate the same text for the same model and prompt; the real
// server keeps serving after a unit that was abandoned mid-generation; and runs of the real
// program that lose their output at exit (tests/executor/fakes/lossy.sh) are made again, their
// text never returned.
//
// The programs and the tiny random-weight model are looked for in $HV_LLAMA_PREFIX, else in
// ~/.cache/hv-agent/llama.cpp (the script's default).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "executor/fake_programs.h"
#include "executor/llamacpp.h"
#include "support/agent_proc.h"
#include "support/process_group.h"
#include "support/scoped_env.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;

std::string prefix() {
  const char* p = std::getenv("HV_LLAMA_PREFIX");
  if (p != nullptr && *p != '\0') return p;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.cache/hv-agent/llama.cpp";
}

// The words of a text, with what is not valid UTF-8 left out: a random-weight model emits bytes
// that are not, which the completion program prints as they are and the server's JSON answer
// replaces by U+FFFD.
std::vector<std::string> words(std::string_view text) {
  std::string clean;
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = decode_utf8(text, i);
    if (c != 0xFFFD) clean.append(text.substr(i, n));
    i += n;
  }
  std::istringstream in(clean);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class LlamaReal : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& f : {completion_, server_, model_}) {
      if (::access(f.c_str(), R_OK) != 0) GTEST_SKIP() << f << " is missing: run scripts/llama-cpp-build";
    }
  }

  // A run of the real program: it sometimes loses its output at exit, and the backend runs it at
  // most three times; a request that lost it on all three is tried once more here.
  Result<executor::Response> whole_run(const executor::LlamaCppExecutor& e, const executor::Request& req) const {
    Result<executor::Response> r = e.run(Context(), model_, req);
    if (!r) r = e.run(Context(), model_, req);
    return r;
  }

  std::string completion_ = prefix() + "/bin/llama-completion";
  std::string server_ = prefix() + "/bin/llama-server";
  std::string model_ = prefix() + "/models/tiny.gguf";
};

TEST_F(LlamaReal, BothModesGenerateTheSameTextAtTemperatureZero) {
  const executor::Request req{.prompt = "The capital of France is", .max_tokens = 16, .temperature = 0};
  executor::LlamaCppExecutor per_process;
  per_process.bin_path = completion_;
  Result<executor::Response> a = whole_run(per_process, req);
  ASSERT_TRUE(a) << a.error().text();

  executor::LlamaCppExecutor resident;
  resident.bin_path = completion_;
  // The server the mode left unset chooses: the one beside the named program.
  ASSERT_EQ(resident.installed_server().value_or("?"), server_);
  resident.resident = std::make_shared<executor::ResidentServer>();
  ASSERT_EQ(resident.find_program().value_or("?"), server_);
  Result<executor::Response> b = resident.run(Context(), model_, req);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(words(a->text), words(b->text)) << "per-process: " << a->text << "\nresident: " << b->text;
  EXPECT_FALSE(words(b->text).empty());
  EXPECT_EQ(b->tokens_out, 16);  // the server counts every generated token
  EXPECT_GT(b->tokens_in, 1);

  // The same prompt again, on the same server: the same text.
  pid_t pid = resident.resident->server_pid();
  Result<executor::Response> c = resident.run(Context(), model_, req);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->text, b->text);
  EXPECT_EQ(resident.resident->server_pid(), pid);
  resident.resident.reset();
  EXPECT_TRUE(all_ended(pid, {pid}));
}

TEST_F(LlamaReal, RealServerServesOnAfterAnAbandonedUnit) {
  executor::LlamaCppExecutor resident;
  resident.bin_path = completion_;
  resident.resident = std::make_shared<executor::ResidentServer>();
  const executor::Request small{.prompt = "The capital of France is", .max_tokens = 16};
  ASSERT_TRUE(resident.run(Context(), model_, small));
  pid_t pid = resident.resident->server_pid();
  {
    auto [ctx, cancel] = with_timeout(Context(), 300ms);
    const executor::Request long_one{.prompt = "Write a long story.", .max_tokens = 100000};
    Result<executor::Response> r = resident.run(ctx, model_, long_one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "llamacpp: " + server_ + " cancelled mid-inference: context deadline exceeded");
  }
  Result<executor::Response> next = resident.run(Context(), model_, small);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(resident.resident->server_pid(), pid);
  resident.resident.reset();
  EXPECT_TRUE(all_ended(pid, {pid}));
}

// A program that loses its output on some runs, as current llama-completion builds do: a lost run
// is made again, up to three in all, and what comes back is the whole run's text or an error,
// never the text of a lost run.
TEST_F(LlamaReal, RunsThatLoseTheirOutputAreMadeAgainAndNeverReturnedCut) {
  const executor::Request req{.prompt = "The capital of France is", .max_tokens = 16, .temperature = 0};
  executor::LlamaCppExecutor direct;
  direct.bin_path = completion_;
  Result<executor::Response> reference = whole_run(direct, req);
  ASSERT_TRUE(reference) << reference.error().text();

  executor::LlamaCppExecutor lossy;
  lossy.bin_path = executor::testing::fake("lossy.sh");
  TempDir dir;
  ScopedEnv program("LOSSY_PROGRAM", completion_);
  ScopedEnv plan("LOSSY_PLAN", dir / "plan");
  ScopedEnv runs("LOSSY_RUNS", dir / "runs");
  const std::string incomplete = "llamacpp: " + lossy.bin_path + " output incomplete (no timing report)";
  {
    SCOPED_TRACE("lost twice, whole on the third run");
    write_text_file(dir / "plan", "lost\nlost\nwhole\n");
    Result<executor::Response> r = lossy.run(Context(), model_, req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, reference->text);
    EXPECT_EQ(r->tokens_out, reference->tokens_out);
    EXPECT_EQ(r->rerun_notes.size(), 2u);
  }
  {
    SCOPED_TRACE("lost on all three runs");
    write_text_file(dir / "plan", "lost\nlost\nlost\nwhole\n");
    Result<executor::Response> r = lossy.run(Context(), model_, req);
    ASSERT_FALSE(r) << r->text;
    EXPECT_EQ(r.error().text().rfind(incomplete + " on all 3 runs (stderr: ", 0), 0u) << r.error().text();
  }
  // At random, half the runs lost: every answer is the whole text.
  write_text_file(dir / "plan", "");
  write_text_file(dir / "runs", "");
  ScopedEnv percent("LOSSY_PERCENT", "50");
  int answered = 0;
  for (int i = 0; i < 12; ++i) {
    Result<executor::Response> r = lossy.run(Context(), model_, req);
    if (!r) {
      EXPECT_EQ(r.error().text().rfind(incomplete + " on all 3 runs", 0), 0u) << r.error().text();
      continue;
    }
    ++answered;
    EXPECT_EQ(r->text, reference->text) << "run " << i;
  }
  EXPECT_GT(answered, 0);
  std::string fates = read_file_or_empty(dir / "runs");
  EXPECT_NE(fates.find("lost"), std::string::npos) << "no run was lost: the test proved nothing";
}

}  // namespace
}  // namespace hv::testing
