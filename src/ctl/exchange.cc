/*
 * Carries one request to the agent over a Unix stream socket and collects the answer. The exchange
 * is one connection long: connect, write the line, close the sending side, then read until the
 * agent closes its end, which is what marks the answer as complete. Failed connects that mean no
 * agent or no permission wrap one of the two marker errors, which the caller tells apart with
 * is().
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/files.h"
#include "base/duration.h"
#include "base/format.h"
#include "ctl/ctl.h"

namespace hv::ctl {

const Error& err_not_running() {
  static const Error kE = Error::make("agent not running");
  return kE;
}

const Error& err_not_allowed() {
  static const Error kE = Error::make("not allowed");
  return kE;
}

Result<std::string> ask_agent(const std::string& socket_path, const std::string& line, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound keeps one byte of the zeroed sun_path as the terminating NUL, since the copy
  // below brings none.
  if (socket_path.size() >= sizeof addr.sun_path) return fail(errorf("socket path %q is too long", socket_path));
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(os_error("socket", socket_path, errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int code = errno;
    // No such file, a socket file left without a listener, or a path that leads through something
    // that is not a directory.
    if (code == ENOENT || code == ECONNREFUSED || code == ENOTDIR) {
      return fail(errorf("%w: nothing listens at %s", err_not_running(), socket_path));
    }
    if (code == EACCES || code == EPERM) {
      return fail(errorf("%w: %s is not open to this user (root, the agent's user, or a member of group hv-agent)",
                         err_not_allowed(), socket_path));
    }
    return fail(os_error("connect", socket_path, code));
  }
  if (Error err = write_all(fd.get(), line)) return fail(errorf("send to %s: %w", socket_path, err));
  (void)shutdown(fd.get(), SHUT_WR);  // the request is whole; an agent that missed the newline sees the end
  // One deadline covers the whole answer, so an agent that sends a few bytes at a time cannot
  // stretch the wait.
  Clock::time_point deadline = Clock::now() + limit;
  std::string answer;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(errorf("no answer from the agent at %s within %s", socket_path, format_duration(limit)));
    pollfd p{fd.get(), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error("poll", socket_path, errno));
    if (n == 0) continue;
    ssize_t got = read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error("read", socket_path, errno));
    if (got == 0) break;
    answer.append(buf, static_cast<size_t>(got));
    if (answer.size() > control::kMaxAnswerBytes) return fail(errorf("answer from %s too long", socket_path));
  }
  if (answer.empty()) return fail(errorf("the agent at %s closed the connection without an answer", socket_path));
  return answer;
}

}  // namespace hv::ctl
