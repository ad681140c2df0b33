// Child processes: start a program directly (never through a shell), copy its output streams to
// callbacks, kill it the moment a context ends, and tell how it ended in the words the agent's
// messages use: `exec: "llama-cli": executable file not found in $PATH`,
// "fork/exec /path: permission denied", "exit status 1", "signal: killed".
//
// Every child starts with the agent's environment and working directory, with every signal at its
// default disposition and an empty signal mask (the agent blocks SIGINT and SIGTERM in all its
// threads and ignoring SIGPIPE is safe: neither reaches a child), and with no descriptor of the
// agent's open except the three standard ones. (glibc's posix_spawn leaves its own two internal
// real-time signals, 32 and 33, ignored; no outside sender uses them.)
//
// A child of run() leads a process group of its own, and everything it starts stays in that group
// unless it moves itself out. The group ends with the child: when the context ends the whole group
// gets SIGKILL, and when the child exits by itself whatever it left running in its group gets
// SIGKILL too (a wrapper script that starts the real program without `exec` must not leave that
// program running on the GPU). When the agent itself ends without a word (SIGKILL, the OOM killer),
// a guard process in the group (a forked copy of the agent named hv-agent-guard, waiting on a pipe
// that closes with the agent) kills the group. The group is signalled only while the child is unreaped, so its id
// cannot have passed to another process. A descendant that left the group is not followed; if it
// keeps the output streams open it is bounded by the stream wait instead. A terminal's interrupt
// reaches the agent alone, which ends the run and with it the group; a child's standard input is
// /dev/null, so a group outside the terminal's foreground never reads from it.
//
// This facility never writes to a pipe (standard input is /dev/null), so it cannot raise SIGPIPE in
// the agent. SIGCHLD must not be ignored, or children could not be waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hv {

// "executable file not found in $PATH": the cause of a failed search.
const Error& err_not_found();
// "cannot run executable found relative to current directory": the search found the program only
// through a relative entry of PATH (such as "." or an empty entry), which is not trusted.
const Error& err_dot();

// Finds an executable the way a shell does. A name holding "/" is used as it is, once checked;
// otherwise each directory of $PATH is tried in order for an executable regular file (symbolic
// links followed). Errors: `exec: "name": executable file not found in $PATH` (wraps
// err_not_found()), `exec: "/a/b": stat /a/b: no such file or directory`, `exec: "/a": is a directory`,
// `exec: "/a/b": permission denied`.
Result<std::string> look_path(std::string_view name);

// Receives a child's output, one chunk at a time, on the thread that called run(). It bounds its
// own memory; it must not block for long, or the child stalls on a full pipe.
using OutputSink = std::function<void(std::string_view)>;

// Where one of the child's output streams goes.
struct Output {
  enum class Kind { kDiscard, kInherit, kSink };
  Kind kind = Kind::kDiscard;
  OutputSink sink;

  static Output discard() { return {}; }
  static Output inherit() { return {Kind::kInherit, nullptr}; }
  static Output to(OutputSink s) { return {Kind::kSink, std::move(s)}; }
};

struct Command {
  // The program and its arguments; argv[0] is looked up with look_path() unless it holds "/".
  std::vector<std::string> argv;
  Output out;  // standard output
  Output err;  // standard error
  // How long to wait for the output streams to reach their end once the child has exited or has
  // been killed; a descendant may still hold them. Then they are closed regardless.
  std::chrono::milliseconds stream_wait{1000};
};

// How a child that ran ended. The error of a failed run carries it (as<ExitStatus>(err)).
struct ExitStatus {
  int code = -1;   // the exit status, or -1 when a signal ended the child
  int signal = 0;  // the signal that ended it, or 0
  bool core_dumped = false;

  // From a status as waitpid reports it.
  static ExitStatus from_wait(int status);

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string text() const;
};

struct [[nodiscard]] RunResult {
  // None on success. Otherwise why the run failed: the context had already ended (its error), the
  // search or the start failed (started is false), or the child did not exit with status 0 (a
  // typed error whose text is ExitStatus::text()). A child killed because the context ended gives
  // "signal: killed"; whether the context ended is for the caller to ask.
  Error err;
  bool started = false;
  ExitStatus status;  // meaningful when started
  // The output streams were still open `stream_wait` after the child ended and were cut off.
  bool streams_cut = false;
};

// Starts the command in a process group of its own with standard input from /dev/null, copies its
// output as `cmd` says, and waits for it. When `ctx` ends while the child runs, its group gets
// SIGKILL at once; when the child exits, what is left of its group gets SIGKILL; when the agent
// ends, its guard kills the group. Returns after the child has been reaped and both streams are
// closed.
RunResult run(const Context& ctx, const Command& cmd);

// The name of a signal as the status texts spell it ("killed", "terminated", ...; "signal 40" for
// one without a name).
std::string signal_name(int sig);

// Starts argv (argv[0] looked up as in run()) with the agent's standard input, output and error,
// environment, working directory and process group, and returns its process id without waiting.
// Fails when the program cannot be found or executed. The child is never waited for: meant for a
// caller that exits right after (a restart), whose init or supervisor then inherits it.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

}  // namespace hv
