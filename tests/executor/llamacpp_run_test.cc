// Runs of the llama.cpp backend against fake programs: the command line, the checks made before
// anything starts, and children that print too much, hang, fail or leave descendants behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "executor/fake_programs.h"
#include "executor/llamacpp.h"
#include "support/process_group.h"

namespace hv::executor {
namespace {

using namespace std::chrono_literals;
using hv::testing::all_ended;
using testing::fake;
using testing::recorded_argv;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;

// Runs the executor for real, with shell scripts in place of llama.cpp, and checks what reached
// the script and what came back. Environment variables steer the scripts and name the files they
// write, so a test sets them before the run and reads the files after it. The fixture gives each
// test its own scratch directory, model file and argv record. That record serves twice: its
// content shows the command line, and its absence shows that no program was started. Later tests
// use pid files in the same way to look for processes that outlive a run.
class LlamaCppRun : public ::testing::Test {
 protected:
  LlamaCppExecutor with_bin(const std::string& bin) {
    LlamaCppExecutor e;
    e.bin_path = bin;
    return e;
  }
  // The record stays once a program has run, so a test that has already started one must delete it
  // before it relies on this.
  bool started() const { return ::access(argv_file_.c_str(), F_OK) == 0; }

  // Must stay the first member: the paths below are built from it in their initializers, and
  // members are destroyed in reverse order, so the directory outlasts the variables that point
  // into it.
  ScratchDir scratch_;
  std::string model_ = scratch_.model();
  std::string argv_file_ = scratch_.file("argv");
  ScopedEnv rec_{"FAKE_ARGV_FILE", argv_file_};
  ScopedEnv cap_{"FAKE_CAPTURE", std::nullopt};
};

// The prompt file the last run was given (-f): its path in the recorded argv, "" without one.
std::string prompt_path(const std::vector<std::string>& argv) {
  // Comparing i + 1 with the size keeps an empty argv out of the loop, where size() - 1 would wrap
  // round, and skips a "-f" that has no value after it.
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-f") return argv[i + 1];
  }
  return "";
}

TEST_F(LlamaCppRun, CommandLine) {
  // The prompt file is gone by the time run returns, so the fake copies its text and modes while
  // it still exists.
  ScopedEnv copy("FAKE_PROMPT_COPY", scratch_.file("prompt"));
  LlamaCppExecutor e = with_bin(fake("replay.sh"));
  EXPECT_EQ(e.name(), "llama.cpp");
  e.extra_args = {"--seed", "42"};
  auto resp = e.run(Context::background(), model_, Request{.prompt = " hello ", .temperature = 0.7});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->text, "fake answer");
  EXPECT_EQ(resp->tokens_in, 3);  // from the fake's timing report
  EXPECT_EQ(resp->tokens_out, 5);
  std::vector<std::string> argv = recorded_argv(argv_file_);
  std::string file = prompt_path(argv);
  // The prompt file's path differs from run to run, so it is taken from the record; everything
  // else is fixed, including the order, with extra_args last. The request sets no max_tokens,
  // which gives 256.
  std::vector<std::string> want = {
      fake("replay.sh"),     "-m",     model_, "-f", file, "-n", "256", "--temp", "0.7", "-st", "-no-cnv",
      "--no-display-prompt", "--seed", "42"};
  EXPECT_EQ(argv, want);
  // The prompt, trimmed, in a file only the agent's user may read, gone after the run.
  EXPECT_EQ(slurp(scratch_.file("prompt")), "hello");
  // 600 is the prompt file's mode and 700 that of the directory holding it; both must be gone
  // after the run.
  EXPECT_EQ(slurp(scratch_.file("prompt.modes")), "600\n700\n");
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << file;
  EXPECT_NE(::access(file.substr(0, file.rfind('/')).c_str(), F_OK), 0) << file;

  // A list that is set but empty differs from one left unset: it removes -st, -no-cnv and
  // --no-display-prompt, while extra_args still follow.
  e.non_interactive_args = std::vector<std::string>{};
  ASSERT_TRUE(e.run(Context::background(), model_, Request{.prompt = "hello", .max_tokens = 7}));
  argv = recorded_argv(argv_file_);
  want = {fake("replay.sh"), "-m", model_, "-f", prompt_path(argv), "-n", "7", "--temp", "0", "--seed", "42"};
  EXPECT_EQ(argv, want);
}

