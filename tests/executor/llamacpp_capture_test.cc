// The llama.cpp backend against real captures of llama.cpp programs, replayed by a fake program
// (fakes/replay.sh) that writes a capture's standard output and error and exits with its status.
// The fake stands in on PATH under the program's real name, so these runs also show which program
// a blank bin_path starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "executor/fake_programs.h"
#include "executor/llamacpp.h"

namespace hv::executor {
namespace {

using testing::capture;
using testing::capture_argv;
using testing::fake;
using testing::recorded_argv;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;

const char* const kPlain = "The capital of France is";

// The request each capture was taken with, as the agent would build it.
Request request_for(const std::string& name) {
  if (name.find("chat-n32") != std::string::npos) {
    return {.messages = {{"system", "You are a helpful assistant."}, {"user", "What is the capital of France?"}},
            .max_tokens = 32};
  }
  if (name == "long-n256-t0.7") return {.prompt = "Write a short story about a robot.", .temperature = 0.7};
  if (name == "eos-n64-t0.7") return {.prompt = kPlain, .max_tokens = 64, .temperature = 0.7};
  return {.prompt = kPlain, .max_tokens = 16};
}

LlamaCppExecutor executor_for(const std::string& dir, const std::string& name) {
  LlamaCppExecutor e;  // bin_path blank: the program is found on PATH
  if (name == "eos-n64-t0.7") {
    e.extra_args = {"--logit-bias", dir == "b10361-llama-completion" ? "2+12" : "2+10", "--seed", "42"};
  }
  if (name == "unknown-flag") e.extra_args = {"--no-such-flag"};
  if (name == "custom-noargs-n16-t0") e.non_interactive_args = std::vector<std::string>{};
  return e;
}

// The generated text alone: the capture's standard output trimmed, without the end marker the
// classic program prints after an answer ended by the model. A carriage return that the model
// itself generated is dropped by the cleaning as terminal residue (long-n256 of llama-completion
// holds one), so it is not part of the expected text either.
std::string bare_answer(const std::string& stdout_path) {
  std::string s(trim_space(slurp(stdout_path)));
  if (has_suffix(s, " [end of text]")) s.resize(s.size() - std::string_view(" [end of text]").size());
  std::string out;
  for (char c : trim_space(s)) {
    if (c != '\r') out += c;
  }
  return out;
}

std::string excerpt(const std::string& stderr_path) {
  std::string s(trim_space(slurp(stderr_path)));
  return s.size() <= 400 ? s : "…" + s.substr(s.size() - 400);
}

class Replay : public ::testing::Test {
 public:
  // Runs one capture with the fake installed on PATH as each of `programs`.
  hv::Result<Response> replay(const std::string& dir, const std::string& name, std::vector<std::string> programs) {
    for (const std::string& p : programs) {
      if (::access(bin.file(p).c_str(), F_OK) != 0) {
        EXPECT_EQ(::symlink(fake("replay.sh").c_str(), bin.file(p).c_str()), 0);
      }
    }
    ScopedEnv path("PATH", bin.path());
    ScopedEnv cap("FAKE_CAPTURE", capture(dir, name));
    ScopedEnv rec("FAKE_ARGV_FILE", argv_file);
    ScopedEnv copy("FAKE_PROMPT_COPY", prompt_copy);
    return executor_for(dir, name).run(Context::background(), model, request_for(name));
  }

  // The recorded argv equals the capture's, but for the program's directory, the model path and
  // the prompt, which the agent hands over in a file (-f) where the capture has it inline (-p).
  void expect_capture_argv(const std::string& dir, const std::string& name, const std::string& program) {
    std::vector<std::string> got = recorded_argv(argv_file);
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      if (got[i] != "-f") continue;
      got[i] = "-p";
      got[i + 1] = slurp(prompt_copy);
    }
    std::vector<std::string> want = capture_argv(capture(dir, name + ".cmd"));
    ASSERT_GE(want.size(), 3u);
    ASSERT_EQ(got.size(), want.size()) << name;
    EXPECT_EQ(got[0], bin.file(program));
    EXPECT_TRUE(has_suffix(want[0], "/" + program)) << want[0];
    EXPECT_EQ(got[2], model);
    for (size_t i = 1; i < got.size(); ++i) {
      if (i == 2) continue;
      EXPECT_EQ(got[i], want[i]) << name << " argument " << i;
    }
  }

  // How often the fake ran since the runs file was last removed (FAKE_RUNS_FILE set to it).
  int runs() const {
    std::string lines = slurp(runs_file);
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  }

