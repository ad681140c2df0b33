// Waiting in a test for something another process or thread brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hv::testing {

// Asks `check` every 20 ms until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace hv::testing
