// What is left of a process group, read from /proc: for tests that a run's processes end with it.
// A zombie counts as ended: an orphan's zombie lingers until its new parent reaps it, which a
// container's init may never do, and it holds nothing but its process-table entry.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hv::testing {

// A process's state letter and process group; nullopt once it is gone.
struct ProcState {
  char state = '?';
  pid_t pgrp = 0;
};

// The whole of a small /proc file, or nullopt when it cannot be read. Plain open and read, not a
// stream: the process can end between the open and the read, which then fails with ESRCH, and
// libstdc++'s filebuf throws from underflow on a failed read whatever the stream's exception mask.
inline std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

inline std::optional<ProcState> proc_state(pid_t pid) {
  std::optional<std::string> read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;  // gone, or going: the same to every caller here
  const std::string& text = *read;
  size_t paren = text.rfind(')');  // the command name may hold anything
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 1));
  ProcState st;
  pid_t ppid = 0;
  rest >> st.state >> ppid >> st.pgrp;
  return st;
}

// Running, sleeping or stopped: anything but gone or a zombie.
inline bool alive(pid_t pid) {
  std::optional<ProcState> st = proc_state(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// The live members of a process group.
inline std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // increment(ec), not ++: the range-for form throws when a read of the directory fails.
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    pid_t pid = std::atoi(it->path().filename().c_str());
    if (pid <= 0) continue;
    std::optional<ProcState> st = proc_state(pid);
    if (st && st->pgrp == pgid && alive(pid)) out.push_back(pid);
  }
  return out;
}

// Waits until none of `pids` is alive and group `pgid` has no live member (a SIGKILL takes effect
// asynchronously for a process nobody waits for). False after `limit`; then what is left is
// killed, so that a failing test leaves nothing behind.
inline bool all_ended(pid_t pgid, const std::vector<pid_t>& pids,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto any_left = [&] {
    for (pid_t p : pids) {
      if (alive(p)) return true;
    }
    return !live_members(pgid).empty();
  };
  for (auto until = std::chrono::steady_clock::now() + limit; any_left();) {
    if (std::chrono::steady_clock::now() >= until) {
      for (pid_t p : pids) {
        if (alive(p)) ::kill(p, SIGKILL);
      }
      for (pid_t p : live_members(pgid)) ::kill(p, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace hv::testing