// A prompt far beyond what one argument may hold reaches the program whole, byte for byte; one
// with a NUL is refused before anything starts.
TEST_F(LlamaCppRun, PromptsTheCommandLineCouldNotCarry) {
  ScopedEnv copy("FAKE_PROMPT_COPY", scratch_.file("prompt"));
  std::string big;
  // Linux limits a single argument to 128 KiB, well below these 200000 bytes. The running number
  // makes each word different, so a lost or repeated block would show in the comparison.
  for (int i = 0; big.size() < 200000; ++i) big += "word " + std::to_string(i) + (i % 17 == 0 ? "\n" : " ");
  // The prompt is trimmed before it is written, so it has to end in a visible character for the
  // copy to equal it.
  big += "end";
  auto resp = with_bin(fake("replay.sh")).run(Context::background(), model_, Request{.prompt = big});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(slurp(scratch_.file("prompt")), big);

  ::unlink(argv_file_.c_str());
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "a".
  resp = with_bin(fake("replay.sh")).run(Context::background(), model_, Request{.prompt = std::string("a\0b", 3)});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "llamacpp: the prompt holds a NUL byte, which llama.cpp cannot read as text");
  EXPECT_FALSE(started());
}

TEST_F(LlamaCppRun, TemperatureText) {
  // Negative values become 0, small ones are written without an exponent, and the digits are the
  // fewest that read back as the same double, hence the long form of 0.1 + 0.2.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.7, "0.7"},
      {-1, "0"},
      {1, "1"},
      {0, "0"},
      {1.25, "1.25"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [temp, want] : cases) {
    ASSERT_TRUE(
        with_bin(fake("replay.sh")).run(Context::background(), model_, Request{.prompt = "p", .temperature = temp}));
    std::vector<std::string> argv = recorded_argv(argv_file_);
    // Guards the fixed positions below: program, -m, model, -f, file, -n and count fill 0 to 6,
    // which puts --temp at 7 and its value at 8.
    ASSERT_GE(argv.size(), 9u);
    EXPECT_EQ(argv[7], "--temp");
    EXPECT_EQ(argv[8], want) << temp;
  }
}

TEST_F(LlamaCppRun, NothingStartsWithoutModelOrPrompt) {
  LlamaCppExecutor e = with_bin(fake("replay.sh"));
  auto blank = e.run(Context::background(), " \t", Request{.prompt = "p"});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().same(err_no_model_path()));

  std::string missing = scratch_.file("missing.gguf");
  auto gone = e.run(Context::background(), missing, Request{.prompt = "p"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "llamacpp: model " + missing + ": stat " + missing + ": no such file or directory");
  EXPECT_TRUE(is(gone.error(), err_not_exist()));

  // The status follows links: a link to a missing file is missing.
  std::string dangling = scratch_.file("dangling.gguf");
  ASSERT_EQ(::symlink(missing.c_str(), dangling.c_str()), 0);
  auto link = e.run(Context::background(), dangling, Request{.prompt = "p"});
  ASSERT_FALSE(link);
  EXPECT_TRUE(is(link.error(), err_not_exist()));

  // Blank text counts as none, and both the prompt and the messages have to be blank for this
  // error.
  auto empty = e.run(Context::background(), model_, Request{.prompt = " ", .messages = {{"user", "\n"}}});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().same(err_empty_request()));

  // Cancelled before the run begins, so the error lacks the "cancelled mid-inference" that a
  // stopped program gets.
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  auto ended = e.run(ctx, model_, Request{.prompt = "p"});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "llamacpp: context canceled");
  EXPECT_TRUE(is(ended.error(), err_canceled()));

  // Covers all five refused runs above, as each would have used the same record.
  EXPECT_FALSE(started());
}

