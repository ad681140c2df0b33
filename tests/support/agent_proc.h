// Runs the real hv-agent binary for integration tests: its own environment, standard output and
// error captured into files, signals, and a bounded wait for its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace hv::testing {

struct AgentRun {
  int status = -1;  // exit status, or -1 when a signal ended it or it is still running
  std::string out;
  std::string err;
};

class AgentProc {
 public:
  // Starts `program` (HV_AGENT_BIN by default) with args. The environment is the test process's
  // with `env` applied (an empty value unsets the variable). HOME and XDG_CONFIG_HOME are set to
  // `home` when given, the session's variables (DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
  // XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP) are removed unless `env` sets them, the system bus is
  // one that is not there, and HV_NO_SELFUPDATE=1 unless `env` says otherwise.
  AgentProc(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string home = "",
            std::string program = "");
  ~AgentProc();
  AgentProc(const AgentProc&) = delete;
  AgentProc& operator=(const AgentProc&) = delete;

  pid_t pid() const { return pid_; }
  // Where the agent's control socket is, unless `env` put it elsewhere (HV_CONTROL_SOCKET).
  std::string control_socket() const { return dir_ / "control/control.sock"; }
  void signal(int sig);
  // Waits for the exit; returns nullopt (and leaves it running) after `limit`.
  std::optional<AgentRun> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What the process has written so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard error holds `text`; false after `limit`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  TempDir dir_;
  bool reaped_ = false;
};

// Runs to completion (or kills after `limit`).
AgentRun run_agent(std::vector<std::string> args, std::map<std::string, std::string> env = {}, std::string home = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

std::string read_file_or_empty(const std::string& path);
void write_text_file(const std::string& path, const std::string& text, int mode = 0644);

// The lines of a text, without their newlines; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& text);

// The start of the line that says where the control socket is; every agent of the tests writes
// it (its socket in its own directory), and the control tests check it apart.
inline constexpr std::string_view kControlLine = "control socket for hv-agentctl at ";

// Lines of standard error with the "hv-agent: YYYY/MM/DD HH:MM:SS " prefix removed (lines without
// it are kept as they are), the control socket's line left out.
std::vector<std::string> log_messages(const std::string& err);

}  // namespace hv::testing
