/*
 * Runs the agent's work loop against a scripted control plane and checks what shows outside it:
 * the sleeps it asks for, the polls and results the plane received, the log lines and the metrics.
 * A test queues poll answers in order, sets options and probes, then calls work_loop, which
 * returns once it is stopped or, with once set, after a completed unit. The fixture's sleep hook
 * ends many of the runs by cancelling the shared stop context at a chosen count. Tests of real
 * waiting use a fresh LoopPacing on a FakeClock, with a second thread so that time can move or the
 * stop can come while the loop sleeps.
 */
#include "agent/work_loop.h"


#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "executor/stub.h"
#include "support/raw_server.h"
#include "unit_fixtures.h"
#include "updater/updater.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeProbes;
using testing::FnExecutor;
using testing::LogCapture;
using testing::TempDir;
using testing::TestPlane;

// Differs from the other waits seen below (3s as the first back-off, 5s for standing down), so a
// recorded sleep tells which branch of the loop asked for it.
constexpr Duration kPollInterval = 7s;

// With valid false the prompt is left out, and the loop refuses such a unit before any backend
// runs: no result is posted, and the loop sleeps before it polls again.
json unit_json(const std::string& id, bool valid = true) {
  json payload{{"type", "inference"}, {"model_id", "m1"}};
  if (valid) payload["prompt"] = "hello";
  return json{{"unit_id", id}, {"job_id", "job"}, {"model_id", "m1"}, {"attempt", 1},
              {"inline_payload", payload}, {"lease_seconds", 60}};
}

// Members are initialised in the order they are declared, and several are built from earlier ones:
// client_ from plane_, probes_ from fake_, and the stop_ and cancel_ references from stop_pair_.
// Keep that order when adding or moving members.
class WorkLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.headless = true;
    // In seconds: idle readings of 1, 2 or 3 count as in use, 1e9 as free.
    opts_.idle_threshold = 60;
    opts_.poll_interval = kPollInterval;
    cache_.dir = tmp_.path() + "/models";
    // Sleeps are recorded, not slept; the loop is stopped at the sleep numbered stop_at_sleep_.
    pacing_.sleep = [this](const Context&, Duration d) -> Error {
      // Recorded before the count is checked, so the sleep that stops the loop is in sleeps_ too:
      // with stop_at_sleep_ at 2, exactly two durations are kept.
      sleeps_.push_back(d);
      if (static_cast<int>(sleeps_.size()) >= stop_at_sleep_) {
        // Cancel first, then return the context's error, so that the loop sees what a real sleep
        // cut short by the stop would give it.
        cancel_();
        return stop_.err();
      }
      return {};
    };
  }
  // Call this after the test has changed opts_, probes_ or client_, as the tests here do, so that
  // the loop starts from the final values.
  UnitEnv env(const executor::Executor& backend) {
    return UnitEnv{client_, backend, cache_, tmp_.path() + "/outputs", opts_, probes_};
  }

  TempDir tmp_;
  TestPlane plane_;
  client::Client client_ = plane_.client();
  modelcache::Cache cache_;
  Options opts_;
  FakeProbes fake_;
  Probes probes_ = fake_.probes();
  LogCapture log_;
  executor::StubExecutor stub_;

  std::pair<Context, CancelFunc> stop_pair_ = with_cancel(Context());
  Context& stop_ = stop_pair_.first;
  CancelFunc& cancel_ = stop_pair_.second;
  LoopPacing pacing_;
  std::vector<Duration> sleeps_;
  // High enough not to matter where a test ends the loop by other means, yet it still bounds a
  // loop that fails to end.
  int stop_at_sleep_ = 1000;
};

