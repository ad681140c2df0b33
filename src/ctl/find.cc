/*
 * Chooses the control socket in a fixed order: an explicit path, a named instance,
 * HV_CONTROL_SOCKET, and last a search that must turn up exactly one socket.
 */
#include "base/control_path.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "ctl/ctl.h"

namespace hv::ctl {

Result<std::string> find_socket(const std::string& target, int* exit_status) {
  *exit_status = kExitNotRunning;
  // A path is returned without a look at the disk; if nothing listens there, ask_agent reports it
  // on connecting.
  if (target.find('/') != std::string::npos) return target;
  if (!target.empty()) {
    if (!valid_instance_name(target)) {
      *exit_status = kExitUsage;
      return fail(errorf("-i %q: not an instance name (letters, digits and -_.:@) nor a socket path", target));
    }
    for (const std::string& path : control_socket_candidates(target)) {
      if (stat_path(path)) return path;
    }
    return fail(errorf("agent not running: no control socket for instance %q (looked for %s)", target,
                       join(control_socket_candidates(target), " and ")));
  }
  // A value of blanks alone counts as unset and falls through to the search.
  std::string named(trim_blanks(get_env("HV_CONTROL_SOCKET")));
  if (!named.empty()) return named;
  std::vector<std::string> found = existing_control_sockets();
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    return fail(errorf("agent not running: no control socket in %s or $XDG_RUNTIME_DIR/hv-agent", kSystemRuntimeDir));
  }
  *exit_status = kExitUsage;
  return fail(errorf("several agents run here; pick one with -i: %s", join(found, ", ")));
}

}  // namespace hv::ctl
