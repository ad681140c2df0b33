// The choice among a session's idle sources: the best that answers, a fallback logged once, the
// way back up, and none at all.
#include "agent/idle_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/unit_fixtures.h"
#include "base/clock.h"
#include "base/format.h"
#include "machine/probes.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// A source whose answers a test sets, counting how often it is asked.
struct ScriptedSource : machine::IdleSource {
  explicit ScriptedSource(std::string n) : label(std::move(n)) {}
  const std::string& name() const override { return label; }
  Result<double> idle_seconds() override {
    ++asked;
    return answer;
  }
  bool signals_input() const override { return signals; }
  bool wait_for_input(const Context& /*ctx*/, Clock::time_point /*deadline*/) override {
    ++waited;
    return true;  // input told at once
  }
  void down(const std::string& why) { answer = fail(errorf("%w: %s", machine::err_no_idle_source(), why)); }

  std::string label;
  Result<double> answer = 100.0;
  int asked = 0;
  bool signals = false;
  int waited = 0;
};

struct Sources {
  std::vector<ScriptedSource*> s;
  std::vector<std::unique_ptr<machine::IdleSource>> owned;
  explicit Sources(std::vector<std::string> names) {
    for (auto& n : names) {
      auto p = std::make_unique<ScriptedSource>(n);
      s.push_back(p.get());
      owned.push_back(std::move(p));
    }
  }
};

TEST(IdleMonitor, UsesTheBestThatAnswersAndSaysSo) {
  LogCapture log;
  Sources src({"mutter", "notify", "xwayland"});
  src.s[0]->down("NameHasNoOwner");
  src.s[1]->answer = 7.0;
  IdleMonitor m(std::move(src.owned), "nothing");
  for (int i = 0; i < 3; ++i) {
    auto r = m.idle_seconds();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7.0);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"idle source: notify"});
  EXPECT_EQ(src.s[0]->asked, 1);  // a better one is asked again only after the recheck period
  EXPECT_EQ(src.s[1]->asked, 3);
  EXPECT_EQ(src.s[2]->asked, 0);
}

TEST(IdleMonitor, NoneAtStartSaysWhy) {
  {
    LogCapture log;
    IdleMonitor empty({}, "no WAYLAND_DISPLAY, DISPLAY or DBUS_SESSION_BUS_ADDRESS");
    auto r = empty.idle_seconds();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), machine::err_no_idle_source()));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"idle source: none (no WAYLAND_DISPLAY, DISPLAY or "
                                                    "DBUS_SESSION_BUS_ADDRESS); the presence gate judges the GPU alone"});
  }
  LogCapture log;
  Sources src({"mutter", "xprintidle on X display :0"});
  src.s[0]->down("call x: NameHasNoOwner");
  src.s[1]->down("xprintidle not found");
  IdleMonitor m(std::move(src.owned), "unused");
  auto r = m.idle_seconds();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), machine::err_no_idle_source()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "idle source: none (mutter: call x: NameHasNoOwner; xprintidle on X display :0: "
                             "xprintidle not found); the presence gate judges the GPU alone"});
}

TEST(IdleMonitor, FallsBackOnceAndGoesBackUp) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  LogCapture log;
  Sources src({"notify", "mutter", "xwayland"});
  IdleMonitor m(std::move(src.owned), "nothing", 200ms);
  ASSERT_EQ(*m.idle_seconds(), 100.0);

  src.s[0]->down("no answer within 500ms");
  src.s[1]->down("NameHasNoOwner");
  src.s[2]->answer = 3.0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*m.idle_seconds(), 3.0);
  EXPECT_EQ(src.s[0]->asked, 2);  // lost once; not asked again before the recheck period

  src.s[0]->answer = 1.0;
  clock.advance(199ms);
  EXPECT_EQ(*m.idle_seconds(), 3.0);  // the recheck period from the fall-back has not passed
  EXPECT_EQ(src.s[0]->asked, 2);
  clock.advance(1ms);
  EXPECT_EQ(*m.idle_seconds(), 1.0);
  EXPECT_EQ(*m.idle_seconds(), 1.0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "idle source: notify",
                             "idle source notify failed: no answer within 500ms; falling back to xwayland",
                             "idle source notify answers; using it in place of xwayland",
                         }));
}

TEST(IdleMonitor, NoneLeftAsksEverySourceEachTime) {
  // An X11 session's xprintidle was asked at every verdict, and still is once it failed.
  LogCapture log;
  Sources src({"xprintidle on X display :0"});
  IdleMonitor m(std::move(src.owned), "nothing", 1h);
  ASSERT_TRUE(m.idle_seconds());
  src.s[0]->down("exec xprintidle: exit status 1");
  for (int i = 0; i < 3; ++i) {
    auto r = m.idle_seconds();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "machine: no idle source: exec xprintidle: exit status 1");
  }
  EXPECT_EQ(src.s[0]->asked, 4);
  src.s[0]->answer = 2.0;
  EXPECT_EQ(*m.idle_seconds(), 2.0);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "idle source: xprintidle on X display :0",
                "idle source xprintidle on X display :0 failed: exec xprintidle: exit status 1; falling back to none "
                "(the presence gate judges the GPU alone)",
                "idle source xprintidle on X display :0 answers; using it in place of none (the presence gate judges "
                "the GPU alone)",
            }));
}

TEST(IdleMonitor, AnUnreadableAnswerIsNoFallback) {
  // Not the want of a source: the verdict stands the agent down on it, as before.
  LogCapture log;
  Sources src({"xprintidle", "other"});
  IdleMonitor m(std::move(src.owned), "nothing");
  ASSERT_TRUE(m.idle_seconds());
  src.s[0]->answer = fail(Error::make("garbled"));
  auto r = m.idle_seconds();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "garbled");
  EXPECT_EQ(src.s[1]->asked, 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"idle source: xprintidle"});
}

// A wait for input goes to the source in use when that one signals input; before the first
// answer, with a polled source in use, or with none, the monitor waits out the time itself.
TEST(IdleMonitor, WaitsOnTheSourceInUseWhereItSignals) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(1);
  LogCapture log;
  Sources src({"mutter", "xwayland"});
  src.s[0]->signals = true;
  src.s[0]->down("NameHasNoOwner");
  IdleMonitor m(std::move(src.owned), "nothing", 1s);
  auto waits_out = [&] {
    auto start = Clock::now();
    bool told = m.wait_for_input(Context::background(), start + 1s);
    return !told && Clock::now() - start == 1s;
  };

  EXPECT_TRUE(waits_out());  // no source chosen yet
  ASSERT_TRUE(m.idle_seconds());
  EXPECT_TRUE(waits_out());  // xprintidle in use: polled
  EXPECT_EQ(src.s[0]->waited, 0);

  src.s[0]->answer = 5.0;
  ASSERT_TRUE(m.idle_seconds());  // the recheck a second later finds Mutter back
  EXPECT_TRUE(m.wait_for_input(Context::background(), Clock::now() + 1s));
  EXPECT_EQ(src.s[0]->waited, 1);
}

}  // namespace
}  // namespace hv::agent
