// Where an agent's control socket is, shared by the agent (which listens there) and hv-agentctl
// (which looks for it). The system units give the agent a runtime directory of its own
// (systemd's RuntimeDirectory=, /run/hv-agent or /run/hv-agent/INSTANCE); an agent of a desktop
// session keeps its socket in the session's runtime directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv {

// The socket's name inside its directory.
inline constexpr std::string_view kControlSocketName = "control.sock";
// Where the system units' runtime directories are.
inline constexpr std::string_view kSystemRuntimeDir = "/run/hv-agent";

// Whether `instance` (HV_INSTANCE, or hv-agentctl -i) can name a directory: not empty, at most
// 128 bytes of letters, digits and "-_.:@", and not "." or "..". An instance comes from a unit's
// name or a command line, and must never lead a path elsewhere.
bool valid_instance_name(std::string_view instance);

// The agent's socket from its environment: HV_CONTROL_SOCKET when set and not blank; else, for
// root or an agent of the system units ($RUNTIME_DIRECTORY set), $RUNTIME_DIRECTORY/control.sock
// or /run/hv-agent[/INSTANCE]/control.sock; else $XDG_RUNTIME_DIR/hv-agent[/INSTANCE]/control.sock.
// "" when none of these applies. An error for an HV_INSTANCE that cannot name a directory, or
// a relative HV_CONTROL_SOCKET.
Result<std::string> agent_control_socket(bool root);

// The sockets hv-agentctl tries for `instance` ("" for an agent without one): the system one, then
// the session's, as agent_control_socket would place them.
std::vector<std::string> control_socket_candidates(std::string_view instance);
// Every socket of an agent that exists now under the system and the session runtime directories,
// with or without an instance.
std::vector<std::string> existing_control_sockets();

}  // namespace hv
