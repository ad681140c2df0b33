// Programs run by the tests as real child processes: one kept running beside the test (a
// compositor, a bus, a game the agent should notice), or one run to its end for its output.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace hv::testing {

// Forks and execs argv[0] (a path; argv ends with a null) with envp (null: the test's own
// environment) and the given standard input, output and error (-1: the test's own). The child
// has no blocked signals and is killed when the thread that started it ends (PR_SET_PDEATHSIG).
Result<pid_t> spawn_child(const std::vector<char*>& argv, char* const* envp, int in, int out, int err);

// A child process with its standard output and error in one file (its standard input `stdin_fd`,
// else /dev/null). argv[0] is looked up on PATH. The environment is the test's with `env` applied
// (an empty value unsets). Killed with SIGKILL (after a SIGCONT) at the end, and killed too when
// the thread that started it ends (PR_SET_PDEATHSIG).
class ChildProc {
 public:
  static Result<std::unique_ptr<ChildProc>> start(const std::vector<std::string>& argv,
                                                 const std::map<std::string, std::string>& env = {},
                                                 const std::string& out_path = "/dev/null", int stdin_fd = -1);
  ~ChildProc();
  ChildProc(const ChildProc&) = delete;
  ChildProc& operator=(const ChildProc&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Kills and reaps it now.
  void kill();
  // Reaps it once it has ended (after a signal of the test's, say); its wait status.
  int wait();
  std::string out() const;
  // Whether it has exited (it stays unreaped until kill() or wait()).
  bool exited() const;
  // Waits until the output holds `text` `count` times; false after `limit` or once it exited.
  bool wait_for_out(const std::string& text, int count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  ChildProc() = default;
  pid_t pid_ = -1;
  std::string out_path_;
};

// What a program run to its end left: its exit status (-1 when a signal ended it or it could not
// be started), standard output and standard error.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) to its end with the test's environment, as `user` when given (the
// child drops to that user's ids before its exec; 120 when it cannot, 127 when the exec fails).
Ran run_to_end(const std::vector<std::string>& argv, const passwd* user = nullptr);

}  // namespace hv::testing
