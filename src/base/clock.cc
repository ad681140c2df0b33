#include "base/clock.h"

#include <atomic>
#include <cstdio>

namespace hv {
namespace {

class RealTime final : public TimeSource {
 public:
  Clock::time_point now() override { return std::chrono::steady_clock::now(); }
  WallClock::time_point wall_now() override { return WallClock::now(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                  const std::function<bool()>& ready, WaitRole /*role*/) override {
    if (until == Clock::time_point::max()) {
      cv.wait(lock, ready);
      return true;
    }
    return cv.wait_until(lock, until, ready);
  }
};

// Never destroyed: detached threads (the deadline timer, a logger) may still read the clock
// while the program's statics are torn down at exit.
RealTime& real_source() {
  static auto* source = new RealTime;
  return *source;
}
// Null while the real clock is in use.
std::atomic<TimeSource*> g_source{nullptr};

// A fake waiter looks again this often in real time: a wake-up that fell between its last look
// and the start of its wait is seen at the next.
constexpr auto kWaiterSlice = std::chrono::milliseconds(2);
// How long a test waits in real time for the threads on a fake clock to settle.
constexpr auto kSettleLimit = std::chrono::seconds(20);

}  // namespace

// Tells a fake clock that a thread it set running has ended.
struct FakeClockThreadExit {
  bool armed = false;
  ~FakeClockThreadExit() {
    if (!armed) return;
    if (auto* fake = dynamic_cast<FakeClock*>(&time_source())) fake->thread_ended(std::this_thread::get_id());
  }
};

namespace {
thread_local FakeClockThreadExit t_exit;
}  // namespace

Clock::time_point Clock::now() noexcept { return time_source().now(); }

TimeSource& real_time() { return real_source(); }
TimeSource& time_source() {
  TimeSource* source = g_source.load(std::memory_order_acquire);
  return source != nullptr ? *source : real_source();
}

ScopedTimeSource::ScopedTimeSource(TimeSource& source)
    : old_(g_source.exchange(&source, std::memory_order_acq_rel)) {}
ScopedTimeSource::~ScopedTimeSource() { g_source.store(old_, std::memory_order_release); }

std::time_t wall_seconds() { return WallClock::to_time_t(time_source().wall_now()); }

FakeClock::FakeClock() : FakeClock(WallClock::now()) {}

FakeClock::FakeClock(WallClock::time_point wall_start)
    : now_(std::chrono::steady_clock::now()), wall_start_(wall_start), start_(now_) {}

FakeClock::~FakeClock() {
  // The timer thread may have read this clock as the installed one just before it was uninstalled,
  // and be on its way to wait on it: once it has got there (a waiter, woken below) or let go, no
  // thread can reach this clock any more. Without mu_ held: the timer thread takes its own lock
  // first, then this clock's.
  quiesce_deadline_timer();
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  // Threads still waiting (the timer thread, which outlives every test) leave for the source
  // installed now.
  for (auto& [until, w] : waiters_) {
    w->woken = true;
    w->cv->notify_all();
  }
  running_.clear();
  changed_.notify_all();
  changed_.wait(lock, [this] { return waiters_.empty(); });
  lock.unlock();
  if (auto_thread_.joinable()) auto_thread_.join();
}

Clock::time_point FakeClock::now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

WallClock::time_point FakeClock::wall_now() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallClock::duration>(now_ - start_);
}

bool FakeClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                           const std::function<bool()>& ready, WaitRole role) {
  if (ready()) return true;
  Waiter w{&cv, until, role};
  Waiters::iterator it;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (now_ >= until || closing_) return false;
    it = waiters_.emplace(until, &w);
    running_.erase(std::this_thread::get_id());
    changed_locked();
  }
  for (;;) {
    if (ready()) break;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (now_ >= until || closing_ || &time_source() != this) break;
      if (w.woken) {
        // Woken for nothing: asleep again.
        w.woken = false;
        changed_locked();
      }
    }
    cv.wait_for(lock, kWaiterSlice);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.erase(it);
    if (now_ >= until && !closing_) {
      running_.insert(std::this_thread::get_id());
      t_exit.armed = true;
    }
    changed_locked();
  }
  return ready();
}

void FakeClock::thread_ended(std::thread::id id) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.erase(id);
  changed_locked();
}

void FakeClock::notify_all(std::condition_variable& cv) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [until, w] : waiters_) {
      if (w->cv == &cv) w->woken = true;
    }
    changed_locked();
  }
  cv.notify_all();
}

void FakeClock::timer_next(Clock::time_point when, bool busy) {
  std::lock_guard<std::mutex> lock(mu_);
  timer_next_ = when;
  timer_busy_ = busy;
  changed_locked();
}

int FakeClock::sleepers_locked() const {
  int n = 0;
  for (const auto& [until, w] : waiters_) {
    if (w->role == WaitRole::kSleeper && !w->woken && until > now_) ++n;
  }
  return n;
}

bool FakeClock::settled_locked(bool with_running) const {
  if (timer_busy_ || timer_next_ <= now_ || (with_running && !running_.empty())) return false;
  for (const auto& [until, w] : waiters_) {
    if (w->woken || until <= now_) return false;
  }
  return true;
}

Clock::time_point FakeClock::next_wake_locked() const {
  Clock::time_point next = timer_next_;
  if (!waiters_.empty()) next = std::min(next, waiters_.begin()->first);
  return next;
}

void FakeClock::set_now_locked(Clock::time_point t) {
  now_ = t;
  for (auto& [until, w] : waiters_) {
    if (until > now_) break;
    if (!w->woken) {
      w->woken = true;
      w->cv->notify_all();
    }
  }
  changed_locked();
}

void FakeClock::advance(Clock::duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  auto settle = [&] {
    if (changed_.wait_for(lock, kSettleLimit, [this] { return settled_locked(true) || closing_; })) return true;
    std::fputs("FakeClock: the threads on the clock did not settle; is one blocked outside it?\n", stderr);
    return false;
  };
  Clock::rep sum = 0;
  Clock::time_point target = __builtin_add_overflow(now_.time_since_epoch().count(), d.count(), &sum)
                                       ? Clock::time_point::max()
                                       : Clock::time_point(Clock::duration(sum));
  // The clock's last instant stands for "never": time stops short of it.
  target = std::min(target, Clock::time_point::max() - Clock::duration(1));
  while (settle() && !closing_) {
    Clock::time_point next = std::min(next_wake_locked(), target);
    if (next <= now_) break;
    set_now_locked(next);
  }
  settle();
}

void FakeClock::auto_advance(int sleepers) {
  std::lock_guard<std::mutex> lock(mu_);
  auto_sleepers_ = sleepers;
  if (!auto_thread_.joinable()) auto_thread_ = std::thread([this] { auto_loop(); });
  changed_locked();
}

void FakeClock::auto_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closing_) {
    if (sleepers_locked() >= auto_sleepers_ && settled_locked(false)) {
      Clock::time_point next = next_wake_locked();
      if (next != Clock::time_point::max()) {
        set_now_locked(next);
        continue;
      }
    }
    changed_.wait(lock);
  }
}

bool FakeClock::await_sleepers(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, kSettleLimit, [&] { return sleepers_locked() >= n && settled_locked(true); });
}

int FakeClock::sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_locked();
}

}  // namespace hv
