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

}  // namespace
}  // namespace hv::agent