// Each failure multiplies the wait by 1.5 from 3s: 51.2578125s would be followed by about 76.9s,
// which the ceiling cuts to 60s. The eleventh answer, an empty but successful poll, waits the
// normal interval and resets the back-off, so the last failure starts at 3s again. That makes
// twelve sleeps but eleven log lines.
TEST_F(WorkLoop, BackoffGrowsToTheCeilingAndResetsAfterASuccessfulPoll) {
  for (int i = 0; i < 10; ++i) plane_.queue_poll(503, R"({"error":"maintenance"})");
  plane_.queue_poll(204, "");
  plane_.queue_poll(503, R"({"error":"maintenance"})");
  stop_at_sleep_ = 12;
  Error err = work_loop(stop_, env(stub_), pacing_);
  EXPECT_TRUE(err.same(err_canceled())) << err.text();

  const std::vector<Duration> want = {3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 34171875us,
                                      51257812500ns, 60s, 60s, kPollInterval, 3s};
  EXPECT_EQ(sleeps_, want);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 11u);
  for (const std::string& l : lines) EXPECT_EQ(l, "poll failed: client: poll (POST /node/poll): http 503: maintenance");
}

// Growing 1ms by half each time passes the largest Duration at about the 75th sleep, so the last
// sleeps of the 90 exercise the saturation. An overflow in the multiplication would show as a
// sleep shorter than the one before it.
TEST_F(WorkLoop, BackoffSaturatesAtTheLongestCeiling) {
  for (int i = 0; i < 90; ++i) plane_.queue_poll(503, "");
  pacing_.backoff_start = 1ms;
  pacing_.backoff_max = Duration::max();
  stop_at_sleep_ = 90;
  (void)work_loop(stop_, env(stub_), pacing_);
  ASSERT_EQ(sleeps_.size(), 90u);
  for (size_t i = 1; i < sleeps_.size(); ++i) {
    ASSERT_GE(sleeps_[i], sleeps_[i - 1]) << "sleep " << i << " after " << sleeps_[i - 1].count() << "ns";
  }
  EXPECT_EQ(sleeps_.back(), Duration::max());
}

// A rejected identity and a quarantine have their own log lines but share the growing back-off
// with other failures. The quarantine line is the same whether or not the answer has a body, and
// it is repeated at each such poll.
TEST_F(WorkLoop, IdentityAndQuarantineLines) {
  plane_.queue_poll(401, R"({"error":"bad signature"})");
  plane_.queue_poll(403, R"({"error":"quarantined"})");
  plane_.queue_poll(403, "");
  stop_at_sleep_ = 3;
  (void)work_loop(stop_, env(stub_), pacing_);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "control plane rejected this node's identity: client: poll (POST /node/poll): http 401: bad signature",
                "node is quarantined by the control plane; no work will be leased until an operator clears it",
                "node is quarantined by the control plane; no work will be leased until an operator clears it"}));
  EXPECT_EQ(sleeps_, (std::vector<Duration>{3s, 4500ms, 6750ms}));
}

TEST_F(WorkLoop, UnreachablePlaneIsAPollFailure) {
  int port = hv::testing::closed_port();
  // Replaces the fixture's client before env() is called, so the loop talks to a port where
  // nothing listens.
  client_ = client::make_client("http://127.0.0.1:" + std::to_string(port), "node-1", std::string(64, 'a'));
  stop_at_sleep_ = 2;
  (void)work_loop(stop_, env(stub_), pacing_);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Compared by prefix, because what follows is the transport's own error text.
  EXPECT_TRUE(has_prefix(lines[0], "poll failed: client: poll (POST /node/poll): transport: ")) << lines[0];
}

TEST_F(WorkLoop, PresenceLinesOnChangesOnly) {
  opts_.headless = false;
  // Busy twice (with different reasons), free twice, busy again.
  std::vector<double> idles = {1, 2, 1e9, 1e9, 3};
  size_t next = 0;
  // Each look takes the next reading, so the list lines up with the loop's turns as long as one
  // turn asks once. After the list has run out the machine reads as free.
  probes_.idle_seconds = [&]() -> Result<double> { return next < idles.size() ? idles[next++] : 1e9; };
  stop_at_sleep_ = 5;
  (void)work_loop(stop_, env(stub_), pacing_);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"machine in use (input 1s ago); standing down",
                                                   "machine idle; asking for work",
                                                   "machine in use (input 3s ago); standing down"}));
  EXPECT_EQ(sleeps_, (std::vector<Duration>{5s, 5s, kPollInterval, kPollInterval, 5s}));
  EXPECT_EQ(plane_.polls(), 2);  // none while the machine was in use
}