  ScratchDir bin, scratch;
  std::string model = scratch.model();
  std::string argv_file = scratch.file("argv");
  std::string prompt_copy = scratch.file("prompt");
  std::string runs_file = scratch.file("runs");
};

struct Counts {
  int64_t prompt, generated;
};

// The counts in each capture's timing lines ("prompt eval time = … / N tokens",
// "eval time = … / N runs"). The classic program reports one run fewer than -n: the first token
// comes out of the prompt evaluation.
const std::map<std::string, Counts> kB7347 = {
    {"plain-n16-t0", {6, 15}}, {"chat-n32-t0", {25, 31}},     {"long-n256-t0.7", {9, 255}},
    {"eos-n64-t0.7", {6, 10}}, {"tty-plain-n16-t0", {6, 15}}, {"tty-chat-n32-t0", {25, 31}},
};
const std::map<std::string, Counts> kCompletion = {
    {"plain-n16-t0", {6, 15}}, {"chat-n32-t0", {25, 31}},     {"long-n256-t0.7", {9, 255}},
    {"eos-n64-t0.7", {6, 8}},  {"tty-plain-n16-t0", {6, 15}}, {"tty-chat-n32-t0", {25, 31}},
};

void check_classic_success(Replay& t, const std::string& dir, const std::map<std::string, Counts>& cases,
                           const std::vector<std::string>& on_path, const std::string& program) {
  for (const auto& [name, counts] : cases) {
    SCOPED_TRACE(dir + "/" + name);
    auto resp = t.replay(dir, name, on_path);
    ASSERT_TRUE(resp) << resp.error().text();
    // A terminal run prints the same answer as the plain one, wrapped in control sequences.
    std::string plain = has_prefix(name, "tty-") ? name.substr(4) : name;
    EXPECT_EQ(resp->text, bare_answer(capture(dir, plain + ".stdout")));
    EXPECT_FALSE(resp->text.empty());
    EXPECT_EQ(resp->tokens_in, counts.prompt);
    EXPECT_EQ(resp->tokens_out, counts.generated);
    t.expect_capture_argv(dir, name, program);
  }
}

void check_classic_failures(Replay& t, const std::string& dir, const std::vector<std::string>& on_path,
                            const std::string& program, const std::string& model_error_end) {
  for (std::string name : {"missing-model", "unknown-flag"}) {
    SCOPED_TRACE(dir + "/" + name);
    auto resp = t.replay(dir, name, on_path);
    ASSERT_FALSE(resp);
    std::string ex = excerpt(capture(dir, name + ".stderr"));
    EXPECT_EQ(resp.error().text(), "llamacpp: " + program + " failed: exit status 1 (stderr: " + ex + ")");
    const ExitStatus* st = as<ExitStatus>(resp.error());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, 1);
    if (name == std::string("missing-model")) {
      EXPECT_TRUE(has_prefix(ex, "…"));  // over 400 bytes of loader messages
      EXPECT_TRUE(has_suffix(ex, model_error_end)) << ex;
    } else {
      EXPECT_EQ(ex, "error: invalid argument: --no-such-flag");
    }
    t.expect_capture_argv(dir, name, program);
  }
}

TEST_F(Replay, ClassicLlamaCliB7347) {
  check_classic_success(*this, "b7347", kB7347, {"llama-cli"}, "llama-cli");
  check_classic_failures(*this, "b7347", {"llama-cli"}, "llama-cli", "main: error: unable to load model");
}

TEST_F(Replay, LlamaCompletionIsPreferredAndCleansToTheAnswer) {
  // Both names on PATH: the completion program is chosen.
  check_classic_success(*this, "b10361-llama-completion", kCompletion, {"llama-cli", "llama-completion"},
                        "llama-completion");
  check_classic_failures(*this, "b10361-llama-completion", {"llama-cli", "llama-completion"}, "llama-completion",
                         "E llama_completion: error: unable to create context");
}

TEST_F(Replay, ClassicWithoutNonInteractiveArgsGivesItsTranscript) {
  // Without the three flags (the agent always passes them) the classic program falls into
  // conversation mode: it echoes the chat-templated prompt, answers, and ends with a
  // "> EOF by user" prompt line. It shows no chat banner, so its "> " line is text like any
  // other: what comes back is the transcript up to the first end marker.
  auto resp = replay("b7347", "custom-noargs-n16-t0", {"llama-cli"});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->text, "<|im_start|>user\nThe capital of France is");
  expect_capture_argv("b7347", "custom-noargs-n16-t0", "llama-cli");
}

