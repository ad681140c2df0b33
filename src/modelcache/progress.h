// Progress lines for a running download: a reporter thread wakes at a fixed interval and logs how
// far the transfer has come, so that a stalled download shows too (at 0 B/s), not only a moving one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace hv::modelcache {

class ProgressReporter {
 public:
  // An interval of zero or less reports nothing.
  ProgressReporter(std::string model_id, std::chrono::nanoseconds interval);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // The body begins; `total` is the declared length or -1. The first line comes one interval later.
  void begin(int64_t total);
  // Called from the transfer for every piece written.
  void add(int64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }

 private:
  void loop(Clock::time_point start);

  std::string id_;
  std::chrono::nanoseconds interval_;
  int64_t total_ = -1;
  std::atomic<int64_t> done_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hv::modelcache
