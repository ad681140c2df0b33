/*
 * Serves scripted answers over plain TCP. An acceptor thread gives each connection its own thread,
 * which cuts the byte stream into requests, logs each one and lets the handler write the reply.
 * The mutex guards the stop flag, the connection list and the request log; the destructor sets the
 * flag, wakes whatever blocks, joins the threads and only then closes the descriptors.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace hv::testing {

RawServer::RawServer(Handler handler, const char* bind_addr) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, bind_addr, &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("raw server: cannot listen on " + std::string(bind_addr));
  }
  // The port was left at zero in the bind, so the kernel chose a free one and getsockname filled
  // it in.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::RawServer(std::string answer)
    : RawServer([answer = std::move(answer)](RawServer&, int fd, const std::string&) {
        write_all(fd, answer);
        return false;
      }) {}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that a connection is either in conns_ already and shut down here, or
    // is turned away by accept_loop.
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  // Only the acceptor adds threads, so once it is joined this list can be walked without the lock.
  for (auto& t : threads_) t.join();
  for (int fd : conns_) ::close(fd);
  ::close(listen_fd_);
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int RawServer::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  // Connections stay listed after they end, so this is the total accepted, not the number open.
  return static_cast<int>(conns_.size());
}

std::vector<std::string> RawServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool RawServer::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void RawServer::write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // Without MSG_NOSIGNAL, a client that has already hung up would kill the test process with
    // SIGPIPE.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void RawServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t body_len = 0;
    std::string head = buf.substr(0, end + 4);
    for (std::string key : {"Content-Length: ", "content-length: "}) {
      if (size_t p = head.find(key); p != std::string::npos) body_len = std::stoul(head.substr(p + key.size()));
    }
    // With the blank line found at 36, the head is 40 bytes; a Content-Length of 5 makes this wait
    // for 45.
    while (buf.size() < end + 4 + body_len) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string request = buf.substr(0, end + 4 + body_len);
    // Bytes past this request stay in buf as the start of the next, which the outer loop looks for
    // before it receives again.
    buf.erase(0, request.size());
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    // Called without the lock, because a handler may use pause, requests or connections, which
    // take it themselves.
    if (!handler_(*this, fd, request)) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("closed_port: cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace hv::testing
