// The llama.cpp backend against the real llama.cpp programs, when scripts/llama-cpp-build has
// built them (skipped otherwise): at temperature 0 the per-process mode (llama-completion) and the
// resident mode (llama-server) generate the same text for the same model and prompt, and the real
// server keeps serving after a unit that was abandoned mid-generation.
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
#include "executor/llamacpp.h"
#include "support/process_group.h"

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

  std::string completion_ = prefix() + "/bin/llama-completion";
  std::string server_ = prefix() + "/bin/llama-server";
  std::string model_ = prefix() + "/models/tiny.gguf";
};

TEST_F(LlamaReal, BothModesGenerateTheSameTextAtTemperatureZero) {
  const executor::Request req{.prompt = "The capital of France is", .max_tokens = 16, .temperature = 0};
  executor::LlamaCppExecutor per_process;
  per_process.bin_path = completion_;
  // The completion program sometimes loses its output at exit; the backend runs it again once,
  // and a run that lost it twice is tried once more here.
  Result<executor::Response> a = per_process.run(Context(), model_, req);
  if (!a) a = per_process.run(Context(), model_, req);
  ASSERT_TRUE(a) << a.error().text();

  executor::LlamaCppExecutor resident;
  resident.bin_path = completion_;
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

}  // namespace
}  // namespace hv::testing
