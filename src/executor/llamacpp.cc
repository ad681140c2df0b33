#include "executor/llamacpp.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace hv::executor {
namespace {

constexpr int64_t kDefaultOutputLimit = 8 << 20;
constexpr int64_t kStderrLimit = 64 << 10;
constexpr size_t kTailBytes = 400;
constexpr size_t kMaxTimingLine = 1 << 20;
constexpr std::string_view kTruncatedMarker = "\n…[truncated]";
// How many times a program that keeps losing its output is run for one request. Current
// llama-completion builds lose it in about one run in four, independently: three runs leave
// about one request in sixty failed where two left one in sixteen.
constexpr size_t kMaxRuns = 3;
static_assert(kMaxRuns == 3, "the rerun lines name the second and the third run");

// The program's output is bytes, not necessarily valid UTF-8 (a token can end inside a
// character), so the patterns run over bytes: "." then matches any byte but a newline, and a
// stray byte cannot stop a line from matching. Every pattern is ASCII, so for valid UTF-8 the
// matches are the same as in UTF-8 mode.
RE2::Options byte_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& timing_re() {
  static const RE2 kRe(R"(/\s*(\d+)\s+(?:tokens|runs))", byte_options());
  return kRe;
}
const RE2& prompt_line_re() {
  static const RE2 kRe(R"((?m)^> .*$)", byte_options());
  return kRe;
}
const RE2& stats_line_re() {
  static const RE2 kRe(R"((?m)^\[ Prompt:.*t/s.*\]\s*$)", byte_options());
  return kRe;
}
const RE2& ansi_re() {
  static const RE2 kRe(R"(\x1b\[[0-9;?]*[A-Za-z]|[\x08\r])", byte_options());
  return kRe;
}

// The text with every invalid UTF-8 sequence removed.
std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decode_utf8(s, i);
    if (!(c == 0xFFFD && n == 1)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view cut_before(std::string_view s, std::string_view marker) {
  size_t at = s.find(marker);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

// What one run of the program printed, each stream through its cap.
struct Capture {
  std::string out;
  std::string err;
  bool err_capped = false;  // standard error went past its cap: its end is missing
};

// Runs the program once; a run that cannot start, fails or is cancelled is an error.
hv::Result<Capture> capture_run(const Context& ctx, const std::vector<std::string>& argv, int64_t out_limit) {
  CappedBuffer out{.limit = out_limit};
  CappedBuffer err{.limit = kStderrLimit};
  Command cmd;
  cmd.argv = argv;
  cmd.out = Output::to([&out](std::string_view chunk) { out.write(chunk); });
  cmd.err = Output::to([&err](std::string_view chunk) { err.write(chunk); });
  cmd.stream_wait = std::chrono::seconds(1);
  RunResult res = hv::run(ctx, cmd);
  const std::string& prog = argv.front();
  if (res.err) {
    if (ctx.done()) return fail(errorf("llamacpp: %s cancelled mid-inference: %w", prog, ctx.err()));
    return fail(errorf("llamacpp: %s failed: %w (stderr: %s)", prog, res.err, tail(trim_space(err.string()))));
  }
  return Capture{out.string(), err.string(), err.truncated};
}

// The prompt handed to the program in a file (-f) rather than as an argument: one argument is
// capped at 128 KiB by the kernel, and every local user can read a command line in
// /proc/PID/cmdline. The file has mode 0600 in a new directory of mode 0700 (in XDG_RUNTIME_DIR,
// the user's own, else TMPDIR, else /tmp); both are removed when the object goes.
class PromptFile {
 public:
  static Result<std::unique_ptr<PromptFile>> write(std::string_view prompt) {
    Error last = Error::make("no directory for the prompt file");
    for (const std::string& base : scratch_bases()) {
      std::string dir = path_join(base, "hv-prompt-XXXXXX");
      if (::mkdtemp(dir.data()) == nullptr) {
        last = os_error("mkdtemp", dir, errno);
        continue;
      }
      auto made = std::unique_ptr<PromptFile>(new PromptFile(dir));
      Result<File> f = open_file(made->path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (!f) return fail(f.error());
      if (Error err = f->write_all(prompt)) return fail(err);
      if (Error err = f->close()) return fail(err);
      return made;
    }
    return fail(last);
  }
  ~PromptFile() {
    // Nothing to report to: a file left behind is the agent user's own, in its private directory.
    (void)remove_path(path_);
    (void)remove_path(dir_);
  }
  PromptFile(const PromptFile&) = delete;
  PromptFile& operator=(const PromptFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit PromptFile(std::string dir) : dir_(std::move(dir)), path_(path_join(dir_, "prompt.txt")) {}
  std::string dir_;
  std::string path_;
};

// A run's completion and counts, and whether it was cut short.
struct Reading {
  std::string text;
  Timings timings;
  bool cut_short = false;
};

// The classic programs (llama-completion, the classic llama-cli) end their output with a timing
// report on standard error. Some builds send their text and that report through an asynchronous
// logger that is not always flushed at exit: the run exits 0 having lost the end of its output,
// the report included. So a run without the report did not finish, even one that exited 0. The
// chat llama-cli, told by its prompt echo or command list, never prints a report and is judged as
// before; nor does a missing report mean anything when standard error overflowed its cap.
Reading read_capture(const Capture& c, std::string_view prompt) {
  bool chat = false;
  Reading r{clean_completion(c.out, prompt, &chat), parse_timings(c.err)};
  r.cut_short = !chat && !c.err_capped && !r.timings.reported;
  return r;
}

}  // namespace

size_t CappedBuffer::write(std::string_view p) {
  int64_t room = limit - static_cast<int64_t>(buf.size());
  if (room > 0) {
    if (static_cast<int64_t>(p.size()) > room) {
      buf.append(p.substr(0, static_cast<size_t>(room)));
      truncated = true;
    } else {
      buf.append(p);
    }
  } else if (!p.empty()) {
    truncated = true;
  }
  // Every byte counts as taken: the cap must never fail or slow the child.
  return p.size();
}

std::string CappedBuffer::string() const {
  if (!truncated) return buf;
  return drop_invalid_utf8(buf) + std::string(kTruncatedMarker);
}

Timings parse_timings(std::string_view stderr_text) {
  Timings t;
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A line too long for the line buffer ends the scan, as a line reader with that bound would.
    if (line.size() >= kMaxTimingLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("eval time") == std::string_view::npos) continue;
    t.reported = true;
    std::string count;
    if (!RE2::PartialMatch(line, timing_re(), &count)) continue;
    std::optional<int64_t> n = parse_int64(count);
    if (!n || *n <= 0) continue;
    if (line.find("prompt eval time") != std::string_view::npos) {
      t.prompt = *n;
    } else {
      t.generated = *n;
    }
  }
  return t;
}

namespace {

// The chat llama-cli's banner: its command list, which begins with /exit. Only output that shows
// it gets the chat program's residue removed; the classic programs and the server print none of
// it, and in their text a "> " line is a Markdown quote and "available commands:" is prose.
const RE2& chat_banner_re() {
  static const RE2 kRe(R"((?m)^available commands:\n  /exit\b)", byte_options());
  return kRe;
}

std::string clean(std::string_view raw, std::string_view prompt, bool chat_rules, bool* chat) {
  std::string text(raw);
  RE2::GlobalReplace(&text, ansi_re(), "");
  std::string_view view(text);
  const bool banner = chat_rules && RE2::PartialMatch(view, chat_banner_re());
  if (chat) *chat = banner;

  if (banner) {
    // Interactive residue before the answer: the last "> " line, or else the command list up to
    // the blank line after it.
    size_t start = 0;
    bool prompt_line = false;
    re2::StringPiece m;
    // Each match ends at a newline or the end, so searching on from there finds the next line.
    while (prompt_line_re().Match(view, start, view.size(), RE2::UNANCHORED, &m, 1)) {
      prompt_line = true;
      start = static_cast<size_t>(m.data() - view.data()) + m.size();
    }
    if (!prompt_line) {
      size_t help = view.find("available commands:");
      size_t blank = view.find("\n\n", help);
      if (blank != std::string_view::npos) start = blank;
    }
    view.remove_prefix(start);

    // The speed summary and everything after it.
    if (stats_line_re().Match(view, 0, view.size(), RE2::UNANCHORED, &m, 1)) {
      view = view.substr(0, static_cast<size_t>(m.data() - view.data()));
    }
    view = trim_space(view);
    constexpr std::string_view kExiting = "Exiting...";
    if (has_suffix(view, kExiting)) view.remove_suffix(kExiting.size());
  }
  view = trim_space(view);

  std::string_view p = trim_space(prompt);
  if (!p.empty()) {
    std::string_view t = trim_space(view);
    if (has_prefix(t, p)) view = t.substr(p.size());
  }

  for (std::string_view marker : {"[end of text]", "</s>", "<|im_end|>", "<|eot_id|>"}) {
    view = cut_before(view, marker);
  }
  return std::string(trim_space(view));
}

}  // namespace

std::string clean_completion(std::string_view stdout_text, std::string_view prompt, bool* chat) {
  return clean(stdout_text, prompt, true, chat);
}

std::string clean_server_answer(std::string_view content, std::string_view prompt) {
  return clean(content, prompt, false, nullptr);
}

std::string tail(std::string_view s) {
  if (s.size() <= kTailBytes) return std::string(s);
  return "…" + std::string(s.substr(s.size() - kTailBytes));
}

std::string LlamaCppExecutor::program() const {
  if (!trim_space(bin_path).empty()) return bin_path;
  // llama.cpp renamed its completion program to llama-completion (b7348, December 2025); the
  // llama-cli of newer releases is a chat program that echoes the prompt and drops the timing
  // report. Prefer the completion program wherever it is installed.
  if (look_path("llama-completion")) return "llama-completion";
  return "llama-cli";
}

hv::Result<std::string> LlamaCppExecutor::find_program() const {
  if (resident) return find_server();
  std::string prog = program();
  hv::Result<std::string> found = look_path(prog);
  if (found) return found;
  const Error& err = found.error();
  if (!is(err, err_not_found())) return fail(errorf("llamacpp: %w", err));
  std::string dirs = get_env("PATH");
  if (dirs.empty()) dirs = "empty";
  if (!trim_space(bin_path).empty()) return fail(errorf("llamacpp: %w (%s)", err, dirs));
  return fail(Error::make(sprintf("llamacpp: neither llama-completion nor llama-cli found in $PATH (%s)", dirs), {err}));
}

hv::Result<std::string> LlamaCppExecutor::find_server() const {
  constexpr std::string_view kServer = "llama-server";
  hv::Result<std::string> completion = look_path(program());
  if (completion) {
    std::string beside = path_join(path_dir(*completion), std::string(kServer));
    if (look_path(beside)) return beside;
  }
  hv::Result<std::string> found = look_path(kServer);
  if (found) return found;
  const Error& err = found.error();
  if (!is(err, err_not_found())) return fail(errorf("llamacpp: %w", err));
  std::string dirs = get_env("PATH");
  if (dirs.empty()) dirs = "empty";
  if (!completion) return fail(Error::make(sprintf("llamacpp: llama-server not found in $PATH (%s)", dirs), {err}));
  return fail(Error::make(sprintf("llamacpp: llama-server found neither beside %s nor in $PATH (%s)", *completion, dirs), {err}));
}

std::optional<std::string> LlamaCppExecutor::installed_server() const {
  if (trim_space(bin_path).empty()) {
    hv::Result<std::string> found = find_server();
    if (!found) return std::nullopt;
    return *found;
  }
  hv::Result<std::string> prog = look_path(bin_path);
  if (!prog) return std::nullopt;
  hv::Result<std::string> beside = look_path(path_join(path_dir(*prog), "llama-server"));
  if (!beside) return std::nullopt;
  return *beside;
}

void LlamaCppExecutor::release() const {
  if (resident) resident->release();
}

std::vector<std::string> LlamaCppExecutor::mode_args() const {
  if (non_interactive_args) return *non_interactive_args;
  return {"-st", "-no-cnv", "--no-display-prompt"};
}

int64_t LlamaCppExecutor::output_limit() const { return max_output_bytes > 0 ? max_output_bytes : kDefaultOutputLimit; }

hv::Result<Response> LlamaCppExecutor::run(const Context& ctx, const std::string& model_path, const Request& req) const {
  if (ctx.done()) return fail(errorf("llamacpp: %w", ctx.err()));
  if (trim_space(model_path).empty()) return fail(err_no_model_path());
  if (auto st = stat_path(model_path); !st) return fail(errorf("llamacpp: model %s: %w", model_path, st.error()));
  std::string prompt = req.flatten();
  if (prompt.empty()) return fail(err_empty_request());
  // The programs read the prompt as text, and a NUL would end it there: the unit would run on
  // the part before it, as if that were all.
  if (prompt.find('\0') != std::string::npos) {
    return fail(Error::make("llamacpp: the prompt holds a NUL byte, which llama.cpp cannot read as text"));
  }

  double temp = req.temperature < 0 ? 0 : req.temperature;
  if (resident) {
    hv::Result<std::string> server = find_server();
    if (!server) return fail(server.error());
    return resident->complete(ctx, ServerJob{*server, extra_args, model_path, prompt, req.tokens(), temp, output_limit()});
  }

  std::string prog = program();
  Result<std::unique_ptr<PromptFile>> prompt_file = PromptFile::write(prompt);
  if (!prompt_file) return fail(errorf("llamacpp: write the prompt for %s: %w", prog, prompt_file.error()));
  std::vector<std::string> argv = {prog,  "-m", model_path, "-f", (*prompt_file)->path(), "-n", std::to_string(req.tokens()),
                                   "--temp", format_float_plain(temp)};
  for (std::string& a : mode_args()) argv.push_back(std::move(a));
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());

  // A run cut short is made again, up to kMaxRuns in all, each rerun with a line for the log; the
  // text of a cut run is never returned.
  std::string incomplete = sprintf("llamacpp: %s output incomplete (no timing report)", prog);
  std::vector<std::string> reruns;
  hv::Result<Capture> got = capture_run(ctx, argv, output_limit());
  if (!got) return fail(got.error());
  Reading r = read_capture(*got, prompt);
  while (r.cut_short) {
    if (reruns.size() + 1 >= kMaxRuns) {
      return fail(errorf("%s on all %d runs (stderr: %s)", incomplete, kMaxRuns, tail(trim_space(got->err))));
    }
    reruns.push_back(reruns.empty() ? incomplete + "; ran it again" : incomplete + " again; ran it a third time");
    got = capture_run(ctx, argv, output_limit());
    if (!got) return fail(errorf("%s: %w", reruns.back(), got.error()));
    r = read_capture(*got, prompt);
  }

  if (r.text.empty()) {
    Error empty = errorf("llamacpp: %s produced no output (stderr: %s)", prog, tail(trim_space(got->err)));
    return fail(reruns.empty() ? empty : errorf("%s: %w", reruns.back(), empty));
  }
  Response resp;
  resp.tokens_in = r.timings.prompt > 0 ? r.timings.prompt : estimate_tokens(prompt);
  resp.tokens_out = r.timings.generated > 0 ? r.timings.generated : estimate_tokens(r.text);
  resp.text = std::move(r.text);
  resp.rerun_notes = std::move(reruns);
  return resp;
}

}  // namespace hv::executor
