// The machine's sleep and idle inhibitors in the work loop, against stand-ins for logind and GNOME's
// session manager on the test's own dbus-daemons (tests/support/bus_services.h), with the unit's
// process a real child.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/inhibitor_hold.h"
#include "agent/sleep_hold.h"
#include "agent/work_loop.h"
#include "base/clock.h"
#include "base/numbers.h"
#include "base/process.h"
#include "base/unicode.h"
#include "machine/idle_inhibitors.h"
#include "support/agent_proc.h"
#include "support/bus_services.h"
#include "support/desktop.h"
#include "support/eventually.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeProbes;
using testing::FnExecutor;
using testing::LogCapture;
using testing::TestPlane;

// The two pauses differ so that a recorded sleep tells which one the loop took: 7s after a poll or
// an abandoned unit, 5s while it stands down.
constexpr Duration kPollInterval = 7s;
constexpr Duration kStandDown = 5s;

json unit_json(const std::string& id) {
  json payload{{"type", "inference"}, {"model_id", "m1"}, {"prompt", "hello"}};
  return json{{"unit_id", id}, {"job_id", "job"}, {"model_id", "m1"}, {"attempt", 1},
              {"inline_payload", payload}, {"lease_seconds", 60}};
}

// Signal 0 delivers nothing and only asks whether the process exists. The check for a positive pid
// matters: kill(0, 0) addresses the caller's own process group and would succeed, so a pid not
// read yet would pass for a live one. A child that has ended but was not reaped still counts as
// alive.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Runs work_loop against the loopback control plane with the loop's sleep replaced, so tests count
// pauses instead of waiting through them. Each test puts its own hold into probes_. The idle probe
// answers 1e9 seconds, far beyond the threshold of 60, so it gives no reason of its own to stand
// down.
class SleepAndInhibitors : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.headless = true;
    opts_.idle_threshold = 60;
    opts_.poll_interval = kPollInterval;
    cache_.dir = dir_.path() + "/models";
    pacing_.stand_down = kStandDown;
    // The sleep is recorded first, then the hook runs, then the stop is checked, so the hook sees
    // the last sleep too. With stop_at_sleep_ at 3, the third call runs on_sleep(3), cancels the
    // context and returns its error to end the loop; the earlier calls return an empty error and
    // the loop goes on.
    pacing_.sleep = [this](const Context&, Duration d) -> Error {
      sleeps_.push_back(d);
      if (on_sleep) on_sleep(static_cast<int>(sleeps_.size()));
      if (static_cast<int>(sleeps_.size()) >= stop_at_sleep_) {
        cancel_();
        return stop_.err();
      }
      return {};
    };
  }
  UnitEnv env(const executor::Executor& backend) {
    return UnitEnv{client_, backend, cache_, dir_.path() + "/outputs", opts_, probes_};
  }
  std::unique_ptr<hv::testing::TestBus> start_bus(const std::string& name) {
    auto b = hv::testing::TestBus::start(dir_.path(), name);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has one. The caller must check for null.
    EXPECT_TRUE(b) << b.error().text();
    return b ? std::move(*b) : nullptr;
  }

  hv::testing::TempDir dir_;
  TestPlane plane_;
  client::Client client_ = plane_.client();
  modelcache::Cache cache_;
  Options opts_;
  FakeProbes fake_;
  Probes probes_ = fake_.probes();
  LogCapture log_;
  // Members are built in the order they are declared, and the two references below bind into this
  // pair, so it must stay above them.
  std::pair<Context, CancelFunc> stop_pair_ = with_cancel(Context());
  Context& stop_ = stop_pair_.first;
  CancelFunc& cancel_ = stop_pair_.second;
  LoopPacing pacing_;
  std::vector<Duration> sleeps_;
  std::function<void(int)> on_sleep;  // with the number of the sleep, from 1
  // A backstop: a loop whose test sets no lower number still ends.
  int stop_at_sleep_ = 1000;
};