TEST_F(LlamaCppRun, ProgramNotFound) {
  auto abs = with_bin("/nonexistent/llama-cli").run(Context::background(), model_, Request{.prompt = "p"});
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().text(),
            "llamacpp: /nonexistent/llama-cli failed: fork/exec /nonexistent/llama-cli: no such file or directory "
            "(stderr: )");

  ScratchDir empty;
  // PATH names an empty directory, so a llama-cli installed on the machine cannot be found
  // instead.
  ScopedEnv path("PATH", empty.path());
  auto bare = with_bin("").run(Context::background(), model_, Request{.prompt = "p"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(),
            "llamacpp: llama-cli failed: exec: \"llama-cli\": executable file not found in $PATH (stderr: )");
  EXPECT_TRUE(is(bare.error(), err_not_found()));
}

TEST_F(LlamaCppRun, BlankBinPathPrefersLlamaCompletion) {
  ScratchDir bin;
  ScopedEnv path("PATH", bin.path());
  // One executor serves the whole test: program() looks at PATH again on each call, so its answer
  // follows the links made and removed below.
  LlamaCppExecutor e = with_bin("  ");
  EXPECT_EQ(e.program(), "llama-cli");  // nothing on PATH: the classic name

  ASSERT_EQ(::symlink(fake("replay.sh").c_str(), bin.file("llama-cli").c_str()), 0);
  EXPECT_EQ(e.program(), "llama-cli");
  ASSERT_TRUE(e.run(Context::background(), model_, Request{.prompt = "p"}));
  EXPECT_EQ(recorded_argv(argv_file_).at(0), bin.file("llama-cli"));

  // A llama-completion that cannot be executed does not count.
  std::string completion = bin.file("llama-completion");
  // write_file returns an error value, so false means it succeeded.
  ASSERT_FALSE(hv::write_file(completion, "#!/bin/sh\n", 0644));
  ASSERT_EQ(::chmod(completion.c_str(), 0644), 0);
  EXPECT_EQ(e.program(), "llama-cli");

  // symlink fails when the name already exists, so the plain file has to go first.
  ASSERT_EQ(::unlink(completion.c_str()), 0);
  ASSERT_EQ(::symlink(fake("replay.sh").c_str(), completion.c_str()), 0);
  EXPECT_EQ(e.program(), "llama-completion");
  ASSERT_TRUE(e.run(Context::background(), model_, Request{.prompt = "p"}));
  EXPECT_EQ(recorded_argv(argv_file_).at(0), completion);

  // A bin_path that is set is used as it is, untrimmed.
  EXPECT_EQ(with_bin("my-llama").program(), "my-llama");
  EXPECT_EQ(with_bin(" /opt/llama-cli ").program(), " /opt/llama-cli ");
}

TEST_F(LlamaCppRun, OutputCap) {
  const int64_t limit = 8 << 20;
  {
    // One MiB over the limit. The excess is dropped while the program runs to its end, so the run
    // succeeds with a marked answer.
    ScopedEnv bytes("FAKE_BYTES", std::to_string(9 << 20));
    auto resp = with_bin(fake("flood.sh")).run(Context::background(), model_, Request{.prompt = "p"});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->text.size(), static_cast<size_t>(limit) + std::string_view("\n…[truncated]").size());
    EXPECT_EQ(resp->text, std::string(limit, 'a') + "\n…[truncated]");
  }
  {
    ScopedEnv bytes("FAKE_BYTES", std::to_string(limit));
    auto resp = with_bin(fake("flood.sh")).run(Context::background(), model_, Request{.prompt = "p"});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->text, std::string(limit, 'a'));
    // One token for every four bytes of answer: 8388608 / 4 = 2097152.
    EXPECT_EQ(resp->tokens_out, limit / 4);
  }
  {
    LlamaCppExecutor e = with_bin(fake("flood.sh"));
    e.max_output_bytes = 1000;
    ScopedEnv bytes("FAKE_BYTES", "1001");
    auto resp = e.run(Context::background(), model_, Request{.prompt = "p"});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->text, std::string(1000, 'a') + "\n…[truncated]");
  }
}

TEST_F(LlamaCppRun, StderrCapShowsInTheExcerpt) {
  ScopedEnv bytes("FAKE_BYTES", "100000");
  ScopedEnv to_err("FAKE_STDERR", "1");
  ScopedEnv status("FAKE_STATUS", "3");
  auto resp = with_bin(fake("flood.sh")).run(Context::background(), model_, Request{.prompt = "p"});
  ASSERT_FALSE(resp);
  std::string marker = "\n…[truncated]";
  // The marker is part of the captured stderr, so it uses up some of the 400 bytes: it takes 15
  // and leaves 385 for the text. The ellipsis in front of the excerpt is added on top.
  std::string kept = std::string(400 - marker.size(), 'a') + marker;
  EXPECT_EQ(resp.error().text(), "llamacpp: " + fake("flood.sh") + " failed: exit status 3 (stderr: …" + kept + ")");
}

