#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"

extern char** environ;

namespace hv {
namespace {

// The owned spawn attributes and file actions every child gets.
class SpawnSetup {
 public:
  // With own_group the child leads a new process group (its id is the child's pid).
  explicit SpawnSetup(bool own_group) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    // An empty mask and every signal at its default: the agent's blocked SIGINT/SIGTERM and any
    // ignored SIGPIPE must not carry over into the child.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Starts path with argv; returns the pid, or the errno of the failed fork or exec (glibc
  // reports exec failures of the child through posix_spawn's return value).
  std::pair<pid_t, int> spawn(const std::string& path, const std::vector<std::string>& argv) {
    // Whatever descriptor another thread opened without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions_, &attr_, cargv.data(), environ);
    return {pid, rc};
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The program to execute for argv, or the search's error.
Result<std::string> resolve(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail(Error::make("exec: no command"));
  if (argv[0].find('/') != std::string::npos) return argv[0];
  return look_path(argv[0]);
}

Error start_error(const std::string& path, int e) {
  return os_error("fork/exec", path, e);
}

// Why a path cannot be executed, or no error.
Error find_executable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return os_error("stat", file, errno);
  }
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  int e = errno;
  if (e != ENOSYS && e != EPERM) return errno_error(e);
  if ((st.st_mode & 0111) != 0) return {};
  return errno_error(EACCES);
}

// Wakes the run loop when the context ends. Shared with the context's callback, so that a
// callback still running after run() has returned writes to a descriptor that is still open.
struct Wake {
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
  }
};

// One output stream of the child as the parent sees it.
struct Stream {
  UniqueFd read_end;
  UniqueFd write_end;  // the child's end, closed in the parent once the child runs
  const OutputSink* sink = nullptr;
};

// Prepares the child's side of one output stream.
Error setup_output(const Output& o, int target, SpawnSetup& setup, Stream& s) {
  switch (o.kind) {
    case Output::Kind::kInherit:
      return {};
    case Output::Kind::kDiscard:
      posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null", O_WRONLY, 0);
      return {};
    case Output::Kind::kSink: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errorf("pipe: %w", errno_error(errno));
      s.read_end = UniqueFd(p[0]);
      s.write_end = UniqueFd(p[1]);
      ::fcntl(p[0], F_SETFL, O_NONBLOCK);
      s.sink = &o.sink;
      posix_spawn_file_actions_adddup2(setup.actions(), p[1], target);
      return {};
    }
  }
  return {};
}

// A started child, leader of its own process group: the group is killed and the child reaped on
// every way out, even when a sink throws.
//
// The group is signalled only while the child is unreaped: an exited but unreaped child still holds
// its id, so no other process can have taken the id as its own or its group's. Once it is reaped
// and its group is empty, the id is free for reuse.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  // SIGKILL to the child's group, and to the child itself in case it left the group.
  void kill_all() const {
    if (pid <= 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  // Reaps the child if it has ended (or waits for it when block is set); returns whether it has.
  // Whatever the child left running in its group is killed first.
  bool reap(bool block, Error* err) {
    if (reaped) return true;
    siginfo_t info{};
    int w;
    do {
      w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (w < 0 && errno == EINTR);
    if (w == 0 && info.si_pid == 0) return false;  // still running
    if (w == 0) ::kill(-pid, SIGKILL);              // exited, not yet reaped: its group goes with it
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    if (r < 0 && err != nullptr) *err = errorf("wait: %w", errno_error(errno));
    if (r < 0) status = 0;
    return true;
  }
  ~Child() {
    if (pid > 0 && !reaped) {
      kill_all();
      reap(true, nullptr);
    }
  }
};

// The guard's side after fork: async-signal-safe calls only, since the agent has other threads whose
// locks it may have inherited held. It joins the group, keeps nothing open but the read end of the
// pipe, and waits for that pipe's end: the agent never writes to it, so the end comes when the
// agent has ended, and then the whole group is killed, the guard with it.
[[noreturn]] void guard_group(int fd, pid_t pgid) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_NAME, "hv-agent-guard");
  if (::setpgid(0, pgid) != 0 || ::dup2(fd, 0) < 0) ::_exit(0);
  // Every other descriptor closes, the pipe's write end among them (and whatever another thread opened).
  if (::syscall(SYS_close_range, 1U, ~0U, 0U) != 0) {
    for (int i = 1; i < 65536; ++i) ::close(i);
  }
  char c;
  ssize_t n;
  do {
    n = ::read(0, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 0) ::kill(-pgid, SIGKILL);
  ::_exit(0);
}

// Ends a child's group when the agent ends without a word (SIGKILL, the OOM killer), which no code
// of the agent outlives: a forked copy of the agent, a member of the group (so that the group's id
// stays taken while it waits), that kills the group when the write end of a pipe held by the agent
// alone closes. A parent-death signal would end the child but not what the child started in its
// group. Every orderly way out kills the group, the guard with it; the guard is then reaped here.
// Without a guard (fork failed) the child still runs, and only the orderly ways out end its group.
class GroupGuard {
 public:
  explicit GroupGuard(pid_t pgid) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    UniqueFd read_end(p[0]);
    write_end_ = UniqueFd(p[1]);
    pid_t pid = ::fork();
    if (pid == 0) guard_group(read_end.get(), pgid);
    if (pid < 0) return;
    pid_ = pid;
    // Also from this side, so that the guard is in the group before anything here kills the group
    // (it may not have run yet).
    if (::setpgid(pid, pgid) != 0) ::kill(pid, SIGKILL);
  }
  ~GroupGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;

 private:
  UniqueFd write_end_;
  pid_t pid_ = -1;
};

