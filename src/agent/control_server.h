// The agent's control socket, which hv-agentctl talks to (base/control_protocol.h): a Unix socket
// in a directory only the agent's users can enter, each connection checked by the kernel's peer
// credentials. One thread serves it, up to 16 connections at once, each bounded in size and
// time, so that a client that sends garbage, sends nothing or never reads costs the agent nothing
// and never holds up its work.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/holds.h"
#include "agent/metrics_board.h"
#include "agent/pause.h"
#include "base/error.h"

namespace hv::agent {

// The group whose members may use a system agent's socket besides root and the agent's own user.
inline constexpr std::string_view kControlGroup = "hv-agent";

// Who may connect: root, `own_uid`, and members of `group` when there is one.
struct ControlPeers {
  uid_t own_uid = 0;
  std::optional<gid_t> group;
};
bool peer_allowed(const ControlPeers& peers, uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
// This process's: its user, and the control group when it runs as that group (the system units).
ControlPeers own_peers();

// What the answers are made from.
struct ControlParts {
  MetricsBoard& board;
  Pause& pause;
  Holds& holds;
};

// The answer (one JSON object and a newline) to one request line from `uid`.
std::string control_answer(std::string_view line, const ControlParts& parts, uid_t uid);

class ControlServer {
 public:
  // Listens at `path`: its directory is made (mode 0700, 0750 with a control group) when missing,
  // and must belong to this user and be writable by nobody else; a socket left by an agent that
  // is gone is replaced, one that answers is an error. The socket gets mode 0600 (0660 with a
  // control group).
  static Result<std::unique_ptr<ControlServer>> start(const std::string& path, const ControlParts& parts,
                                                      const ControlPeers& peers);
  // Stops serving and removes the socket.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  ControlServer(std::string path, const ControlParts& parts, const ControlPeers& peers)
      : path_(std::move(path)), parts_(parts), peers_(peers) {}
  void serve();

  std::string path_;
  ControlParts parts_;
  ControlPeers peers_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: written once to stop
  ino_t inode_ = 0;   // the socket's, so that a socket put there by someone else is not removed
  std::thread thread_;
};

}  // namespace hv::agent
