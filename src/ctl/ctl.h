// hv-agentctl: asks a running hv-agent what it is doing, pauses and resumes it, and lists its last
// units, over the agent's control socket (base/control_protocol.h). It links base alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/control_protocol.h"
#include "base/error.h"

namespace hv::ctl {

// The exit statuses scripts may rely on.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // the agent refused or failed the request
inline constexpr int kExitUsage = 2;       // a usage error, an invalid duration
inline constexpr int kExitNotRunning = 3;  // no agent answers at the socket
inline constexpr int kExitNotAllowed = 4;  // the socket or the agent refuses this user

struct Command {
  control::Request request;
  bool json = false;
  bool help = false;
  std::string target;  // -i: an instance, or a socket's path (with a "/")
};

// The usage text, as --help prints it.
const std::string& usage();
// Parses the arguments after the program's name. An invalid duration is its own error text
// ("invalid duration \"x\"", as the agent words it); every error means kExitUsage.
Result<Command> parse_args(const std::vector<std::string>& args);

// The socket to use for `target` ("" to find the one agent of this machine, or HV_CONTROL_SOCKET's);
// on an error, `exit_status` says which: kExitNotRunning for none, kExitUsage for several.
Result<std::string> find_socket(const std::string& target, int* exit_status);

// "agent not running" (no socket, or nobody listens) and "not allowed": markers for is().
const Error& err_not_running();
const Error& err_not_allowed();
// Sends one request line and returns the answer, bounded in size and by `limit`.
Result<std::string> ask_agent(const std::string& socket_path, const std::string& line,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

// What to print for an answer, and the exit status; the error code of an answer maps to its status.
struct Printed {
  std::string out;
  std::string err;
  int status = kExitOk;
};
Printed render(const Command& cmd, const std::string& answer);

// Replaces control characters, which a unit id or a reason from outside could carry, so that
// nothing printed can drive the terminal.
std::string printable(std::string_view s);

// The whole program on its arguments, with its output.
Printed run(const std::vector<std::string>& args);

}  // namespace hv::ctl
