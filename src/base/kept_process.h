// A child kept running between requests (a model server): started directly (never through a
// shell) in a process group of its own, ended with the agent however the agent ends, and watched
// by a thread of its own that drains its output into a bounded ring and reaps it.
//
// Unlike run() (process.h), which waits for its child, a kept child outlives the call that started
// it, so three things are different:
//   - It gets SIGKILL as its parent-death signal, so that a SIGKILL of the agent (or any end that
//     skips the destructors) takes it along. The kernel sends that signal when the *thread* that
//     forked the child ends, so the child is forked by the watcher thread, which lives exactly as
//     long as the child is unreaped. posix_spawn cannot set the signal, hence fork and exec here.
//   - Its standard output and error go to one pipe whose last `ring_bytes` are kept: the end of
//     what it said is what a failure message needs, and a server that logs for days must not grow
//     the agent's memory.
//   - It is stopped on request, or when the object goes: SIGKILL to its group, then reaped. A model
//     server holds GPU memory until it is gone, and nothing it writes at exit is worth waiting for.
//
// Everything else is as for run(): standard input /dev/null, every signal at its default and an
// empty mask, no descriptor of the agent's but the three standard ones, the agent's environment and
// working directory; whatever the child leaves running in its group is killed when it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace hv {

class KeptProcess {
 public:
  // Starts argv (argv[0] looked up as run() does). Fails when the program cannot be found or
  // executed ("fork/exec /path: permission denied") or the watcher thread cannot start.
  static Result<std::unique_ptr<KeptProcess>> start(const std::vector<std::string>& argv, size_t ring_bytes);

  // Stops the child (see stop()).
  ~KeptProcess();
  KeptProcess(const KeptProcess&) = delete;
  KeptProcess& operator=(const KeptProcess&) = delete;

  pid_t pid() const;
  // How the child ended, once it has been reaped and its output read to the end (output_tail()
  // then holds the last it said); nullopt until then.
  std::optional<ExitStatus> status() const;
  // Waits up to `d` for the child to end; returns its status, or nullopt if it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds d) const;
  // The last `ring_bytes` of its output so far ("…" first when more was written).
  std::string output_tail() const;
  // SIGKILL to the child's group, and returns once the child is reaped and the watcher has ended.
  void stop();

 private:
  struct State;
  explicit KeptProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace hv
