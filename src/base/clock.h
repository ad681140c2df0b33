// The clock seam: every reading of the time and every timed wait in the agent goes through the
// process's time source, the real clocks unless a test has installed a FakeClock for a scope.
// With the fake, a test moves time on (or lets it move on by itself whenever the threads it names
// are all asleep) and deadlines, sleeps and periodic work fire in order, on the threads and
// callbacks they use in real time, without the real wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace hv {

// The monotonic clock of every deadline, sleep and elapsed time. Its time points and durations
// are the steady clock's, so they mix with the standard library; now() asks the time source.
struct Clock {
  using rep = std::chrono::steady_clock::rep;
  using period = std::chrono::steady_clock::period;
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using WallClock = std::chrono::system_clock;

// Who waits: an ordinary thread (a sleep, a context's wait, a periodic worker), or the thread
// that ends contexts at their deadlines, which a fake clock tracks apart (see FakeClock).
enum class WaitRole { kSleeper, kTimer };

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() = 0;
  virtual WallClock::time_point wall_now() = 0;
  // With `lock` (on cv's mutex) held: waits on cv until ready() holds or the clock reaches
  // `until`, and returns ready(). Clock::time_point::max() waits for ready() alone.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                          const std::function<bool()>& ready, WaitRole role) = 0;
  // Wakes every thread waiting on cv; a waker that will make ready() true calls this after
  // changing the state (with cv's mutex released or held), in place of cv.notify_all().
  virtual void notify_all(std::condition_variable& cv) { cv.notify_all(); }
  // The timer thread's next deadline (max: none), and whether it is running callbacks: a fake
  // clock does not move on past either.
  virtual void timer_next(Clock::time_point /*when*/, bool /*busy*/) {}
};

// The real clocks.
TimeSource& real_time();
// The time source now installed.
TimeSource& time_source();

// Installs `source` for the life of the guard; the one before comes back after it. Install before
// the threads that should use it start, and keep it until they have ended.
class ScopedTimeSource {
 public:
  explicit ScopedTimeSource(TimeSource& source);
  ~ScopedTimeSource();
  ScopedTimeSource(const ScopedTimeSource&) = delete;
  ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

 private:
  TimeSource* old_;
};

// Returns once the deadline timer thread (base/context.cc) no longer holds on to a time source
// other than the one installed now. A fake clock calls it as it goes, after it was uninstalled.
void quiesce_deadline_timer();

// The wall clock in whole seconds since the Unix epoch, as time(nullptr).
std::time_t wall_seconds();

// Waits through the time source; see TimeSource::wait_until.
inline bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                       const std::function<bool()>& ready) {
  return time_source().wait_until(cv, lock, until, ready, WaitRole::kSleeper);
}
inline void notify_all(std::condition_variable& cv) { time_source().notify_all(cv); }

// A clock for tests. Time stands still until the test moves it on with advance(), or, after
// auto_advance(n), whenever at least n threads sleep on it: it then jumps to the earliest wake-up
// (a sleep's end or a context's deadline). Time moves on only once the threads woken have left
// their waits and the timer thread has ended the contexts due, so waits end in order of their
// wake-up times. advance() (and await_sleepers) also waits for every thread that a wake-up set
// running to sleep on the clock again or end: what a thread does after its sleep (a poll, a log
// line, even real I/O) happens at the instant it woke. Auto-advance does not wait for those (one of
// them may be blocked on a thread that sleeps on the clock, as a client on a slow test server):
// a thread blocked elsewhere (on I/O, a mutex, a join) does not count as asleep, so the test names
// how many threads' sleeps set the pace. Starts at the real clocks' present, or with the wall clock
// at `wall_start` (a test of a date: a daylight-saving change, a weekday).
class FakeClock final : public TimeSource {
 public:
  FakeClock();
  explicit FakeClock(WallClock::time_point wall_start);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Clock::time_point now() override;
  WallClock::time_point wall_now() override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                  const std::function<bool()>& ready, WaitRole role) override;
  void notify_all(std::condition_variable& cv) override;
  void timer_next(Clock::time_point when, bool busy) override;

  // Moves time on by d, stopping at each wake-up on the way until the threads woken there have
  // left their waits and the timer thread has ended the contexts due.
  void advance(Clock::duration d);
  // From now on, moves time on by itself whenever at least `sleepers` threads sleep on the clock.
  void auto_advance(int sleepers);
  // Blocks (in real time, 20 s at most) until at least n threads sleep on the clock with nothing
  // due; returns whether they do.
  bool await_sleepers(int n);
  // How many threads sleep on the clock now.
  int sleepers();

 private:
  struct Waiter {
    std::condition_variable* cv;
    Clock::time_point until;
    WaitRole role;
    bool woken = false;
  };
  using Waiters = std::multimap<Clock::time_point, Waiter*>;

  friend struct FakeClockThreadExit;
  void thread_ended(std::thread::id id);
  int sleepers_locked() const;
  // No deadline due, the timer thread not running callbacks, no waiter woken and not yet gone;
  // with_running: and no thread that a wake-up set running still on its way.
  bool settled_locked(bool with_running) const;
  // The earliest wake-up after now: a waiter's or the timer's.
  Clock::time_point next_wake_locked() const;
  // Sets the time to t and wakes the waiters due.
  void set_now_locked(Clock::time_point t);
  void changed_locked() { changed_.notify_all(); }
  void auto_loop();

  std::mutex mu_;
  std::condition_variable changed_;
  Clock::time_point now_;
  WallClock::time_point wall_start_;
  Clock::time_point start_;
  Waiters waiters_;
  // Threads that a wake-up of this clock set running, until they wait on it again or end.
  std::set<std::thread::id> running_;
  Clock::time_point timer_next_ = Clock::time_point::max();
  bool timer_busy_ = false;
  int auto_sleepers_ = -1;
  bool closing_ = false;
  std::thread auto_thread_;
};

}  // namespace hv