TEST_F(SleepAndInhibitors, SleepEndsTheUnitAtOnceAndTheAgentWaitsForTheMachineToWake) {
  // The clock stands still: the watcher's once-a-second look never comes, and the lease never
  // runs out. Only logind's signal can end the unit.
  FakeClock clock;
  ScopedTimeSource use(clock);
  auto bus = start_bus("system_bus");
  ASSERT_TRUE(bus);
  auto started = hv::testing::FakeLogind::start(bus->address());
  ASSERT_TRUE(started) << started.error().text();
  hv::testing::FakeLogind& logind = **started;
  std::shared_ptr<machine::SleepWatch> watch;
  // The starter keeps a second reference to the watch, so the test can see when the agent itself
  // has learned of the waking, which is later than the signal's sending.
  probes_.holds = std::make_shared<Holds>(std::vector<Hold>{sleep_hold([&] {
    auto w = machine::SleepWatch::start(bus->address(), machine::SleepTuning{});
    if (w) watch = *w;
    return w;
  })});

  const std::string pid_file = dir_ / "unit.pid";
  FnExecutor backend("stub", [&](const Context& ctx, const std::string&, const executor::Request&)
                                 -> Result<executor::Response> {
    Command cmd;
    // exec replaces the shell with sleep under the same pid, so the pid in the file is that of the
    // process that must die. Without it the file would name the shell only.
    cmd.argv = {"sh", "-c", "echo $$ > " + pid_file + "; exec sleep 60"};
    RunResult r = run(ctx, cmd);
    if (r.err) return fail(r.err);
    return executor::Response{"slept", 1, 1};
  });
  pid_t pid = 0;
  std::thread machine([&] {
    // The unit runs: its process is there and so is the lock; then the lid closes.
    ASSERT_TRUE(hv::testing::eventually([&] {
      // The file may still be absent or empty. Then nothing parses, pid becomes 0, alive() says no
      // and the wait goes on.
      std::optional<int64_t> p = parse_int64(trim_space(hv::testing::read_file_or_empty(pid_file)));
      pid = p ? static_cast<pid_t>(*p) : 0;
      return alive(pid) && logind.locks().size() == 1 && logind.locks()[0].held;
    }, 20s));
    // A delay lock puts the sleep off only until it is released or logind's time limit runs out,
    // so the agent has to let go of it soon.
    EXPECT_EQ(logind.locks()[0].mode, "delay");
    logind.prepare_for_sleep(true);
  });
  std::vector<bool> lock_held_at_sleep;
  std::vector<bool> unit_alive_at_sleep;
  on_sleep = [&](int n) {
    lock_held_at_sleep.push_back(!logind.locks().empty() && logind.locks()[0].held);
    unit_alive_at_sleep.push_back(alive(pid));
    if (n == 2) {  // standing down while the machine sleeps; it wakes
      logind.prepare_for_sleep(false);
      // The signal arrives asynchronously. Without this wait the loop's next look could still find
      // the machine asleep and add another stand-down to the expected sleeps.
      ASSERT_TRUE(hv::testing::eventually([&] { return !watch->sleeping(); }, 10s));
    }
  };
  plane_.queue_unit(unit_json("u1"));
  stop_at_sleep_ = 3;
  (void)work_loop(stop_, env(backend), pacing_);
  machine.join();

  // After the abandoned unit, the stand-down, and the poll after the waking.
  EXPECT_EQ(sleeps_, (std::vector<Duration>{kPollInterval, kStandDown, kPollInterval}));
  EXPECT_EQ(unit_alive_at_sleep, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(lock_held_at_sleep, (std::vector<bool>{false, false, false}));
  // The first poll fetched u1 and the second, after the waking, found the queue empty.
  EXPECT_EQ(plane_.polls(), 2);  // none while the machine slept
  EXPECT_TRUE(plane_.results().empty());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "unit u1: abandoned after 0s (the machine is going to sleep); the control plane will "
                              "re-lease it to another node",
                              "standing down: the machine is going to sleep",
                              "no longer standing down: the machine woke up",
                          }));
}

TEST_F(SleepAndInhibitors, WithoutLogindOneLineAndUnitsRunAsBefore) {
  probes_.holds = std::make_shared<Holds>(std::vector<Hold>{sleep_hold([&] {
    return machine::SleepWatch::start("unix:path=" + (dir_ / "none"), machine::SleepTuning{});
  })});
  plane_.queue_unit(unit_json("u1"));
  plane_.queue_unit(unit_json("u2"));
  FnExecutor backend("stub", [](const Context&, const std::string&, const executor::Request&)
                                 -> Result<executor::Response> { return executor::Response{"ok", 1, 2}; });
  // Both units run without a pause between them, so the first sleep comes only after the poll that
  // finds the queue empty.
  stop_at_sleep_ = 1;
  (void)work_loop(stop_, env(backend), pacing_);
  EXPECT_EQ(plane_.results().size(), 2u);
  std::vector<std::string> lines = log_.lines();
  // Three lines for two units: the failed start is logged once, not again for the second unit.
  ASSERT_EQ(lines.size(), 3u) << testing::join(lines);
  EXPECT_EQ(lines[0], "no logind: call org.freedesktop.DBus.GetNameOwner: connect to the system bus at unix:path=" +
                          (dir_ / "none") + ": no such file or directory; the machine's sleep is not watched");
  EXPECT_TRUE(lines[1].starts_with("unit u1: done in ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("unit u2: done in ")) << lines[2];
}

TEST_F(SleepAndInhibitors, AFilmPlayingStandsTheAgentDownUntilItEnds) {
  opts_.headless = false;
  auto bus = start_bus("bus");
  ASSERT_TRUE(bus);
  auto gsm = hv::testing::FakeGnomeSession::start(bus->address());
  ASSERT_TRUE(gsm) << gsm.error().text();
  auto session = std::make_shared<machine::SessionBus>(bus->address(), 300ms, 30s);
  auto inhibitors = std::make_shared<machine::IdleInhibitors>(session, nullptr);
  probes_.holds = std::make_shared<Holds>(std::vector<Hold>{inhibitor_hold(inhibitors)});
  uint32_t film = (*gsm)->inhibit("org.mozilla.firefox", "Playing video", 8);
  on_sleep = [&](int n) {
    if (n != 1) return;
    (*gsm)->uninhibit(film);
    // The signal of the film's end reaches the agent before its next look.
    ASSERT_TRUE(hv::testing::eventually([&] { return !inhibitors->first(); }, 10s));
  };
  // The first sleep is the stand-down, and the other two each follow a poll of the empty queue,
  // which gives the two polls counted below.
  stop_at_sleep_ = 3;
  FnExecutor backend("stub", [](const Context&, const std::string&, const executor::Request&)
                                 -> Result<executor::Response> { return executor::Response{"ok", 1, 2}; });
  (void)work_loop(stop_, env(backend), pacing_);
  std::vector<std::string> lines = log_.lines();
  ASSERT_GE(lines.size(), 3u) << testing::join(lines);
  EXPECT_EQ(lines[0], "standing down: idle inhibited by org.mozilla.firefox (Playing video)");
  EXPECT_EQ(lines[1], "no longer standing down: idle no longer inhibited");
  EXPECT_EQ(lines[2], "machine idle; asking for work");
  EXPECT_EQ(sleeps_.front(), kStandDown);
  EXPECT_EQ(plane_.polls(), 2);
}

}  // namespace
}  // namespace hv::agent