TEST_F(LlamaCppRun, FailureExcerptIsTheLastFourHundredBytes) {
  auto resp = with_bin(fake("fail.sh")).run(Context::background(), model_, Request{.prompt = "p"});
  ASSERT_FALSE(resp);
  std::string last400;
  for (int i = 0; i < 40; ++i) last400 += "0123456789";
  EXPECT_EQ(resp.error().text(), "llamacpp: " + fake("fail.sh") + " failed: exit status 1 (stderr: …" + last400 + ")");
  // The exit status can also be taken from the error as a typed value, without parsing the
  // message.
  const ExitStatus* st = as<ExitStatus>(resp.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 1);
}

TEST_F(LlamaCppRun, CancelKillsAHangingChild) {
  auto [ctx, cancel] = with_timeout(Context::background(), 300ms);
  auto start = Clock::now();
  auto resp = with_bin(fake("hang.sh")).run(ctx, model_, Request{.prompt = "p"});
  ASSERT_FALSE(resp);
  // Far above the 300ms deadline to allow for a busy machine, yet low enough to show that the
  // deadline ended the run.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(resp.error().text(),
            "llamacpp: " + fake("hang.sh") + " cancelled mid-inference: context deadline exceeded");
  EXPECT_TRUE(is(resp.error(), err_deadline_exceeded()));
}

// The processes the program leaves behind, read from $FAKE_PIDS_FILE: its own pid (its process
// group's) and its background child's.
struct Left {
  pid_t group = 0;
  pid_t child = 0;
};
// If the file is missing or empty both pids stay 0, which the callers' check for a child above 1
// catches before the pids are used.
Left left_by(const std::string& pids_file) {
  Left l;
  std::istringstream(testing::slurp(pids_file)) >> l.group >> l.child;
  return l;
}

// A wrapper script that runs the real program without `exec` and is stopped mid-inference: the
// program goes with it.
TEST_F(LlamaCppRun, CancelEndsTheProgramUnderAWrapper) {
  std::string pids_file = scratch_.file("pids");
  ScopedEnv pids("FAKE_PIDS_FILE", pids_file);
  auto [ctx, cancel] = with_cancel(Context::background());
  // run blocks this thread, so another one cancels it, and only once the pid file shows that the
  // wrapper has got going. After 20s it cancels anyway, so a wrapper that never writes the file
  // fails the test instead of hanging it.
  std::thread stopper([&] {
    for (auto until = Clock::now() + 20s; ::access(pids_file.c_str(), F_OK) != 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto resp = with_bin(fake("wrapper.sh")).run(ctx, model_, Request{.prompt = "p"});
  // Has to come before the first ASSERT: a failed one returns from the test, and destroying a
  // thread that is still joinable terminates the whole process.
  stopper.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "llamacpp: " + fake("wrapper.sh") + " cancelled mid-inference: context canceled");
  Left l = left_by(pids_file);
  ASSERT_GT(l.child, 1);
  EXPECT_TRUE(all_ended(l.group, {l.child})) << "the program outlived the cancelled run";
}

// A program that exits leaving a background process behind: the answer counts, the process ends
// with the run and, with it, its hold on the output streams.
TEST_F(LlamaCppRun, LeftoverProcessesEndWithTheRun) {
  ScopedEnv pids("FAKE_PIDS_FILE", scratch_.file("pids"));
  // Nothing cancels this run: the program's own exit has to be enough to end its background child.
  auto resp = with_bin(fake("orphan.sh")).run(Context::background(), model_, Request{.prompt = "p"});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->text, "answer before exit");
  Left l = left_by(scratch_.file("pids"));
  ASSERT_GT(l.child, 1);
  EXPECT_TRUE(all_ended(l.group, {l.child})) << "the background process outlived the run";
}

}  // namespace
}  // namespace hv::executor
