/*
 * Runs an operation in a forked child under strace and turns strace's text into an ordered list of
 * file events. trace_child holds the child on a pipe until the kernel reports a tracer, releases
 * it with one byte, then reaps both processes before it reads the output. parse_strace joins calls
 * that were split between threads and passes each through parse_call to add_event, which turns
 * them into events. The mark written by report_success travels in the same stream, so its position
 * shows which calls ended before it.
 */
#include "crash/syscall_trace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "support/temp_dir.h"

extern char** environ;

namespace hv::testing {

namespace {

// Written by report_success and looked for by add_event. Its 19 characters fit within the 32 that
// strace prints of a string by default, so it shows whole.
constexpr std::string_view kSuccessMark = "hv-reported-success";

// One call as strace printed it: arguments keep their quotes, escapes and path annotations until
// add_event decodes them.
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string result;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "name(arg, arg, ...)   = result", split at the commas between arguments (not those inside
// quotes, "<path>" annotations or brackets).
bool parse_call(std::string_view text, Call* out) {
  size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0) return false;
  out->name = std::string(text.substr(0, open));
  out->args.clear();
  std::string arg;
  // Commas split only at depth 0 outside quotes: write(3</w/a>, "a, b", 4) = 4 gives the arguments
  // 3</w/a>, "a, b" and 4, and the result 4.
  int depth = 0;
  bool quoted = false;
  size_t i = open + 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      arg.push_back(c);
      // The escaped character is copied along with its backslash, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < text.size()) {
        arg.push_back(text[++i]);
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '<' || c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      out->args.push_back(std::string(trim(arg)));
      arg.clear();
      continue;
    }
    arg.push_back(c);
  }
  // The closing parenthesis was never reached, so the call is incomplete.
  if (i >= text.size()) return false;
  if (!trim(arg).empty()) out->args.push_back(std::string(trim(arg)));
  // Searching only after the closing parenthesis keeps an equals sign inside an argument from
  // being taken for the one before the result.
  std::string_view rest = text.substr(i + 1);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return false;
  out->result = std::string(trim(rest.substr(eq + 1)));
  return true;
}

// The text of a quoted argument with strace's escapes undone.
std::string unquote(std::string_view arg) {
  std::string out;
  if (arg.empty() || arg[0] != '"') return out;
  for (size_t i = 1; i < arg.size() && arg[i] != '"'; ++i) {
    char c = arg[i];
    if (c != '\\' || i + 1 >= arg.size()) {
      out.push_back(c);
      continue;
    }
    char e = arg[++i];
    if (e >= '0' && e <= '7') {
      int v = 0;
      // Takes up to three octal digits: \101 becomes 1*64 + 0*8 + 1 = 65, 'A'. The loop stops one
      // past the last digit, so i steps back for the outer loop's own increment.
      for (int k = 0; k < 3 && i < arg.size() && arg[i] >= '0' && arg[i] <= '7'; ++k) v = v * 8 + (arg[i++] - '0');
      --i;
      out.push_back(static_cast<char>(v));
    } else {
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
    }
  }
  return out;
}

// The path strace shows beside a descriptor ("3</a/b>", "AT_FDCWD</cwd>"); empty when none.
std::string fd_path(std::string_view arg) {
  size_t lt = arg.find('<');
  // An empty argument already fails the first test, so back() is never called on it. For 3</a/b>,
  // lt is 1 and the four characters from index 2 give /a/b.
  if (lt == std::string_view::npos || arg.back() != '>') return "";
  return std::string(arg.substr(lt + 1, arg.size() - lt - 2));
}

// A path argument of an *at call, made absolute against its directory descriptor.
std::string at_path(std::string_view dirfd, std::string_view quoted) {
  std::string p = unquote(quoted);
  // An absolute path ignores the descriptor; otherwise "sub/x" against AT_FDCWD</w> becomes
  // /w/sub/x.
  if (path_is_abs(p)) return path_clean(p);
  return path_join(fd_path(dirfd), p);
}

// strace prints -1 and the error for a failed call, and ? when there was no return value to show.
bool succeeded(const Call& c) { return !c.result.empty() && c.result[0] != '-' && c.result[0] != '?'; }

void add_event(const Call& c, std::vector<FileEvent>& out) {
  const auto& a = c.args;
  auto arg = [&](size_t i) -> std::string_view { return i < a.size() ? std::string_view(a[i]) : std::string_view(); };
  // Tested before succeeded(), because this write fails by design and would be dropped there.
  if (c.name == "write" && arg(0) == "-1" && unquote(arg(1)).starts_with(kSuccessMark)) {
    out.push_back({FileEvent::kSuccess, "", ""});
    return;
  }
  if (!succeeded(c)) return;
  if (c.name == "openat") {
    // Recorded whenever O_CREAT was passed, whether or not the file already existed.
    if (arg(2).find("O_CREAT") != std::string_view::npos) out.push_back({FileEvent::kCreate, at_path(arg(0), arg(1)), ""});
  } else if (c.name == "write") {
    std::string p = fd_path(arg(0));
    if (path_is_abs(p)) out.push_back({FileEvent::kWrite, p, ""});  // not a pipe or a socket
  } else if (c.name == "fsync" || c.name == "fdatasync") {
    out.push_back({FileEvent::kSync, fd_path(arg(0)), ""});
  } else if (c.name == "rename") {
    out.push_back({FileEvent::kRename, path_clean(unquote(arg(0))), path_clean(unquote(arg(1)))});
  } else if (c.name == "renameat" || c.name == "renameat2") {
    out.push_back({FileEvent::kRename, at_path(arg(0), arg(1)), at_path(arg(2), arg(3))});
  } else if (c.name == "link") {
    out.push_back({FileEvent::kLink, path_clean(unquote(arg(0))), path_clean(unquote(arg(1)))});
  } else if (c.name == "linkat") {
    out.push_back({FileEvent::kLink, at_path(arg(0), arg(1)), at_path(arg(2), arg(3))});
  } else if (c.name == "unlink") {
    out.push_back({FileEvent::kUnlink, path_clean(unquote(arg(0))), ""});
  } else if (c.name == "unlinkat") {
    out.push_back({FileEvent::kUnlink, at_path(arg(0), arg(1)), ""});
  } else if (c.name == "mkdir") {
    out.push_back({FileEvent::kMkdir, path_clean(unquote(arg(0))), ""});
  }
}

