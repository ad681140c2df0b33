/*
 * Checks how contexts end and what waiting on them returns: by cancel, by deadline, through a
 * parent or by a signal. Ending passes from parent to child and carries the parent's error, while
 * a child that ends leaves its parent running. Waits run on a FakeClock where the length matters,
 * and await_sleepers makes sure that a thread is waiting before the test cancels or moves time.
 * The returned cancel function must stay in scope as long as its context is needed, because its
 * destructor ends the context.
 */
#include "base/context.h"

#include "base/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenWithParentsError) {
  auto [root, cancel_root] = with_cancel(Context::background());
  // The child has its own deadline an hour away, yet it ends at once with its parent.
  auto [child, cancel_child] = with_timeout(root, 1h);
  auto [grandchild, cancel_gc] = with_cancel(child);
  EXPECT_FALSE(grandchild.done());
  EXPECT_FALSE(grandchild.err());
  cancel_root();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), err_canceled()));
  EXPECT_EQ(grandchild.err().text(), "context canceled");
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndChildKeepsEarlierParentDeadline) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  // With one sleeping thread named, the wait below makes the clock jump to the next wake-up, so no
  // real time is spent.
  clock.auto_advance(1);
  const Clock::time_point start = Clock::now();
  auto [ctx, cancel] = with_timeout(Context::background(), 50ms);
  auto [later, cancel_later] = with_timeout(ctx, 1h);
  // The hour asked for is cut to the parent's 50ms, so the 5s wait below ends after 50ms.
  EXPECT_EQ(later.deadline(), ctx.deadline());
  EXPECT_TRUE(later.wait_for(5s));
  EXPECT_EQ(Clock::now() - start, 50ms);
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  EXPECT_TRUE(is(later.err(), err_deadline_exceeded()));
  EXPECT_TRUE(is_context_error(later.err()));
}

TEST(Context, CancellingAChildLeavesTheParentAlone) {
  auto [root, cancel_root] = with_cancel(Context::background());
  {
    auto [child, cancel_child] = with_timeout(root, 1h);
  }  // the CancelFunc's destructor ends the child
  EXPECT_FALSE(root.done());
}

TEST(Context, OnDoneRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<int> runs{0};
  // Adds 100 so that a removed callback that still ran would show as 101 rather than 1.
  uint64_t removed = ctx.on_done([&] { runs += 100; });
  ctx.on_done([&] { runs++; });
  ctx.remove_on_done(removed);
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  // On an ended context the callback runs inside this call, and the returned 0 means that nothing
  // was registered to remove later.
  EXPECT_EQ(ctx.on_done([&] { runs++; }), 0u);
  EXPECT_EQ(runs.load(), 2);
}

TEST(Context, SleepReturnsEarlyWithTheContextsErrorAndNothingAfterTheFullTime) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // These two run in real time, before the fake clock is in place; a full sleep and a zero sleep
  // both return no error.
  EXPECT_FALSE(sleep_for(ctx, 10ms));
  EXPECT_FALSE(sleep_for(ctx, 0s));
  FakeClock clock;
  ScopedTimeSource use(clock);
  std::thread t([&] {
    ASSERT_TRUE(clock.await_sleepers(1));
    cancel();
  });
  auto start = Clock::now();
  Error err = sleep_for(ctx, 1h);
  t.join();
  EXPECT_TRUE(is(err, err_canceled()));
  EXPECT_EQ(Clock::now(), start);  // the cancel ended it, not the hour
  // An ended context wins over a duration that needs no waiting.
  EXPECT_TRUE(is(sleep_for(ctx, -1s), err_canceled()));
}