// The new chat llama-cli (b7348 on) echoes the prompt after "> ", has no timing report and
// prints a help block, a speed summary and "Exiting...".
TEST_F(Replay, NewChatLlamaCliB10361) {
  const std::string plain_answer = R"(cole cabe试!} wornも\\previewANCEizi MurEncodingomed Var Sultanircraft)";
  // Known leak, kept as is: only the first line of a multi-line prompt's echo starts with "> ",
  // so the rest of a chat prompt stays in front of the answer, and the prompt strip cannot match
  // a text that starts in the middle of the prompt.
  const std::string chat_answer =
      "user: What is the capital of France?\n\nassistant:\n"
      "Lo República Goth permit Ben distinguVoruries}: Gent tired>)dom bitmap Finland ge "
      "Majestycommands Prom readyhtaccess śParam tec relayiteCREdestination dok brick Militär workers";
  // The program's own error, printed on standard output with exit status 0, stays in the text.
  const std::string long_answer =
      "Cu \"* did chunkbutlinksgetTextrolPG hairinterno die wereonCreate помощ coleчного nation zus "
      "major zw foundille wij scenesError: The model produced output that does not match the expected "
      "peg-native format";
  const std::map<std::string, std::string> answers = {
      {"plain-n16-t0", plain_answer},   {"tty-plain-n16-t0", plain_answer}, {"chat-n32-t0", chat_answer},
      {"tty-chat-n32-t0", chat_answer}, {"long-n256-t0.7", long_answer},
  };
  // It never prints a timing report: each capture runs once, and the answer stands as it is.
  ScopedEnv runs_env("FAKE_RUNS_FILE", runs_file);
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    ::unlink(runs_file.c_str());
    auto resp = replay("b10361", name, {"llama-cli"});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(runs(), 1);
    EXPECT_TRUE(resp->rerun_notes.empty());
    EXPECT_EQ(resp->text, answer);
    // No timing report: both counts are estimates.
    EXPECT_EQ(resp->tokens_in, estimate_tokens(request_for(name).flatten()));
    EXPECT_EQ(resp->tokens_out, estimate_tokens(answer));
    expect_capture_argv("b10361", name, "llama-cli");
  }

  // An answer ended at once by the model leaves nothing between the echo and the summary.
  ::unlink(runs_file.c_str());
  auto eos = replay("b10361", "eos-n64-t0.7", {"llama-cli"});
  ASSERT_FALSE(eos);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(eos.error().text(), "llamacpp: llama-cli produced no output (stderr: )");
  expect_capture_argv("b10361", "eos-n64-t0.7", "llama-cli");

  check_classic_failures(*this, "b10361", {"llama-cli"}, "llama-cli", "llama_server exited with code 1");
}

// A llama-completion whose asynchronous logger is not always flushed at exit: the run exits 0
// having printed the completion cut short, or nothing, and no timing report. Such a run is made
// again, up to three runs in all, and the text of a cut run never comes back as a completion.
TEST_F(Replay, RunWithoutItsTimingReportIsMadeAgainUpToThreeTimes) {
  const std::string dir = "2026-11-llama-completion";
  const std::string whole = bare_answer(capture(dir, "plain-n16-t0-whole.stdout"));
  const std::string cut = capture(dir, "plain-n16-t0-cut");
  const std::string empty = capture(dir, "plain-n16-t0-empty");
  const std::string incomplete = "llamacpp: llama-completion output incomplete (no timing report)";
  const std::string again = incomplete + "; ran it again";
  const std::string third = incomplete + " again; ran it a third time";
  struct Case {
    std::string first;  // the capture the first run replays, in dir
    std::string later;  // the captures later runs replay, colon-separated, the last repeating
    int runs;
    std::string error;  // empty: the whole completion comes back
  } cases[] = {
      {"plain-n16-t0-whole", cut, 1, ""},
      {"plain-n16-t0-empty", capture(dir, "plain-n16-t0-whole"), 2, ""},
      {"plain-n16-t0-cut", capture(dir, "plain-n16-t0-whole"), 2, ""},
      {"plain-n16-t0-cut", empty + ":" + capture(dir, "plain-n16-t0-whole"), 3, ""},
      {"plain-n16-t0-cut", cut, 3,
       incomplete + " on all 3 runs (stderr: " + excerpt(capture(dir, "plain-n16-t0-cut.stderr")) + ")"},
      {"plain-n16-t0-empty", cut + ":" + empty, 3,
       incomplete + " on all 3 runs (stderr: " + excerpt(capture(dir, "plain-n16-t0-empty.stderr")) + ")"},
      // A later run that fails in another way says what came before it.
      {"plain-n16-t0-cut", capture("b10361-llama-completion", "missing-model"), 2,
       again + ": llamacpp: llama-completion failed: exit status 1 (stderr: " +
           excerpt(capture("b10361-llama-completion", "missing-model.stderr")) + ")"},
      {"plain-n16-t0-cut", empty + ":" + capture("b10361-llama-completion", "missing-model"), 3,
       third + ": llamacpp: llama-completion failed: exit status 1 (stderr: " +
           excerpt(capture("b10361-llama-completion", "missing-model.stderr")) + ")"},
  };
  ScopedEnv runs_env("FAKE_RUNS_FILE", runs_file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + ", then " + c.later);
    ::unlink(runs_file.c_str());
    ScopedEnv later("FAKE_CAPTURE_AGAIN", c.later);
    auto resp = replay(dir, c.first, {"llama-cli", "llama-completion"});
    EXPECT_EQ(runs(), c.runs);
    expect_capture_argv(dir, c.first, "llama-completion");
    if (!c.error.empty()) {
      ASSERT_FALSE(resp) << resp->text;
      EXPECT_EQ(resp.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->text, whole);
    EXPECT_EQ(resp->tokens_in, 26);  // the whole run's report
    EXPECT_EQ(resp->tokens_out, 15);
    std::vector<std::string> notes = {again, third};
    notes.resize(static_cast<size_t>(c.runs - 1));
    EXPECT_EQ(resp->rerun_notes, notes);
  }
}

}  // namespace
}  // namespace hv::executor
