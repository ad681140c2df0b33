/*
 * Runs programs for tests in two ways. ChildProc::start leaves one running in the background with
 * its output in a file, which wait_for_out polls while signal, kill and wait act on its process
 * id; run_to_end blocks until the program ends and returns what came through two pipes. In
 * ChildProc, pid_ is the shared state: kill and wait set it to -1 after reaping, and the other
 * methods take that as ended.
 */
#include "support/child_proc.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/process.h"
#include "support/agent_proc.h"

extern char** environ;

namespace hv::testing {
namespace {

using namespace std::chrono_literals;

// Counts without overlap, moving on by the length of what, which must not be empty: "aa" is found
// twice in "aaaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The result points into the caller's strings, which must stay unchanged until the exec. The null
// at the end is what execve needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes to their ends, whichever has something, so that neither fills while the
// other is read.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included, so bytes still in the pipe are collected
      // before read returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips it from now on
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(n));
    }
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

// argv[0] must be a path, as execve does not search PATH, and a negative descriptor leaves that
// stream inherited. A failed exec is not reported here: the child exits with 127.
Result<pid_t> spawn_child(const std::vector<char*>& argv, char* const* envp, int in, int out, int err) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(errorf("fork: %s", std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal would not come, so the child
    // checks and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec; a signal blocked in the test would stay blocked in the
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 clears close-on-exec on the new descriptor, so the streams outlive the exec while the
    // originals close.
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp != nullptr ? envp : environ);
    ::_exit(127);
  }
  return pid;
}

Result<std::unique_ptr<ChildProc>> ChildProc::start(const std::vector<std::string>& argv,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::string& out_path, int stdin_fd) {
  Result<std::string> program = look_path(argv.at(0));
  if (!program) return fail(program.error());

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
  std::vector<char*> envp = pointers(env_s);
  std::vector<std::string> argv_s = argv;
  argv_s[0] = *program;
  std::vector<char*> args = pointers(argv_s);

  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fail(errorf("open %s: %s", out_path, std::strerror(errno)));
  int devnull = stdin_fd >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Output and errors share one open file and so one offset, which keeps them from overwriting
  // each other. A stdin_fd passed in stays the caller's to close.
  Result<pid_t> pid = spawn_child(args, envp.data(), stdin_fd >= 0 ? stdin_fd : devnull, out, out);
  ::close(out);
  if (devnull >= 0) ::close(devnull);
  if (!pid) return fail(pid.error());
  std::unique_ptr<ChildProc> c(new ChildProc());
  c->pid_ = *pid;
  c->out_path_ = out_path;
  return c;
}

ChildProc::~ChildProc() { kill(); }

void ChildProc::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void ChildProc::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  (void)reap(pid_);
  pid_ = -1;
}

// Returns the raw wait status, not the exit code: on Linux an exit with 3 comes back as 768, to be
// read with WEXITSTATUS. A second call gives -1.
int ChildProc::wait() {
  if (pid_ <= 0) return -1;
  int status = reap(pid_);
  pid_ = -1;
  return status;
}

bool ChildProc::exited() const {
  // Asked without reaping it, so that kill() never signals a reused process id.
  siginfo_t info{};
  return pid_ <= 0 ||
         (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_);
}

std::string ChildProc::out() const { return read_file_or_empty(out_path_); }

bool ChildProc::wait_for_out(const std::string& text, int count, std::chrono::milliseconds limit) const {
  for (auto until = Clock::now() + limit;;) {
    if (count_of(out(), text) >= static_cast<size_t>(count)) return true;
    if (Clock::now() >= until) return false;
    // One more look after the exit, since the last output may have come after the check above.
    if (exited()) return count_of(out(), text) >= static_cast<size_t>(count);
    std::this_thread::sleep_for(20ms);
  }
}

Ran run_to_end(const std::vector<std::string>& argv, const passwd* user) {
  Ran r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  std::vector<std::string> argv_s = argv;
  std::vector<char*> args = pointers(argv_s);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Groups, then gid, then uid: after setuid the process would lack the right to change the
    // others. Exit code 120 tells this failure from 127 for exec.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0)) {
      ::_exit(120);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Drained before the reap, because a child blocked on a full pipe would not exit. The write ends
  // had to be closed here first, or the pipes would not reach their end.
  if (pid > 0) drain(out[0], err[0], r.out, r.err);
  ::close(out[0]);
  ::close(err[0]);
  if (pid < 0) return r;
  int st = reap(pid);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace hv::testing
