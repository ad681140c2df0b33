// Starting a thread without the risk of std::terminate.
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace hv {

// "start <what> thread: <errno text>", the error of a thread the system would not start.
Error thread_start_error(std::string_view what, const std::system_error& e);

// Starts fn on a new thread. The system refuses one when the process or its user is out of
// threads (RLIMIT_NPROC, the kernel's threads-max) or memory; std::thread then throws, which no
// caller here catches, so the refusal comes back as an error for the caller's usual path instead.
// `what` names the thread in that error ("metrics writer").
template <class F>
Result<std::thread> start_thread(std::string_view what, F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return fail(thread_start_error(what, e));
  }
}

}  // namespace hv
