#include "base/clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <tuple>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/environment.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

// What happened at which fake instant, on which thread.
struct Events {
  std::mutex mu;
  std::vector<std::string> what;
  std::vector<Clock::duration> at;
  std::vector<std::thread::id> on;
  Clock::time_point start;

  void add(const std::string& w) {
    std::lock_guard<std::mutex> lock(mu);
    what.push_back(w);
    at.push_back(Clock::now() - start);
    on.push_back(std::this_thread::get_id());
  }
};

TEST(FakeClock, AdvanceFiresDeadlinesAndSleepsInOrderOnTheirOwnThreads) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  Events ev;
  ev.start = Clock::now();
  auto [ctx, cancel] = with_timeout(Context::background(), 2s);
  ctx.on_done([&] { ev.add("deadline"); });
  std::thread five([&] {
    EXPECT_FALSE(sleep_for(Context::background(), 5s));
    ev.add("sleep 5s");
  });
  std::thread three([&] {
    EXPECT_FALSE(sleep_for(Context::background(), 3s));
    ev.add("sleep 3s");
  });
  ASSERT_TRUE(clock.await_sleepers(2));
  EXPECT_TRUE(ev.what.empty());  // time stands still

  clock.advance(1s);
  EXPECT_FALSE(ctx.done());
  clock.advance(9s);
  five.join();
  three.join();
  EXPECT_EQ(ev.what, (std::vector<std::string>{"deadline", "sleep 3s", "sleep 5s"}));
  EXPECT_EQ(ev.at, (std::vector<Clock::duration>{2s, 3s, 5s}));
  EXPECT_EQ(Clock::now() - ev.start, 10s);
  EXPECT_TRUE(is(ctx.err(), err_deadline_exceeded()));
  // The deadline was ended by the timer thread, as in real time, not by the thread advancing.
  EXPECT_NE(ev.on[0], std::this_thread::get_id());
  EXPECT_NE(ev.on[0], ev.on[1]);
  EXPECT_NE(ev.on[0], ev.on[2]);
}

TEST(FakeClock, AutoAdvanceJumpsToEachWakeUpWhenTheNamedThreadsSleep) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  const Clock::time_point start = Clock::now();
  const std::time_t wall_start = wall_seconds();

  clock.auto_advance(1);
  EXPECT_FALSE(sleep_for(Context::background(), 1h));
  EXPECT_EQ(Clock::now() - start, 1h);
  EXPECT_EQ(wall_seconds() - wall_start, 3600);

  // A deadline alone: with no thread named, time moves on to it while this one waits untimed.
  clock.auto_advance(0);
  auto [ctx, cancel] = with_timeout(Context::background(), 30min);
  ctx.wait();
  EXPECT_TRUE(is(ctx.err(), err_deadline_exceeded()));
  EXPECT_EQ(Clock::now() - start, 90min);

  // A sleep longer than a deadline it waits under ends at the deadline.
  auto [short_ctx, cancel_short] = with_timeout(Context::background(), 1s);
  EXPECT_TRUE(is(sleep_for(short_ctx, 24h), err_deadline_exceeded()));
  EXPECT_EQ(Clock::now() - start, 90min + 1s);
}

TEST(FakeClock, CancelEndsAFakeSleepWithoutMovingTime) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  const Clock::time_point start = Clock::now();
  auto [ctx, cancel] = with_cancel(Context::background());
  Error err;
  std::thread sleeper([&] { err = sleep_for(ctx, 1h); });
  ASSERT_TRUE(clock.await_sleepers(1));
  cancel();
  sleeper.join();
  EXPECT_TRUE(is(err, err_canceled()));
  EXPECT_EQ(Clock::now(), start);
}

// The timer thread outlives every fake clock: once one is gone it keeps deadlines in real time.
TEST(FakeClock, TheTimerThreadGoesBackToRealTime) {
  {
    FakeClock clock;
    ScopedTimeSource use(clock);
    auto [ctx, cancel] = with_timeout(Context::background(), 1h);
    ASSERT_FALSE(ctx.done());
  }
  EXPECT_EQ(&time_source(), &real_time());
  auto [ctx, cancel] = with_timeout(Context::background(), 20ms);
  EXPECT_TRUE(ctx.wait_for(30s));
  EXPECT_TRUE(is(ctx.err(), err_deadline_exceeded()));
}

// A clock that goes just after the timer thread has ended a context on it must not be used after
// it has gone, however the timer thread's next turn falls: the clocks live on the heap here, where
// the address sanitizer sees a late use.
TEST(FakeClock, GoingJustAfterADeadlineOnItIsSafe) {
  for (int i = 0; i < 3000; ++i) {
    auto clock = std::make_unique<FakeClock>();
    std::optional<Context> ended;
    CancelFunc cancel;
    {
      ScopedTimeSource use(*clock);
      std::tie(ended, cancel) = with_timeout(Context::background(), 1s);
      clock->advance(1s);
    }
    clock.reset();
    EXPECT_TRUE(ended->done());
  }
  EXPECT_EQ(&time_source(), &real_time());
}

TEST(Environment, AMapStandsInFrontOfTheRealEnvironmentForItsScope) {
  ASSERT_EQ(::setenv("HV_TEST_REAL", "real", 1), 0);
  ASSERT_EQ(::setenv("HV_TEST_HIDDEN", "hidden", 1), 0);
  ::unsetenv("HV_TEST_UNSET");
  {
    MapEnvironment env({{"HV_TEST_SET", "set"}, {"HV_TEST_HIDDEN", std::nullopt}, {"HV_TEST_EMPTY", ""}});
    ScopedEnvironment use(env);
    struct Case {
      const char* name;
      std::optional<std::string> want;
    };
    const Case cases[] = {
        {"HV_TEST_SET", "set"},     {"HV_TEST_HIDDEN", std::nullopt}, {"HV_TEST_EMPTY", ""},
        {"HV_TEST_REAL", "real"},   {"HV_TEST_UNSET", std::nullopt},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(lookup_env(c.name), c.want) << c.name;
      EXPECT_EQ(get_env(c.name), c.want.value_or("")) << c.name;
    }
  }
  EXPECT_EQ(lookup_env("HV_TEST_HIDDEN"), "hidden");
  EXPECT_EQ(lookup_env("HV_TEST_SET"), std::nullopt);
  ::unsetenv("HV_TEST_REAL");
  ::unsetenv("HV_TEST_HIDDEN");
}

}  // namespace
}  // namespace hv
