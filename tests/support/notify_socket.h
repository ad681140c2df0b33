// A service manager's notification socket for a test: a datagram socket bound to a fresh path (or
// an abstract name), whose address goes into NOTIFY_SOCKET, and the messages sent to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace hv::testing {

class NotifySocket {
 public:
  // Bound to a path in a temporary directory, or with `abstract` to an abstract name.
  explicit NotifySocket(bool abstract = false);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET: the path, or "@name".
  const std::string& address() const { return address_; }
  // The next message, or nullopt when none comes within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every message already waiting.
  std::vector<std::string> drain();
  // Messages until one holds `text` (that one last); empty when none does within `limit`.
  std::vector<std::string> until(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  int fd_ = -1;
  std::unique_ptr<TempDir> dir_;  // for a path
  std::string address_;
};

}  // namespace hv::testing
