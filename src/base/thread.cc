/*
 * Turns a failed thread start's system_error into an Error through its errno code.
 */
#include "base/thread.h"

#include "base/files.h"
#include "base/format.h"

namespace hv {

Error thread_start_error(std::string_view what, const std::system_error& e) {
  return errorf("start %s thread: %w", what, errno_error(e.code().value()));
}

}  // namespace hv