// Two stand-downs in a row give a single log line, since the reason for standing down is logged on
// the change and not at each look.
TEST_F(WorkLoop, BusyGpuStandsDownBeforeAPoll) {
  opts_.headless = false;
  fake_.gpu_busy = true;
  stop_at_sleep_ = 2;
  (void)work_loop(stop_, env(stub_), pacing_);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"machine in use (gpu busy); standing down"});
  EXPECT_EQ(plane_.polls(), 0);
}

// Both probes are set to answer "in use", so a headless loop that consulted them would stand down;
// the two polls and the zero call count show that it does not.
TEST_F(WorkLoop, HeadlessNeverAsksTheProbes) {
  fake_.idle = 0;
  fake_.gpu_busy = true;
  stop_at_sleep_ = 2;
  (void)work_loop(stop_, env(stub_), pacing_);
  EXPECT_EQ(fake_.calls, 0);
  EXPECT_TRUE(log_.lines().empty()) << testing::join(log_.lines());
  EXPECT_EQ(plane_.polls(), 2);
}

// The owner's limits hold a headless agent too, each change is one line, the metrics name the
// reason, and a limit reached while a unit runs abandons it; a presence hold is not asked headless.
TEST_F(WorkLoop, HoldsStandTheAgentDownAndAbandonARunningUnit) {
  // Atomic because the backend blocks while its unit runs, so the look that notices the change has
  // to come from another thread.
  std::atomic<bool> on_battery{true};
  std::atomic<int> presence_looks{0};
  // The second field marks a presence hold. The inhibitor's look counts itself through the comma
  // expression and would hold the agent if asked, so asking it while headless would show in both
  // the log and the count.
  probes_.holds = std::make_shared<Holds>(std::vector<Hold>{
      {HoldReason::kInhibitor, true, [&] { return HoldLook{(++presence_looks, true), "inhibited"}; }},
      {HoldReason::kBattery, false,
       [&] { return on_battery ? HoldLook{true, "on battery power"} : HoldLook{false, "on mains power"}; }}});
  MetricsBoard board;
  std::vector<bool> battery_at_sleep;
  // A copy of the fixture's hook, taken before it is replaced, so that the wrapper can still
  // record the sleep and stop at the count.
  auto sleep = pacing_.sleep;
  pacing_.sleep = [&](const Context& ctx, Duration d) {
    // Read before on_battery is cleared, so the entry belongs to the state the loop went to sleep
    // in.
    battery_at_sleep.push_back(board.snapshot().standing_down[static_cast<size_t>(HoldReason::kBattery)]);
    on_battery = false;
    return sleep(ctx, d);
  };
  FnExecutor backend("stub", [&](const Context& ctx, const std::string&, const executor::Request&)
                                 -> Result<executor::Response> {
    on_battery = true;  // unplugged mid-unit
    (void)ctx.wait_for(30s);
    return std::unexpected(ctx.err());
  });
  plane_.queue_unit(unit_json("u1"));
  stop_at_sleep_ = 2;
  (void)work_loop(stop_, env(backend), pacing_, &board);

  std::vector<std::string> lines = log_.lines();
  // Fatal on purpose: the checks below index the first four lines.
  ASSERT_GE(lines.size(), 4u) << testing::join(lines);
  EXPECT_EQ(lines[0], "standing down: on battery power");
  EXPECT_EQ(lines[1], "no longer standing down: on mains power");
  EXPECT_EQ(lines[2], "standing down: on battery power");
  EXPECT_NE(lines[3].find("u1"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("on battery power"), std::string::npos) << lines[3];
  // The first sleep is the stand-down on battery; the second is the wait after the abandoned unit,
  // when the board does not show the battery as a reason for standing down.
  EXPECT_EQ(battery_at_sleep, (std::vector<bool>{true, false}));
  EXPECT_EQ(presence_looks, 0);
  EXPECT_EQ(board.snapshot().units[static_cast<size_t>(UnitEnding::kAbandoned)], 1);
}

// u1 completes and the next poll follows without a sleep; u2 is refused and costs one interval; u3
// completes, and the empty poll after it costs the second. Hence four polls, two sleeps and two
// results.
TEST_F(WorkLoop, CompletedUnitPollsAgainAtOnceOthersWait) {
  plane_.queue_unit(unit_json("u1"));
  plane_.queue_unit(unit_json("u2", /*valid=*/false));
  plane_.queue_unit(unit_json("u3"));
  stop_at_sleep_ = 2;  // the second sleep follows the empty poll after u3
  Error err = work_loop(stop_, env(stub_), pacing_);
  EXPECT_TRUE(err.same(err_canceled()));
  EXPECT_EQ(sleeps_, (std::vector<Duration>{kPollInterval, kPollInterval}));
  EXPECT_EQ(plane_.polls(), 4);
  EXPECT_EQ(plane_.results().size(), 2u);
}

// A refused unit does not count as the one unit: the loop sleeps once, polls again, completes u1
// and returns without an error, leaving u2 in the queue.
TEST_F(WorkLoop, OnceEndsAfterTheFirstCompletedUnitAndBusyFlagCoversOnlyTheUnit) {
  opts_.once = true;
  std::vector<bool> busy_at_poll;
  std::vector<bool> busy_in_run;
  plane_.on_poll = [&] { busy_at_poll.push_back(busy_flag().load()); };
  FnExecutor backend("stub", [&](const Context& ctx, const std::string& path, const executor::Request& req) {
    busy_in_run.push_back(busy_flag().load());
    return stub_.run(ctx, path, req);
  });
  plane_.queue_unit(unit_json("refused", /*valid=*/false));
  plane_.queue_unit(unit_json("u1"));
  plane_.queue_unit(unit_json("u2"));
  Error err = work_loop(stop_, env(backend), pacing_);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(sleeps_, std::vector<Duration>{kPollInterval});
  EXPECT_EQ(plane_.polls(), 2);
  ASSERT_EQ(plane_.results().size(), 1u);
  EXPECT_EQ(plane_.results()[0]["unit_id"], "u1");
  EXPECT_EQ(busy_at_poll, (std::vector<bool>{false, false}));
  EXPECT_EQ(busy_in_run, std::vector<bool>{true});
  EXPECT_FALSE(busy_flag().load());
}

// A self-update holds the loop only when no unit runs, and a held loop asks for no work, so that no
// unit is taken between the update's idle check and its restart. Released, the loop goes on.
TEST_F(WorkLoop, AnUpdateHoldsTheLoopOnlyBetweenUnitsAndAHeldLoopDoesNotPoll) {
  opts_.once = true;
  std::vector<bool> held_in_run;
  FnExecutor backend("stub", [&](const Context& ctx, const std::string& path, const executor::Request& req) {
    // Tries to take the hold from inside a run. It must fail, because the running unit keeps the
    // updater out.
    held_in_run.push_back(updater::hold_work());
    return stub_.run(ctx, path, req);
  });
  plane_.queue_unit(unit_json("u1"));
  ASSERT_TRUE(updater::hold_work());
  {
    // Held: the loop waits, without a poll, until its stop (here its deadline) ends it.
    auto [held_stop, cancel] = with_timeout(stop_, 300ms);
    Error err = work_loop(held_stop, env(backend), pacing_);
    EXPECT_TRUE(err.same(err_deadline_exceeded())) << err.text();
    EXPECT_EQ(plane_.polls(), 0);
  }
  // Must come before the next call: stop_ has no deadline, so a loop that was still held would
  // wait on.
  updater::release_work();
  Error err = work_loop(stop_, env(backend), pacing_);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(plane_.results().size(), 1u);
  EXPECT_EQ(held_in_run, std::vector<bool>{false});
  // hold_work takes the hold when it succeeds, so this check has to be undone below or later tests
  // in the same process would find the loop held.
  EXPECT_TRUE(updater::hold_work()) << "the loop's work did not end with it";
  updater::release_work();
}

// The board sees each state while the loop is in it (at each sleep, and inside the run), and every
// poll and unit once.
TEST_F(WorkLoop, FeedsTheMetricsBoard) {
  opts_.headless = false;
  fake_.idle = 0;  // in use at first
  MetricsBoard board;
  std::vector<AgentState> at_sleep;
  std::vector<AgentState> in_run;
  auto sleep = pacing_.sleep;
  // The state is read before the machine is made free, so the first entry is the stand-down. Then
  // come the two failed polls, the wait after the refused u2 and the wait after the empty poll; u1
  // completes and adds no sleep.
  pacing_.sleep = [&](const Context& ctx, Duration d) {
    at_sleep.push_back(board.snapshot().state);
    fake_.idle = 1e9;  // free from then on
    return sleep(ctx, d);
  };
  FnExecutor backend("stub", [&](const Context& ctx, const std::string& path, const executor::Request& req) {
    in_run.push_back(board.snapshot().state);
    Result<executor::Response> r = stub_.run(ctx, path, req);
    // Token counts set on the response are what the board must add up; u2 is refused before a run
    // and contributes none.
    if (r) r->tokens_in = 11, r->tokens_out = 22;
    return r;
  });
  plane_.queue_poll(503, "");
  plane_.queue_poll(401, "");
  plane_.queue_unit(unit_json("u1"));
  plane_.queue_unit(unit_json("u2", /*valid=*/false));
  stop_at_sleep_ = 5;  // the fifth follows the empty poll after u2
  int64_t before = unix_now();
  (void)work_loop(stop_, env(backend), pacing_, &board);

  EXPECT_EQ(at_sleep, (std::vector<AgentState>{AgentState::kStandingDown, AgentState::kBackingOff,
                                               AgentState::kBackingOff, AgentState::kPolling, AgentState::kPolling}));
  EXPECT_EQ(in_run, std::vector<AgentState>{AgentState::kRunning});
  Metrics m = board.snapshot();
  EXPECT_EQ(m.units[static_cast<size_t>(UnitEnding::kDone)], 1);
  EXPECT_EQ(m.units[static_cast<size_t>(UnitEnding::kPayloadRefused)], 1);
  EXPECT_EQ(m.units[static_cast<size_t>(UnitEnding::kFailed)], 0);
  EXPECT_EQ(m.tokens_in, 11);
  EXPECT_EQ(m.tokens_out, 22);
  EXPECT_EQ(m.poll_failures[static_cast<size_t>(PollFailure::kServerError)], 1);
  EXPECT_EQ(m.poll_failures[static_cast<size_t>(PollFailure::kUnauthorized)], 1);
  EXPECT_GE(m.last_poll_success, before);
  EXPECT_GE(m.last_unit_completed, before);
}

TEST_F(WorkLoop, StopDuringAUnitEndsTheLoop) {
  // Time is not advanced in this test, so the unit's 30s cannot run out and the cancel is the one
  // thing that can end it.
  FakeClock clock;
  ScopedTimeSource use(clock);
  FnExecutor backend("stub", [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::wait_for_end(ctx, 30s);
  });
  plane_.queue_unit(unit_json("u1"));
  std::thread stopper([&] {
    ASSERT_TRUE(clock.await_sleepers(1));  // the unit waits
    cancel_();
  });
  Error err = work_loop(stop_, env(backend), pacing_);
  stopper.join();
  EXPECT_TRUE(err.same(err_canceled())) << err.text();
  EXPECT_FALSE(busy_flag().load());
  EXPECT_TRUE(sleeps_.empty());
  // A stop asked for from outside is not reported as a failed or abandoned unit.
  EXPECT_TRUE(log_.lines().empty()) << testing::join(log_.lines());
}

TEST_F(WorkLoop, StopInterruptsRealSleeps) {
  struct Case {
    const char* name;
    bool headless;
    bool gpu_busy;
    int status;
  };
  const Case cases[] = {
      {"poll interval", true, false, 204},
      {"back-off", true, false, 500},
      {"stand-down", false, true, 204},
  };
  FakeClock clock;
  ScopedTimeSource use(clock);
  for (const Case& c : cases) {
    auto [s, stopIt] = with_cancel(Context());
    opts_.headless = c.headless;
    opts_.poll_interval = 1h;
    fake_.gpu_busy = c.gpu_busy;
    // A fresh LoopPacing keeps its own sleep, unlike pacing_, so the loop really waits on the fake
    // clock.
    LoopPacing real;
    real.stand_down = 1h;
    real.backoff_start = 1h;
    real.backoff_max = 2h;
    plane_.queue_poll(c.status, "");
    std::thread stopper([&] {
      // Waiting for the sleeper first means that time moves only once the loop is asleep, which
      // makes the elapsed time exactly 59 minutes rather than dependent on scheduling.
      ASSERT_TRUE(clock.await_sleepers(1));
      clock.advance(59min);
      stopIt();
    });
    auto started = Clock::now();
    Error err = work_loop(s, env(stub_), real);
    stopper.join();
    EXPECT_TRUE(err.same(err_canceled())) << c.name << ": " << err.text();
    EXPECT_EQ(Clock::now() - started, 59min) << c.name;  // the stop ended the hour's sleep
  }
  // A stop that has already happened ends the loop before any poll.
  int before = plane_.polls();
  cancel_();
  EXPECT_TRUE(work_loop(stop_, env(stub_), pacing_).same(err_canceled()));
  EXPECT_EQ(plane_.polls(), before);
}

// The longest sleeps (the command line accepts durations up to 2^63-1 ns) last: the loop has not
// polled again a century later, and the stop still ends it at once.
TEST_F(WorkLoop, LongestSleepsLastUntilTheStop) {
  struct Case {
    const char* name;
    bool headless;
    bool gpu_busy;
    int status;
    int want_polls;
    int want_probes;  // calls: a verdict asks both
  };
  const Case cases[] = {
      {"poll interval", true, false, 204, 1, 0},
      {"back-off", true, false, 500, 1, 0},
      {"stand-down", false, true, 204, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ScopedTimeSource use(clock);
    auto [s, stopIt] = with_cancel(Context());
    opts_.headless = c.headless;
    opts_.poll_interval = Duration::max();
    fake_.gpu_busy = c.gpu_busy;
    LoopPacing real;
    real.stand_down = Duration::max();
    real.backoff_start = Duration::max();
    real.backoff_max = Duration::max();
    plane_.queue_poll(c.status, "");
    // The plane and the probes count across all cases, so each case compares differences from
    // here.
    int polls = plane_.polls();
    int probes = fake_.calls;
    std::atomic<bool> returned{false};
    Error err;
    std::thread loop([&] {
      err = work_loop(s, env(stub_), real);
      returned = true;
    });
    ASSERT_TRUE(clock.await_sleepers(1));
    // A century is well within the longest Duration of about 292 years, so the sleep must still be
    // pending. A deadline that wrapped into the past would have ended it at once.
    clock.advance(100 * 24h * 365);
    EXPECT_FALSE(returned.load()) << "the sleep ended on its own";
    EXPECT_EQ(plane_.polls() - polls, c.want_polls);
    EXPECT_EQ(fake_.calls - probes, c.want_probes);
    // Needed before the join, as nothing else ends this sleep; err is read after the join, when
    // the loop's thread has finished writing it.
    stopIt();
    loop.join();
    EXPECT_TRUE(err.same(err_canceled())) << err.text();
  }
}

}  // namespace
}  // namespace hv::agent
