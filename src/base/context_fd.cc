/*
 * Ties an eventfd to a context: the constructor registers a callback that writes to it, and the
 * destructor removes that callback if still pending.
 */
#include "base/context_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace hv {

ContextFd::ContextFd(const Context& ctx) : ctx_(ctx) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;
  fd_ = std::make_shared<UniqueFd>(fd);
  id_ = ctx_.on_done([held = fd_] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(held->get(), &one, sizeof one);
  });
}

ContextFd::~ContextFd() {
  if (id_ != 0) ctx_.remove_on_done(id_);
}

}  // namespace hv
