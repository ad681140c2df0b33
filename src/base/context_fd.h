// A descriptor that becomes readable when a context ends, so that a wait in poll() on other
// descriptors (a Wayland display, a bus connection) ends with the context as well.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/files.h"

namespace hv {

class ContextFd {
 public:
  // An eventfd, signalled from the context's end callback (at once when it has already ended).
  // fd() is -1 when the system gives no eventfd; a wait then ends on its timeout only.
  explicit ContextFd(const Context& ctx);
  ~ContextFd();
  ContextFd(const ContextFd&) = delete;
  ContextFd& operator=(const ContextFd&) = delete;

  int fd() const { return fd_ ? fd_->get() : -1; }

 private:
  const Context& ctx_;
  // Shared with the callback, which may still be running on the ending thread after this object
  // is gone: it writes to a descriptor that is still open.
  std::shared_ptr<UniqueFd> fd_;
  uint64_t id_ = 0;
};

}  // namespace hv
