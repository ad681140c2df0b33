/*
 * Answers one-line requests for status, recent units, pause and resume over a Unix socket, one
 * request and one JSON line per connection. start() readies the directory and the socket, then
 * hands them to a single thread running serve(), which polls all connections and calls
 * control_answer() for a permitted peer. The answers draw on the board, the pause and the holds
 * reached through ControlParts, so those must outlive the server. Answers are built on that one
 * thread, so a slow one holds up the other clients. The destructor wakes the thread, joins it and
 * only then closes what it polls.
 */
#include "agent/control_server.h"

#include <cstdio>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/status_words.h"
#include "base/clock.h"
#include "base/control_protocol.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/thread.h"

namespace hv::agent {
namespace {

// Connections served at once; more wait in the kernel's backlog, and past that are refused.
constexpr size_t kMaxConnections = 16;
constexpr int kBacklog = 16;

// Falls back to an empty object when the writer itself fails, so the client still gets a whole
// line. It can't go through finish(), which calls this function on failure.
std::string error_answer(std::string_view code, std::string_view text) {
  json::Writer w;
  w.begin_object().member("error", text).member("code", code).end_object();
  Result<std::string> out = w.finish();
  return (out ? *out : std::string("{}")) + "\n";
}

// The closing newline marks the end of the answer. A document that can't be written becomes an
// error answer, not a cut-off one.
std::string finish(json::Writer& w) {
  Result<std::string> out = w.finish();
  if (!out) return error_answer("failed", out.error().text());
  return *out + "\n";
}

// The key is written in both cases, with null when there is no pause, so a reader needn't test for
// it. The member "now" is the record's own field and not the time passed in, which only shapes the
// words.
void write_pause(json::Writer& w, const std::optional<PauseRecord>& p, int64_t now) {
  w.key("paused");
  if (!p) {
    w.null();
    return;
  }
  w.begin_object()
      .member("since", p->since)
      .member("until", p->until)
      .member("now", p->now)
      .member("words", "paused " + pause_end_words(p->until, now))
      .end_object();
}

// One snapshot and one reading of the clock feed the whole answer, so the words, the pause and the
// chart agree with each other.
std::string status_answer(const ControlParts& parts) {
  Metrics m = parts.board.snapshot();
  int64_t now = unix_now();
  std::optional<PauseRecord> pause = parts.pause.current(now);
  json::Writer w;
  w.begin_object()
      .member("words", status_words(m, pause, now))
      .member("state", state_name(m.state))
      .member("node_id", m.node)
      .member("version", m.version)
      .member("backend", m.backend)
      .member("model", m.model)
      .member("gpu", m.gpu);
  // Left out altogether when unknown, unlike "unit" and "paused", which are written as null.
  if (m.gpu_memory_bytes) w.member("gpu_memory_bytes", *m.gpu_memory_bytes);
  w.member("awaiting_claim", m.awaiting_claim).member("claim_code", m.claim_code);
  w.key("unit");
  // Both conditions are needed: a unit id in any other state is not reported, nor is a running
  // state without an id.
  if (m.state == AgentState::kRunning && !m.unit_id.empty()) {
    w.begin_object().member("id", m.unit_id).member("started", m.unit_started).end_object();
  } else {
    w.null();
  }
  w.key("standing_down").begin_array();
  for (HoldReason r : kHoldReasons) {
    // The array is indexed by the numeric value of the reason, so kHoldReasons and the size of
    // standing_down have to stay in step with the enum.
    if (m.standing_down[static_cast<size_t>(r)]) w.string(hold_reason_name(r));
  }
  w.end_array();
  w.member("hold", m.hold_words);
  write_pause(w, pause, now);
  w.member("units_done", m.units[static_cast<size_t>(UnitEnding::kDone)])
      .member("start_time", m.start_time)
      .member("now", now)
      .member("chart", m.chart.render(now))
      .end_object();
  return finish(w);
}

std::string units_answer(const ControlParts& parts, int64_t n) {
  Metrics m = parts.board.snapshot();
  json::Writer w;
  w.begin_object().key("units").begin_array();
  int64_t listed = 0;
  // Walks from the back of the list, so the last entry comes first. With n = 3 and two entries it
  // lists two; with n of zero or less it lists none.
  for (auto it = m.recent_units.rbegin(); it != m.recent_units.rend() && listed < n; ++it, ++listed) {
    w.begin_object()
        .member("id", it->id)
        .member("outcome", outcome_name(unit_outcome(it->ending)))
        .member("ending", ending_name(it->ending))
        .member("reason", it->reason)
        .member("tokens_in", it->tokens_in)
        .member("tokens_out", it->tokens_out)
        .member("elapsed_ms", it->elapsed_ms)
        .member("output_ref", it->output_ref)
        .member("ended", it->ended)
        .end_object();
  }
  w.end_array().end_object();
  return finish(w);
}

// The pause is recorded before any unit is abandoned, so when recording fails the client gets the
// error and the running unit is left alone.
std::string pause_answer(const ControlParts& parts, const control::Request& r, uid_t uid) {
  int64_t now = unix_now();
  // A part of a second counts as a whole one: a pause is never shorter than asked.
  int64_t secs = std::chrono::ceil<std::chrono::seconds>(r.pause).count();
  Result<PauseRecord> p = parts.pause.pause(now, secs, r.now);
  if (!p) return error_answer("failed", p.error().text());
  std::string words = pause_end_words(p->until, now);
  logf("paused %s by hv-agentctl (uid %d)", words, static_cast<int64_t>(uid));
  // Without r.now the unit is left running and abandon_unit() is not called.
  bool abandoned = r.now && parts.holds.abandon_unit("paused by hand");
  // The board is asked only when nothing was abandoned, so the answer can't call a unit both
  // abandoned and running.
  bool running = !abandoned && parts.board.snapshot().state == AgentState::kRunning;
  json::Writer w;
  w.begin_object();
  write_pause(w, *p, now);
  w.member("abandoned", abandoned).member("unit_running", running).end_object();
  return finish(w);
}

// Resuming when nothing was resumed is no error: the client gets false and no log line is written.
std::string resume_answer(const ControlParts& parts, uid_t uid) {
  Result<bool> resumed = parts.pause.resume();
  if (!resumed) return error_answer("failed", resumed.error().text());
  if (*resumed) logf("resumed by hv-agentctl (uid %d)", static_cast<int64_t>(uid));
  json::Writer w;
  w.begin_object().member("resumed", *resumed).end_object();
  return finish(w);
}

// Uses lstat, so a symbolic link in place of the directory is refused as not a directory. The mode
// is applied only to a directory made here; an existing one is checked and left as it is.
Result<struct stat> check_dir(const std::string& dir, mode_t mode) {
  Result<struct stat> st = lstat_path(dir);
  if (!st && is(st.error(), err_not_exist())) {
    if (Error err = mkdir_all(dir, mode)) return fail(err);
    // The umask can strip bits from a mode given at creation, so it is set again explicitly.
    if (Error err = chmod_path(dir, mode)) return fail(err);
    st = lstat_path(dir);
  }
  if (!st) return fail(st.error());
  if (!S_ISDIR(st->st_mode)) return fail(errorf("%s is not a directory", dir));
  // Anyone else who could write there could put a socket of their own in the agent's place.
  if (st->st_uid != geteuid()) return fail(errorf("directory %s belongs to uid %d, not to this agent's", dir,
                                                 static_cast<int64_t>(st->st_uid)));
  // Tests the write bits of group and others: 0750 passes, while 0775 leaves 0020 and is refused.
  if (st->st_mode & 0022) {
    char mode_text[8];
    std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(st->st_mode & 07777));
    return fail(errorf("directory %s is writable by others (mode %s)", dir, mode_text));
  }
  return st;
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the last byte is kept for the terminating zero that the
  // zeroed struct supplies.
  if (path.size() >= sizeof addr.sun_path) return fail(errorf("socket path %q is too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Removes a socket left by an agent that is gone; an error when one answers there, or the path
// is something else.
Error clear_stale(const std::string& path, const sockaddr_un& addr) {
  Result<struct stat> st = lstat_path(path);
  if (!st) return is(st.error(), err_not_exist()) ? Error{} : st.error();
  if (!S_ISSOCK(st->st_mode)) return errorf("%s exists and is not a socket", path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket", path, errno);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved at once, since close() may overwrite errno.
  int code = errno;
  close(fd);
  if (rc == 0) return errorf("another agent answers at %s", path);
  // A refused connection means the socket file has no listener behind it, which alone permits
  // removal. Any other failure proves nothing about the owner, so the file stays.
  if (code != ECONNREFUSED) return os_error("connect", path, code);
  return remove_path(path);
}

// Goes from reading into in to sending from out, and is then dropped. Nothing closes fd on
// destruction: serve() must close it before erasing an entry.
struct Connection {
  int fd = -1;
  uid_t uid = 0;
  std::string in;
  std::string out;
  // Bytes of out already handed to the kernel, as one send may take only part of the answer.
  size_t sent = 0;
  bool allowed = false;
  bool answering = false;
  // The limit for the current phase, set at accept and again when the answer is ready. Setting it
  // to the present is also how serve() marks a connection for closing.
  Clock::time_point deadline;
};

}  // namespace

// The peer's group may be its primary one or a supplementary one, and both are looked at. Without
// a configured group only root and the agent's own user pass.
bool peer_allowed(const ControlPeers& peers, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (uid == 0 || uid == peers.own_uid) return true;
  if (!peers.group) return false;
  return gid == *peers.group || std::find(groups.begin(), groups.end(), *peers.group) != groups.end();
}

// The group counts only if this process runs with it as its effective group, since that is the
// group a new socket file normally gets. Otherwise opening the file to its group would admit a
// different one. A failed lookup leaves the group unset, which also gives the stricter file modes
// in start().
ControlPeers own_peers() {
  ControlPeers p;
  p.own_uid = geteuid();
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  std::string name(kControlGroup);
  if (getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) == 0 && found && found->gr_gid == getegid() &&
      getegid() != 0) {
    p.group = found->gr_gid;
  }
  return p;
}

// Checks no permission itself: the caller must have done so. The uid serves only the log lines of
// pause and resume.
std::string control_answer(std::string_view line, const ControlParts& parts, uid_t uid) {
  Result<control::Request> r = control::parse_request(line);
  if (!r) return error_answer("bad_request", r.error().text());
  switch (r->verb) {
    case control::Verb::kStatus: return status_answer(parts);
    case control::Verb::kUnits: return units_answer(parts, r->units);
    case control::Verb::kPause: return pause_answer(parts, *r, uid);
    case control::Verb::kResume: return resume_answer(parts, uid);
  }
  return error_answer("bad_request", "unknown request");
}

// Each early return after the object exists runs the destructor, which copes with a half-built
// server by testing the thread and both descriptors.
Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::string& path, const ControlParts& parts,
                                                            const ControlPeers& peers) {
  const mode_t dir_mode = peers.group ? 0750 : 0700;
  const mode_t sock_mode = peers.group ? 0660 : 0600;
  if (Result<struct stat> dir = check_dir(path_dir(path), dir_mode); !dir) return fail(dir.error());
  Result<sockaddr_un> addr = socket_address(path);
  if (!addr) return fail(addr.error());
  if (Error err = clear_stale(path, *addr)) return fail(err);

  std::unique_ptr<ControlServer> s(new ControlServer(path, parts, peers));
  s->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_fd_ < 0) return fail(os_error("socket", path, errno));
  if (bind(s->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(os_error("bind", path, errno));
  }
  Result<struct stat> st = lstat_path(path);
  if (!st) return fail(st.error());
  // Remembered so that the destructor removes this socket and not one another agent has since
  // bound at the same path.
  s->inode_ = st->st_ino;
  // Comes between bind and listen: until listen() is called connections are refused, so nobody
  // gets in under the mode the umask left.
  if (Error err = chmod_path(path, sock_mode)) return fail(err);
  if (listen(s->listen_fd_, kBacklog) != 0) return fail(os_error("listen", path, errno));
  s->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0) return fail(os_error("eventfd", path, errno));
  // Started last, because serve() uses both descriptors at once. The thread holds a plain pointer,
  // which stays valid as the object lives on the heap and its destructor joins.
  Result<std::thread> t = start_thread("control socket", [srv = s.get()] { srv->serve(); });
  if (!t) return fail(t.error());
  s->thread_ = std::move(*t);
  return s;
}

// Answers not fully sent by now are cut off, as serve() leaves its loop and closes every
// connection.
ControlServer::~ControlServer() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);  // an eventfd write of 1 cannot fail short of overflow
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    Result<struct stat> st = lstat_path(path_);
    if (st && st->st_ino == inode_ && S_ISSOCK(st->st_mode)) (void)remove_path(path_);  // gone already is fine
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