int millis_until(Clock::time_point t) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (d <= 0) return 0;
  return d > 60'000 ? 60'000 : static_cast<int>(d);
}

}  // namespace

const Error& err_not_found() {
  static const Error kE = Error::make("executable file not found in $PATH");
  return kE;
}

const Error& err_dot() {
  static const Error kE = Error::make("cannot run executable found relative to current directory");
  return kE;
}

Result<std::string> look_path(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error e = find_executable(file)) return fail(errorf("exec: %q: %w", file, e));
    return file;
  }
  const std::string env = get_env("PATH");
  std::string_view path = env;
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (colon != std::string_view::npos && path.empty()) path = ".";  // a trailing empty entry
    if (dir.empty()) dir = ".";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string candidate = dir == "/" ? "/" + file : dir + "/" + file;
    if (find_executable(candidate)) continue;
    if (candidate[0] != '/') return fail(errorf("exec: %q: %w", file, err_dot()));
    return candidate;
  }
  return fail(errorf("exec: %q: %w", file, err_not_found()));
}

std::string signal_name(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[sig];
  return sprintf("signal %d", sig);
}

ExitStatus ExitStatus::from_wait(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
    st.core_dumped = WCOREDUMP(status);
  }
  return st;
}

std::string ExitStatus::text() const {
  std::string s = signal != 0 ? "signal: " + signal_name(signal) : sprintf("exit status %d", code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

RunResult run(const Context& ctx, const Command& cmd) {
  RunResult res;
  if (ctx.done()) {
    res.err = ctx.err();
    return res;
  }
  Result<std::string> path = resolve(cmd.argv);
  if (!path) {
    res.err = path.error();
    return res;
  }

  SpawnSetup setup(true);
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  std::array<Stream, 2> streams;
  for (int i = 0; i < 2; ++i) {
    if (Error e = setup_output(i == 0 ? cmd.out : cmd.err, i + 1, setup, streams[i])) {
      res.err = e;
      return res;
    }
  }
  auto wake = std::make_shared<Wake>();
  if (!wake->fd) {
    res.err = errorf("eventfd: %w", errno_error(errno));
    return res;
  }

  Child child;
  auto [pid, rc] = setup.spawn(*path, cmd.argv);
  if (rc != 0) {
    res.err = start_error(*path, rc);
    return res;
  }
  child.pid = pid;
  res.started = true;
  GroupGuard guard(pid);  // after child: on every way out, killed and reaped before the child's cleanup
  for (Stream& s : streams) s.write_end.reset();  // so that the read ends see the end of output

  // Without a pidfd (an old kernel) the child's end is noticed by a short periodic waitid.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  struct Unregister {
    const Context& ctx;
    uint64_t id;
    ~Unregister() {
      if (id != 0) ctx.remove_on_done(id);
    }
  } unregister{ctx, ctx.on_done([wake] { wake->signal(); })};

  std::vector<char> buf(64 * 1024);
  bool wake_armed = true;
  Error wait_err;
  // Set when the child has ended or been killed: from then on, the streams get stream_wait more.
  std::optional<Clock::time_point> stream_deadline;
  auto start_stream_wait = [&] {
    if (!stream_deadline) stream_deadline = deadline_after(cmd.stream_wait);
  };

  while (!child.reaped || streams[0].read_end || streams[1].read_end) {
    bool open = streams[0].read_end || streams[1].read_end;
    int timeout = -1;
    if (stream_deadline && open) {
      timeout = millis_until(*stream_deadline);
      if (timeout == 0) {
        for (Stream& s : streams) s.read_end.reset();
        res.streams_cut = true;
        continue;
      }
    }
    if (!pidfd && !child.reaped) timeout = timeout < 0 ? 20 : std::min(timeout, 20);

    std::array<pollfd, 4> fds = {{
        {streams[0].read_end.get(), POLLIN, 0},
        {streams[1].read_end.get(), POLLIN, 0},
        {child.reaped ? -1 : pidfd.get(), POLLIN, 0},
        {wake_armed ? wake->fd.get() : -1, POLLIN, 0},
    }};
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.err = errorf("poll: %w", errno_error(errno));
      return res;  // Child's destructor kills and reaps; the descriptors close
    }

    if (fds[3].revents != 0) {
      wake_armed = false;
      if (!child.reaped) {
        child.kill_all();
        start_stream_wait();
      }
    }
    if (!child.reaped && (fds[2].revents != 0 || !pidfd)) {
      if (child.reap(false, &wait_err)) start_stream_wait();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(streams[i].read_end.get(), buf.data(), buf.size());
      if (got > 0) {
        (*streams[i].sink)(std::string_view(buf.data(), static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        streams[i].read_end.reset();
      }
    }
  }

  if (wait_err) {
    res.err = wait_err;
    return res;
  }
  res.status = ExitStatus::from_wait(child.status);
  if (!res.status.success()) res.err = Error::typed(res.status, res.status.text());
  return res;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
  Result<std::string> path = resolve(argv);
  if (!path) return fail(path.error());
  SpawnSetup setup(false);  // the successor stays where the agent is, under the same supervisor
  auto [pid, rc] = setup.spawn(*path, argv);
  if (rc != 0) return fail(start_error(*path, rc));
  return pid;
}

}  // namespace hv
