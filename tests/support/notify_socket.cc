/*
 * Binds a Unix datagram socket and reads back what is sent to it, one string per datagram. The
 * constructor picks the address and binds; after that, drain and until both fetch through next,
 * which alone touches the socket for reading. Messages queue in the kernel in between, so a sender
 * need not find a reader waiting.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace hv::testing {

NotifySocket::NotifySocket(bool abstract) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("notify socket: socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (abstract) {
    std::string name = "hv-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(fd_) + "-" +
                       std::to_string(reinterpret_cast<uintptr_t>(this));
    address_ = "@" + name;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // An abstract name starts with a zero byte and ends where the length says, so the length
    // counts exactly that byte and the name; sizeof addr would make the trailing zeros part of the
    // name.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    dir_ = std::make_unique<TempDir>();
    address_ = *dir_ / "notify";
    std::memcpy(addr.sun_path, address_.c_str(), address_.size() + 1);
    len = sizeof addr;
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("notify socket: bind " + address_ + " failed");
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// A zero limit makes poll return at once. An empty datagram comes back as an empty string, not
// nullopt, so it does not end the loop.
std::vector<std::string> NotifySocket::drain() {
  std::vector<std::string> out;
  while (std::optional<std::string> m = next(std::chrono::milliseconds(0))) out.push_back(std::move(*m));
  return out;
}

std::vector<std::string> NotifySocket::until(const std::string& text, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The limit covers the whole wait: with 20 s, a non-matching message after 15 s leaves 5 s for
    // the next.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    std::optional<std::string> m = next(left);
    if (!m) return {};
    out.push_back(std::move(*m));
    if (out.back().find(text) != std::string::npos) return out;
  }
}

}  // namespace hv::testing
