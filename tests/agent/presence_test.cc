#include "agent/presence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "machine/probes.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;

// Probes that answer fixed results and count how often they are asked.
struct FakeProbes {
  Result<double> idle = 1e9;
  Result<bool> busy = false;
  std::atomic<int> idle_calls{0};
  std::atomic<int> gpu_calls{0};

  Probes probes() {
    return Probes{[this]() -> Result<double> {
                    ++idle_calls;
                    return idle;
                  },
                  [this]() -> Result<bool> {
                    ++gpu_calls;
                    return busy;
                  }};
  }
};

TEST(MachineIsFree, Verdicts) {
  const Error no_display = errorf("%w: no DISPLAY", machine::err_no_idle_source());
  // The marker deep in a chain still counts.
  const Error no_smi = errorf("probe: %w", errorf("%w: %w", machine::err_no_gpu(), Error::make("exit status 9")));
  struct Case {
    const char* name;
    double threshold;
    Result<double> idle;
    Result<bool> busy;
    bool free;
    std::string reason;
    bool gpu_asked;
  };
  const Case cases[] = {
      {"rounding shows the threshold", 60, 59.6, false, false, "input 60s ago", false},
      {"idle equal to threshold is away", 60, 60.0, false, true, "", true},
      {"ties round to even", 60, 2.5, false, false, "input 2s ago", false},
      {"ties round to even, odd", 60, 3.5, false, false, "input 4s ago", false},
      {"threshold 0 never sees the user", 0, 0.0, false, true, "", true},
      {"present user decides before a busy GPU", 60, 1.0, true, false, "input 1s ago", false},
      {"busy GPU", 60, 300.0, true, false, "gpu busy", true},
      {"no idle source leaves the GPU", 60, fail(no_display), true, false, "gpu busy", true},
      {"no idle source, idle GPU", 60, fail(no_display), false, true, "", true},
      {"idle unreadable", 60, fail(Error::make("xprintidle exploded")), false, false,
       "idle time unreadable: xprintidle exploded", false},
      {"no GPU counts as idle", 60, 300.0, fail(no_smi), true, "", true},
      {"neither probe", 60, fail(no_display), fail(no_smi), true, "", true},
      {"gpu unreadable", 60, 300.0, fail(Error::make("smi hung")), false, "gpu state unreadable: smi hung", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbes fake;
    fake.idle = c.idle;
    fake.busy = c.busy;
    Verdict v = machine_is_free(c.threshold, fake.probes());
    EXPECT_EQ(v.free, c.free);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(fake.idle_calls, 1);
    EXPECT_EQ(fake.gpu_calls, c.gpu_asked ? 1 : 0);
  }
}

TEST(WatchPresence, ContextEndedBeforeFirstTickAsksNothing) {
  FakeProbes fake;
  fake.idle = 0.0;  // would stand down at once
  int calls = 0;
  auto stand_down = [&](const std::string&) { ++calls; };

  auto [ended, cancelEnded] = with_cancel(Context::background());
  cancelEnded();
  watch_presence(ended, stand_down, 60, fake.probes());

  FakeClock clock;
  ScopedTimeSource use(clock);
  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread canceller([&] {
    ASSERT_TRUE(clock.await_sleepers(1));
    clock.advance(999ms);
    cancel();
  });
  auto start = Clock::now();
  watch_presence(ctx, stand_down, 60, fake.probes());
  EXPECT_EQ(Clock::now() - start, 999ms);  // returned at the end, not at a tick
  canceller.join();

  EXPECT_EQ(fake.idle_calls, 0);
  EXPECT_EQ(fake.gpu_calls, 0);
  EXPECT_EQ(calls, 0);
}

TEST(WatchPresence, CallsBackOnceOnUserInputAndNeverAsksTheGPU) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(1);
  FakeProbes fake;
  fake.busy = true;  // the agent's own inference: must not count
  std::atomic<int> ticks{0};
  std::vector<Clock::duration> asked;
  auto start = Clock::now();
  Probes probes = fake.probes();
  probes.idle_seconds = [&]() -> Result<double> {
    asked.push_back(Clock::now() - start);
    return ++ticks < 3 ? 500.0 : 1.0;  // away twice, then back for good
  };
  std::vector<std::string> reasons;
  watch_presence(Context::background(), [&](const std::string& r) { reasons.push_back(r); }, 60, probes);

  EXPECT_EQ(reasons, std::vector<std::string>{"input 1s ago"});
  EXPECT_EQ(ticks, 3);  // returned after its callback
  EXPECT_EQ(fake.gpu_calls, 0);
  EXPECT_EQ(asked, (std::vector<Clock::duration>{1s, 2s, 3s}));  // on the one-second grid, never at once
}