// The longest durations a wait is given (the command line accepts up to 2^63-1 ns) must not wrap
// around the clock into the past: such a wait is still pending a century later, and a cancel still
// ends it at once.
TEST(Context, LongestWaitsLastUntilCancelled) {
  static constexpr Clock::duration kLongest = Clock::duration::max();
  struct Case {
    const char* name;
    std::function<bool(const Context&)> wait;  // whether it ended by the context
  };
  const Case cases[] = {
      {"sleep_for", [](const Context& ctx) { return static_cast<bool>(sleep_for(ctx, kLongest)); }},
      {"wait_for", [](const Context& ctx) { return ctx.wait_for(kLongest); }},
      {"with_timeout",
       [](const Context& ctx) {
         // The inner context should end through its parent, with the canceled error. A deadline
         // that had wrapped into the past would give the deadline error instead, and the case
         // would return false.
         auto [t, cancel] = with_timeout(ctx, kLongest);
         t.wait();
         return is(t.err(), err_canceled());
       }},
      {"with_deadline at the clock's end",
       [](const Context& ctx) {
         auto [t, cancel] = with_deadline(ctx, Clock::time_point::max());
         t.wait();
         return is(t.err(), err_canceled());
       }},
  };
  FakeClock clock;
  ScopedTimeSource use(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = with_cancel(Context::background());
    std::atomic<bool> returned{false};
    // Not atomic: it is read after the join, whereas returned is read while the waiter may still
    // be running.
    bool by_context = false;
    std::thread waiter([&] {
      by_context = c.wait(ctx);
      returned = true;
    });
    ASSERT_TRUE(clock.await_sleepers(1));
    clock.advance(100 * 24h * 365);
    EXPECT_FALSE(returned.load()) << "the wait ended on its own";
    cancel();
    waiter.join();
    EXPECT_TRUE(by_context);
  }
}

// Overflow is clamped to the end it passes: max - 1 plus 2 gives max, and min + 1 minus 2 gives
// min. Operands of opposite sign cannot overflow, so max plus min is the exact -1.
TEST(Context, DeadlinesSaturateAtTheClocksEnds) {
  using TP = Clock::time_point;
  using D = Clock::duration;
  struct Case {
    TP t;
    D d;
    TP want;
  };
  const Case cases[] = {
      {TP(D(5)), D(7), TP(D(12))},
      {TP(D(5)), D(-7), TP(D(-2))},
      {TP::max() - D(1), D(1), TP::max()},
      {TP::max() - D(1), D(2), TP::max()},
      {TP(D(1)), D::max(), TP::max()},
      {TP::min() + D(1), D(-2), TP::min()},
      {TP(D(-1)), D::min(), TP::min()},
      {TP::max(), D::min(), TP(D(-1))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_add(c.t, c.d), c.want) << c.t.time_since_epoch().count() << " + " << c.d.count();
  }
  EXPECT_EQ(deadline_after(D::max()), TP::max());
  auto [longest, cancel] = with_timeout(Context::background(), D::max());
  EXPECT_EQ(longest.deadline(), TP::max());
}

TEST(Context, AnotherThreadWaitingIsWokenAtOnce) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<bool> woke{false};
  FakeClock clock;
  ScopedTimeSource use(clock);
  std::thread waiter([&] {
    ctx.wait();
    woke = true;
  });
  // An untimed wait counts as a sleeper too, so the cancel cannot come before the waiter is
  // waiting.
  ASSERT_TRUE(clock.await_sleepers(1));
  EXPECT_FALSE(woke.load());
  cancel();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// Runs in a forked child: a signal sent to the process reaches whichever thread does not block it,
// and the test runner's other threads were started before the mask was set.
TEST(Context, SignalEndsTheContextAndLaterSignalsAreAbsorbed) {
  // The exit code tells the parent what failed: 3 if the watcher could not be set up, 2 if SIGTERM
  // did not cancel the context within 5s, 0 if the process also outlived SIGINT.
  auto child = [] {
    auto watched = signal_context(Context::background());
    if (!watched) _exit(3);
    auto [ctx, stop] = std::move(*watched);
    kill(getpid(), SIGTERM);
    if (!ctx.wait_for(5s) || !is(ctx.err(), err_canceled())) _exit(2);
    kill(getpid(), SIGINT);  // absorbed by the watcher: the process lives on
    // Real time, to let an unabsorbed SIGINT end the process first; it would then die by the
    // signal and not exit with 0.
    std::this_thread::sleep_for(50ms);
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hv