// Each turn drops expired connections, rebuilds the poll list, waits, serves what is ready and
// lastly accepts newcomers.
void ControlServer::serve() {
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    // Connections past their time are dropped without a word.
    std::erase_if(conns, [now](Connection& c) {
      if (c.deadline > now) return false;
      close(c.fd);
      return true;
    });
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    // At the limit the listener is polled for nothing; otherwise a waiting client would make
    // poll() return at once, again and again.
    fds.push_back({listen_fd_, static_cast<short>(conns.size() < kMaxConnections ? POLLIN : 0), 0});
    Clock::time_point next = Clock::time_point::max();
    for (const Connection& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning at zero until the deadline.
      // Waits are capped at a second, and an early wake merely starts another turn. With no
      // connections the wait has no limit.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      logf("control socket: poll: %s; hv-agentctl can no longer reach this agent", errno_text(errno));
      break;
    }
    if (fds[0].revents) break;
    // fds[2..] match conns as they were before new ones are accepted below.
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      short ev = fds[i + 2].revents;
      if (!ev) continue;
      if (!c.answering) {
        char buf[1024];
        ssize_t got = read(c.fd, buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got > 0) c.in.append(buf, static_cast<size_t>(got));
        size_t nl = c.in.find('\n');
        // The end of the stream also completes a request, so a client may close its writing side
        // instead of sending a newline.
        bool whole = nl != std::string::npos || got <= 0;
        if (nl == std::string::npos && c.in.size() >= control::kMaxRequestBytes) {
          c.out = error_answer("bad_request", "request too long");
        } else if (whole) {
          if (got < 0) {
            c.deadline = now;  // a broken connection: dropped at the next turn
            continue;
          }
          // Only the first line is passed on, newline included; bytes after it are ignored.
          c.out = c.allowed ? control_answer(std::string_view(c.in).substr(0, nl == std::string::npos ? c.in.size() : nl + 1),
                                             parts_, c.uid)
                            : error_answer("forbidden",
                                           "not allowed: only root, the agent's own user and the members of its group "
                                           "may use this socket");
        } else {
          continue;
        }
        c.answering = true;
        // The answer gets time of its own. Reading does not extend the deadline, so a client
        // sending a byte at a time is still dropped.
        c.deadline = Clock::now() + control::kAnswerTime;
        continue;
      }
      // MSG_NOSIGNAL turns a vanished client into an error return; without it SIGPIPE could end
      // the process.
      ssize_t put = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (put > 0) c.sent += static_cast<size_t>(put);
      if (put < 0 || c.sent == c.out.size()) c.deadline = now;  // done, or the client left
    }
    if (fds[1].revents & POLLIN) {
      while (conns.size() < kMaxConnections) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        Connection c;
        c.fd = fd;
        c.deadline = Clock::now() + control::kRequestTime;
        ucred cred{};
        socklen_t len = sizeof cred;
        std::vector<gid_t> groups(64);
        socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
          // The kernel sets glen to the bytes it filled: with four-byte ids, 12 means three
          // groups. Unused zero entries must go, or they would count as membership of group 0.
          groups.resize(glen / sizeof(gid_t));
        } else {
          groups.clear();  // a peer in more groups than that is judged by its own group alone
        }
        // When this fails cred stays zeroed, which reads as root's uid, so known has to be tested
        // before the uid is trusted.
        bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        c.uid = cred.uid;
        // A stranger's request is read all the same, and answered with the refusal: closing on
        // unread data would reset the connection before the client read why.
        c.allowed = known && peer_allowed(peers_, cred.uid, cred.gid, groups);
        conns.push_back(std::move(c));
      }
    }
  }
  for (Connection& c : conns) close(c.fd);
}

}  // namespace hv::agent
