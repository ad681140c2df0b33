/*
 * Formats download progress and logs it from a background thread. begin() stores the total and
 * starts the thread, the transfer then raises an atomic byte count, and loop() samples that count
 * once per interval. The destructor sets the stop flag, wakes the thread and joins it, so the
 * members outlive their use there.
 */
#include "modelcache/progress.h"

#include <system_error>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "modelcache/cache.h"

namespace hv::modelcache {

namespace {

std::string bytes_text(double n) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return sprintf("%d B", static_cast<int64_t>(n));
  // The first division moves the index to KiB: 1536 becomes 1.5 with index 0, giving "1.5 KiB".
  // The bound keeps the index on the last unit, EiB.
  int u = -1;
  while (n >= 1024 && u + 1 < 6) {
    n /= 1024;
    u++;
  }
  return sprintf("%.1f %s", n, kUnits[u]);
}

}  // namespace

std::string progress_line(std::string_view model_id, int64_t done, int64_t total, double bytes_per_second) {
  std::string rate = bytes_text(bytes_per_second < 0 ? 0 : bytes_per_second) + "/s";
  if (total < 0) return sprintf("downloading %s: %s, %s", model_id, bytes_text(static_cast<double>(done)), rate);
  // A total of zero counts as 100%, avoiding a division by zero. Fractions are cut off, so 2 of 3
  // bytes shows 66%.
  int64_t percent = total > 0 ? static_cast<int64_t>(static_cast<double>(done) * 100 / static_cast<double>(total)) : 100;
  return sprintf("downloading %s: %s of %s (%d%%), %s", model_id, bytes_text(static_cast<double>(done)),
                 bytes_text(static_cast<double>(total)), percent, rate);
}

ProgressReporter::ProgressReporter(std::string model_id, std::chrono::nanoseconds interval)
    : id_(std::move(model_id)), interval_(interval) {}

ProgressReporter::~ProgressReporter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  hv::notify_all(cv_);
  if (thread_.joinable()) thread_.join();
}

void ProgressReporter::begin(int64_t total) {
  if (interval_.count() <= 0 || thread_.joinable()) return;
  // Set before the thread starts, so loop() can read it without the lock.
  total_ = total;
  // Called from inside the transfer: a thread that cannot be started costs the lines, not the
  // download.
  try {
    thread_ = std::thread([this, start = Clock::now()] { loop(start); });
  } catch (const std::system_error&) {
  }
}

void ProgressReporter::loop(Clock::time_point start) {
  Clock::time_point last = start;
  int64_t last_done = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (hv::wait_until(cv_, lock, last + interval_, [this] { return stop_; })) return;
    // The rate of the last interval, not the average: it is what shows a stall or a slowdown.
    Clock::time_point now = Clock::now();
    int64_t done = done_.load(std::memory_order_relaxed);
    double secs = std::chrono::duration<double>(now - last).count();
    double rate = secs > 0 ? static_cast<double>(done - last_done) / secs : 0;
    // Logging happens unlocked, so the destructor can set the stop flag meanwhile.
    lock.unlock();
    log_message(progress_line(id_, done, total_, rate));
    lock.lock();
    // The next deadline counts from the actual wake-up, so a late one does not cause a burst of
    // lines.
    last = now;
    last_done = done;
  }
}

}  // namespace hv::modelcache
