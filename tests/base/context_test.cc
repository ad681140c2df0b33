#include "base/context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenWithParentsError) {
  auto [root, cancel_root] = with_cancel(Context::background());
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
  auto [ctx, cancel] = with_timeout(Context::background(), 50ms);
  auto [later, cancel_later] = with_timeout(ctx, 1h);
  EXPECT_EQ(later.deadline(), ctx.deadline());
  EXPECT_TRUE(later.wait_for(5s));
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
  uint64_t removed = ctx.on_done([&] { runs += 100; });
  ctx.on_done([&] { runs++; });
  ctx.remove_on_done(removed);
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ctx.on_done([&] { runs++; }), 0u);
  EXPECT_EQ(runs.load(), 2);
}

TEST(Context, SleepReturnsEarlyWithTheContextsErrorAndNothingAfterTheFullTime) {
  auto [ctx, cancel] = with_cancel(Context::background());
  EXPECT_FALSE(sleep_for(ctx, 10ms));
  EXPECT_FALSE(sleep_for(ctx, 0s));
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = Clock::now();
  Error err = sleep_for(ctx, 1h);
  t.join();
  EXPECT_TRUE(is(err, err_canceled()));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(is(sleep_for(ctx, -1s), err_canceled()));
}

TEST(Context, AnotherThreadWaitingIsWokenAtOnce) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    ctx.wait();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  cancel();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// Runs in a forked child: a signal sent to the process reaches whichever thread does not block it,
// and the test runner's other threads were started before the mask was set.
TEST(Context, SignalEndsTheContextAndLaterSignalsAreAbsorbed) {
  auto child = [] {
    auto [ctx, stop] = signal_context(Context::background());
    kill(getpid(), SIGTERM);
    if (!ctx.wait_for(5s) || !is(ctx.err(), err_canceled())) _exit(2);
    kill(getpid(), SIGINT);  // absorbed by the watcher: the process lives on
    std::this_thread::sleep_for(50ms);
    _exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hv