bool attached(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  size_t at = status.find("TracerPid:");
  // The 10 skips "TracerPid:"; the number after it is 0 while nothing traces the process. An
  // unreadable status file counts as not attached.
  return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void report_success() {
  if (::write(-1, kSuccessMark.data(), kSuccessMark.size()) < 0) {
    // The failure is the point: the call shows in the trace and changes nothing.
  }
}

std::vector<FileEvent> parse_strace(const std::string& output) {
  std::vector<FileEvent> events;
  std::map<std::string, std::string> pending;  // by thread: a call begun in one line, ended in another
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + pos, end - pos);
    pos = end + 1;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string pid(line.substr(0, space));
    std::string_view rest = trim(line.substr(space + 1));
    if (rest.starts_with("---") || rest.starts_with("+++")) continue;
    std::string text;
    if (constexpr std::string_view kUnfinished = " <unfinished ...>"; rest.ends_with(kUnfinished)) {
      // Keeps the call up to the cut; the thread's "resumed" line supplies the rest. The event is
      // thus added where the call ended, so a sync counts only from its completion.
      pending[pid] = std::string(rest.substr(0, rest.size() - kUnfinished.size()));
      continue;
    }
    if (rest.starts_with("<... ")) {
      size_t resumed = rest.find("resumed>");
      if (resumed == std::string_view::npos) continue;
      // The 8 is the length of "resumed>". If no beginning was stored, a remainder such as ") =
      // 40" has no call name and parse_call rejects it.
      text = pending[pid] + std::string(rest.substr(resumed + 8));
      pending.erase(pid);
    } else {
      text = std::string(rest);
    }
    Call call;
    if (parse_call(text, &call)) add_event(call, events);
  }
  return events;
}

hv::Result<Trace> trace_child(const std::function<int()>& op) {
  const TempDir dir;
  const std::string out_file = dir / "trace", err_file = dir / "stderr";

  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return fail(errno_error(errno));
  std::fflush(nullptr);  // nothing buffered may be written twice
  pid_t child = ::fork();
  if (child == 0) {
    // Where Yama restricts tracing to ancestors, strace (a sibling) is let in explicitly.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    ::close(go[1]);
    char c = 0;
    ssize_t n;
    do {
      n = ::read(go[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    // End of file instead of the byte means the parent closed its end, so op must not run
    // untraced.
    if (n != 1) ::_exit(111);  // the parent gave up before strace was there
    ::close(go[0]);
    ::_exit(op());
  }
  ::close(go[0]);
  if (child < 0) {
    ::close(go[1]);
    return fail(errno_error(errno));
  }

  const std::string pid_text = std::to_string(child);
  // -f follows threads and children, -y adds the descriptor paths that fd_path reads, and -o keeps
  // the trace apart from strace's own messages.
  std::vector<std::string> args{"strace", "-f", "-qq", "-y", "-o", out_file, "-e", std::string("trace=") + kTracedCalls,
                                "-p", pid_text};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t tracer = -1;
  int spawned = ::posix_spawnp(&tracer, "strace", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);

  // The child is killed and reaped before the wait for strace, which ends once it has nothing left
  // to trace. A caller whose tracer never started or is already reaped sets tracer to -1 first, so
  // it is not waited for here.
  auto give_up = [&](const std::string& why) {
    ::close(go[1]);
    ::kill(child, SIGKILL);
    wait_exit(child);
    if (tracer > 0) wait_exit(tracer);
    std::string err = why + ": " + read_file(err_file).value_or("");
    return fail(Error::make(err));
  };
  if (spawned != 0) {
    tracer = -1;
    return give_up("cannot run strace (" + errno_text(spawned) + "; scripts/setup installs it)");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!attached(child)) {
    int status = 0;
    // This wait reaps strace if it has ended, hence the reset of tracer below.
    if (::waitpid(tracer, &status, WNOHANG) == tracer) {
      tracer = -1;
      return give_up("strace ended before it attached");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(tracer, SIGKILL);
      return give_up("strace did not attach");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const char go_byte = 'g';
  // Sent only after the attach is confirmed, so no file call of op can precede the trace.
  if (::write(go[1], &go_byte, 1) != 1) return give_up("cannot start the child");
  ::close(go[1]);

  Trace t;
  t.exit_code = wait_exit(child);
  // strace must have exited before its output file is read, or the last calls could be absent from
  // it.
  wait_exit(tracer);
  t.raw = read_file(out_file).value_or("");
  t.events = parse_strace(t.raw);
  return t;
}

}  // namespace hv::testing
