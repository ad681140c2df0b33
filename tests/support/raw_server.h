// An HTTP/1.1 server on a raw loopback socket, for answers no HTTP library would give (a length
// that lies, a body ended by closing, a status line of the test's own) and for the exact bytes a
// client sent; and a loopback port with nothing listening on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hv::testing {

// Reads each request (head and Content-Length body), hands it to the handler, and counts
// connections, so that tests can see whether connections were reused. One thread per connection.
class RawServer {
 public:
  // Writes the response to fd; returns false to close the connection.
  using Handler = std::function<bool(RawServer&, int fd, const std::string& request)>;

  explicit RawServer(Handler handler, const char* bind_addr = "127.0.0.1");
  // Answers every request with `answer`, then closes the connection.
  explicit RawServer(std::string answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;
  int connections();
  std::vector<std::string> requests();
  // Waits for d, or less when the server stops; false once it is stopping.
  bool pause(std::chrono::milliseconds d);

  static void write_all(int fd, std::string_view s);

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

// A loopback port that was free a moment ago and has no listener now: connections are refused.
int closed_port();

}  // namespace hv::testing
