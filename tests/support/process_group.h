// What is left of a process group, read from /proc: for tests that a run's processes end with it.
// A zombie counts as ended: an orphan's zombie lingers until its new parent reaps it, which a
// container's init may never do, and it holds nothing but its process-table entry.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

inline std::optional<ProcState> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(e.path().filename().c_str());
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
