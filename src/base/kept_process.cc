#include "base/kept_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"

extern char** environ;

namespace hv {
namespace {

// How long the output pipe may stay open once the child is reaped: a descendant that left the
// group may hold it; what it writes then is not worth more.
constexpr auto kStreamWait = std::chrono::milliseconds(500);

// The child's side between fork and exec: async-signal-safe calls only, since the agent has other
// threads whose locks the child may have inherited held.
[[noreturn]] void exec_child(const char* path, char* const* argv, pid_t parent, int null_fd, int out_fd, int err_fd) {
  ::setpgid(0, 0);
  // The agent may already have ended between fork and prctl; then nothing would send the signal.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) {
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(err_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Every other descriptor, whoever opened it, closes at exec (the error pipe among them, which is
  // how the parent learns that exec succeeded).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(path, argv, environ);
  int e = errno;
  [[maybe_unused]] ssize_t n = ::write(err_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

struct KeptProcess::State {
  std::string path;
  std::vector<std::string> argv;
  size_t ring_cap = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool start_done = false;
  Error start_err;
  pid_t pid = -1;
  bool reaped = false;
  int wait_status = 0;
  std::string ring;  // the output's end: at most 2 * ring_cap bytes, trimmed to ring_cap when read
  bool ring_dropped = false;
  bool stop_requested = false;

  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex join_mu;
  std::thread thread;

  void append(std::string_view chunk) {
    std::lock_guard<std::mutex> lock(mu);
    ring.append(chunk);
    if (ring.size() > 2 * ring_cap) {
      ring.erase(0, ring.size() - ring_cap);
      ring_dropped = true;
    }
  }

  void finish_start(pid_t p, Error err) {
    std::lock_guard<std::mutex> lock(mu);
    pid = p;
    start_err = std::move(err);
    start_done = true;
    cv.notify_all();
  }

  // Forks and execs the child, then watches it until it is reaped and its output is drained.
  void watch();
};

void KeptProcess::State::watch() {
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out[2], err[2];
  if (!null_fd) return finish_start(-1, os_error("open", "/dev/null", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) return finish_start(-1, errorf("pipe: %w", errno_error(errno)));
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return finish_start(-1, errorf("pipe: %w", errno_error(errno)));
  UniqueFd err_r(err[0]), err_w(err[1]);

  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) return finish_start(-1, os_error("fork/exec", path, errno));
  if (child == 0) exec_child(path.c_str(), cargv.data(), parent, null_fd.get(), out_w.get(), err_w.get());

  out_w.reset();
  err_w.reset();
  null_fd.reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(err_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  err_r.reset();
  if (got > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return finish_start(-1, os_error("fork/exec", path, exec_errno));
  }
  finish_start(child, {});

  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  std::array<char, 16 * 1024> buf;
  std::optional<Clock::time_point> stream_deadline;
  bool killed = false;
  bool reaped_here = false;
  int final_status = 0;
  while (!reaped_here || out_r) {
    int timeout = -1;
    if (reaped_here) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*stream_deadline - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    } else if (!pidfd) {
      timeout = 20;  // no pidfd (an old kernel): the child's end is noticed by a periodic waitid
    }
    std::array<pollfd, 3> fds = {{
        {out_r.get(), POLLIN, 0},
        {reaped_here ? -1 : pidfd.get(), POLLIN, 0},
        {reaped_here ? -1 : wake.get(), POLLIN, 0},
    }};
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;  // cannot happen with valid descriptors; the reap below still runs
    if (n < 0) continue;

    if (fds[2].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake.get(), &count, sizeof count);
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = stop_requested;
      }
      if (stop && !killed) {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        killed = true;
      }
    }
    if (!reaped_here && (fds[1].revents != 0 || !pidfd)) {
      siginfo_t info{};
      int w;
      do {
        w = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | WNOHANG);
      } while (w < 0 && errno == EINTR);
      if (w == 0 && info.si_pid != 0) {
        ::kill(-child, SIGKILL);  // exited, not yet reaped: what it left in its group goes with it
        while (::waitpid(child, &final_status, 0) < 0 && errno == EINTR) {
        }
        reaped_here = true;
        stream_deadline = Clock::now() + kStreamWait;
      }
    }
    if (fds[0].revents != 0) {
      ssize_t r = ::read(out_r.get(), buf.data(), buf.size());
      if (r > 0) {
        append(std::string_view(buf.data(), static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.reset();
      }
    }
  }
  if (!reaped_here) {
    // Only a failed poll gets here: the child must not outlive its watcher.
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    while (::waitpid(child, &final_status, 0) < 0 && errno == EINTR) {
    }
  }
  // The end is told only now, with its output read to the last byte (or cut after kStreamWait): a
  // failure message quotes what the child said last, and that is written just before it dies.
  std::lock_guard<std::mutex> lock(mu);
  reaped = true;
  wait_status = final_status;
  cv.notify_all();
}

KeptProcess::KeptProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<KeptProcess>> KeptProcess::start(const std::vector<std::string>& argv, size_t ring_bytes) {
  if (argv.empty() || argv[0].empty()) return fail(Error::make("exec: no command"));
  Result<std::string> path = argv[0].find('/') != std::string::npos ? Result<std::string>(argv[0]) : look_path(argv[0]);
  if (!path) return fail(path.error());
  auto st = std::make_shared<State>();
  st->path = *path;
  st->argv = argv;
  st->ring_cap = ring_bytes > 0 ? ring_bytes : 1;
  if (!st->wake) return fail(errorf("eventfd: %w", errno_error(errno)));
  try {
    st->thread = std::thread([raw = st.get()] { raw->watch(); });
  } catch (const std::system_error& e) {
    return fail(errorf("start watcher thread: %s", e.what()));
  }
  std::unique_lock<std::mutex> lock(st->mu);
  st->cv.wait(lock, [&] { return st->start_done; });
  if (st->start_err) {
    Error err = st->start_err;
    lock.unlock();
    st->thread.join();
    return fail(err);
  }
  lock.unlock();
  return std::unique_ptr<KeptProcess>(new KeptProcess(std::move(st)));
}

KeptProcess::~KeptProcess() { stop(); }

pid_t KeptProcess::pid() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pid;
}

std::optional<ExitStatus> KeptProcess::status() const { return wait_for(std::chrono::milliseconds(0)); }

std::optional<ExitStatus> KeptProcess::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->cv.wait_for(lock, d, [&] { return state_->reaped; })) return std::nullopt;
  return ExitStatus::from_wait(state_->wait_status);
}

std::string KeptProcess::output_tail() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  const std::string& r = state_->ring;
  if (r.size() <= state_->ring_cap && !state_->ring_dropped) return r;
  return "…" + r.substr(r.size() > state_->ring_cap ? r.size() - state_->ring_cap : 0);
}

void KeptProcess::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop_requested = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake.get(), &one, sizeof one);
  std::lock_guard<std::mutex> lock(state_->join_mu);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace hv