TEST(WatchPresence, UnreadableIdleTimeStandsDown) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(1);
  FakeProbes fake;
  fake.idle = fail(Error::make("exec xprintidle: signal: killed"));
  std::vector<std::string> reasons;
  watch_presence(Context::background(), [&](const std::string& r) { reasons.push_back(r); }, 60, fake.probes());
  EXPECT_EQ(reasons, std::vector<std::string>{"idle time unreadable: exec xprintidle: signal: killed"});
  EXPECT_EQ(fake.idle_calls, 1);
}

// A source that tells of input: the watcher judges the input the moment it is told, not at the
// next second, and a signal the idle time does not bear out (input from before the unit) costs no
// early look at the holds, which keep to their seconds.
TEST(WatchPresence, InputToldBetweenSecondsIsJudgedAtOnce) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(1);
  const auto start = Clock::now();
  auto since = [&] { return Clock::now() - start; };

  std::vector<Clock::duration> waits;       // when each wait began
  std::vector<Clock::duration> deadlines;   // and the deadline it had
  std::vector<Clock::duration> idle_asked;
  std::vector<Clock::duration> holds_asked;
  double idle = 500;
  Probes probes;
  probes.gpu_busy = [] { return Result<bool>(true); };
  probes.idle_seconds = [&]() -> Result<double> {
    idle_asked.push_back(since());
    return idle;
  };
  probes.holds = std::make_shared<Holds>(std::vector<Hold>{
      {HoldReason::kBattery, false, [&] {
         holds_asked.push_back(since());
         return HoldLook{false, "on mains power"};
       }}});
  probes.wait_for_input = [&](const Context& ctx, Clock::time_point deadline) {
    waits.push_back(since());
    deadlines.push_back(deadline - start);
    switch (waits.size()) {
      case 1:  // told of input from before the unit: the idle time says away
        ctx.wait_for(300ms);
        return true;
      case 2:  // nothing until the second
        ctx.wait_for(deadline - Clock::now());
        return false;
      default:  // the owner is back
        ctx.wait_for(400ms);
        idle = 0.2;
        return true;
    }
  };
  std::vector<std::string> reasons;
  watch_presence(Context::background(), [&](const std::string& r) { reasons.push_back(r); }, 60, probes);

  EXPECT_EQ(reasons, std::vector<std::string>{"input 0s ago"});
  EXPECT_EQ(waits, (std::vector<Clock::duration>{0ms, 300ms, 1000ms}));
  EXPECT_EQ(deadlines, (std::vector<Clock::duration>{1s, 1s, 2s}));  // the one-second grid holds
  EXPECT_EQ(idle_asked, (std::vector<Clock::duration>{300ms, 1000ms, 1400ms}));
  EXPECT_EQ(holds_asked, std::vector<Clock::duration>{1000ms});
}

// A headless agent has no owner at the keyboard: it never waits on the idle source, and only the
// holds are asked, once a second.
TEST(WatchPresence, HeadlessNeverWaitsOnInput) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(1);
  FakeProbes fake;
  Probes probes = fake.probes();
  int waits = 0;
  probes.wait_for_input = [&](const Context&, Clock::time_point) {
    ++waits;
    return true;
  };
  int looks = 0;
  probes.holds = std::make_shared<Holds>(std::vector<Hold>{{HoldReason::kHours, false, [&] {
                                                               return HoldLook{++looks == 3, "outside the hours"};
                                                             }}});
  auto start = Clock::now();
  std::vector<std::string> reasons;
  watch_presence(Context::background(), [&](const std::string& r) { reasons.push_back(r); }, 60, probes, true);
  EXPECT_EQ(reasons, std::vector<std::string>{"outside the hours"});
  EXPECT_EQ(Clock::now() - start, 3s);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(fake.idle_calls, 0);
}

}  // namespace
}  // namespace hv::agent
