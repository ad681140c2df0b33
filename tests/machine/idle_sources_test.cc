// The idle sources of a desktop session against real programs: which sources each session lists, the
// ext-idle-notify-v1 source against hv-idle-compositor over a real Wayland socket, and the session
// bus sources against dbus-daemon and GNOME's mutter running headless. Hangs (SIGSTOP) and deaths
// (SIGKILL) of the bus or the compositor.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "machine/idle_source.h"
#include "machine/probes.h"
#include "machine/session_bus.h"
#include "machine/wayland_idle.h"
#include "support/agent_proc.h"
#include "support/desktop.h"

namespace hv::machine {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestBus;
using testing::TestCompositor;
using testing::TestMutter;

// A call that hangs is cut off after the timeout; this is far above it, for a loaded machine.
constexpr auto kHangBound = 5s;

std::string err_text(const Result<double>& r) { return r ? "(no error)" : r.error().text(); }

TEST(IdleSessions, SourcesOfEachSession) {
  const std::string mutter = "GNOME Mutter IdleMonitor on the session bus";
  const std::string saver = "org.freedesktop.ScreenSaver on the session bus";
  const std::string notify = "ext-idle-notify-v1 on Wayland display wayland-0";
  const std::string xwayland = "xprintidle on Xwayland display :0 (sees input to X11 windows only)";
  const std::string bus = "unix:path=/run/user/1000/bus";
  struct Case {
    const char* name;
    Session session;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"KDE Plasma on Wayland", {"wayland-0", ":0", bus, "wayland", "KDE"}, {notify, mutter, saver, xwayland}},
      {"GNOME on Wayland: Mutter's exact counter first", {"wayland-0", ":0", bus, "wayland", "ubuntu:GNOME"},
       {mutter, notify, saver, xwayland}},
      {"sway without a session bus or Xwayland", {"wayland-0", "", "", "", "sway"}, {notify}},
      {"Wayland session whose WAYLAND_DISPLAY was not imported", {"", ":0", bus, "wayland", "GNOME"},
       {mutter, saver, xwayland}},
      {"X11 session: xprintidle alone, as always", {"", ":0", bus, "x11", "GNOME"}, {"xprintidle on X display :0"}},
      {"X display without hints", {"", ":1", "", "", ""}, {"xprintidle on X display :1"}},
      {"session bus alone (no display imported)", {"", "", bus, "", ""}, {mutter, saver}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (const auto& s : session_idle_sources(c.session, IdleTuning{})) names.push_back(s->name());
    EXPECT_EQ(names, c.sources);
  }
  EXPECT_EQ(why_no_idle_source(), "no WAYLAND_DISPLAY, DISPLAY or DBUS_SESSION_BUS_ADDRESS");
}

// ---- ext-idle-notify-v1 -----------------------------------------------------------------------

class WaylandIdleSource : public ::testing::Test {
 protected:
  void start_compositor(bool with_notifier = true) {
    auto c = TestCompositor::start(dir_.path(), kName, with_notifier);
    ASSERT_TRUE(c) << c.error().text();
    compositor_ = std::move(*c);
  }
  std::unique_ptr<IdleSource> source(double threshold, std::chrono::milliseconds retry_after = 30s) {
    IdleTuning t;
    t.threshold_seconds = threshold;
    t.call_timeout = 300ms;
    t.retry_after = retry_after;
    return wayland_idle_source(dir_ / kName, t);  // an absolute path: no XDG_RUNTIME_DIR needed
  }

  static constexpr const char* kName = "wayland-hv";
  TempDir dir_;
  std::unique_ptr<TestCompositor> compositor_;
};

TEST_F(WaylandIdleSource, IdledAndResumed) {
  start_compositor();
  auto src = source(0.4);
  EXPECT_EQ(src->name(), "ext-idle-notify-v1 on Wayland display " + (dir_ / kName));

  auto first = src->idle_seconds();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_LT(*first, 0.4);  // not idle yet: short of the threshold
  EXPECT_TRUE(compositor_->proc().wait_for_out("notification 400\n")) << compositor_->proc().out();

  ASSERT_TRUE(compositor_->proc().wait_for_out("idled\n"));
  auto idled = src->idle_seconds();
  ASSERT_TRUE(idled) << idled.error().text();
  EXPECT_GE(*idled, 0.4);
  std::this_thread::sleep_for(300ms);
  auto later = src->idle_seconds();
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_GE(*later, *idled + 0.25);  // the threshold and the time since the event was read

  compositor_->input();
  ASSERT_TRUE(compositor_->proc().wait_for_out("resumed\n"));
  auto resumed = src->idle_seconds();
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_LT(*resumed, 0.3);
}

TEST_F(WaylandIdleSource, InputThatNeverPausesStaysShortOfTheThreshold) {
  // The compositor sends nothing while the seat stays busy, so the time since the notification was
  // made grows past the threshold; the source must still say "in use".
  start_compositor();
  auto src = source(0.6);
  ASSERT_TRUE(src->idle_seconds());
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(200ms);
    compositor_->input();
  }
  auto busy = src->idle_seconds();
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_LT(*busy, 0.6);
  EXPECT_EQ(compositor_->proc().out().find("idled"), std::string::npos) << compositor_->proc().out();
}

TEST_F(WaylandIdleSource, NoCompositorOrNoProtocol) {
  auto src = source(1);
  auto none = src->idle_seconds();
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), err_no_idle_source()));
  EXPECT_EQ(none.error().text(),
            "machine: no idle source: connect to " + (dir_ / kName) + ": no such file or directory");

  start_compositor(false);
  auto bare = src->idle_seconds();
  ASSERT_FALSE(bare);
  EXPECT_TRUE(is(bare.error(), err_no_idle_source()));
  EXPECT_EQ(bare.error().text(), "machine: no idle source: the compositor offers no ext_idle_notifier_v1");
}

TEST_F(WaylandIdleSource, HungCompositorIsCutOffAndAskedAgainLater) {
  start_compositor();
  auto src = source(60, 1s);
  ASSERT_TRUE(src->idle_seconds());

  compositor_->proc().signal(SIGSTOP);
  auto start = Clock::now();
  auto hung = src->idle_seconds();
  EXPECT_LT(Clock::now() - start, kHangBound);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(is(hung.error(), err_no_idle_source()));
  EXPECT_EQ(hung.error().text(), "machine: no idle source: no answer within 300ms");
  // Within the wait after a hang nothing is asked: the answer comes at once.
  auto waiting = src->idle_seconds();
  EXPECT_EQ(err_text(waiting),
            "machine: no idle source: the compositor did not answer within 300ms; not asked again for 1s");

  compositor_->proc().signal(SIGCONT);
  std::this_thread::sleep_for(1100ms);
  auto back = src->idle_seconds();
  EXPECT_TRUE(back) << err_text(back);
  EXPECT_TRUE(compositor_->proc().wait_for_out("notification 60000\n", 2)) << "no new connection";
}

TEST_F(WaylandIdleSource, KilledCompositorIsLostThenFoundAgain) {
  start_compositor();
  auto src = source(60);
  ASSERT_TRUE(src->idle_seconds());

  compositor_->proc().kill();
  auto lost = src->idle_seconds();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(is(lost.error(), err_no_idle_source()));
  EXPECT_TRUE(lost.error().text().starts_with("machine: no idle source: connection lost: ")) << lost.error().text();
  auto gone = src->idle_seconds();
  EXPECT_TRUE(err_text(gone).starts_with("machine: no idle source: connect to ")) << err_text(gone);

  start_compositor();  // the same socket name, as a restarted compositor takes it
  auto back = src->idle_seconds();
  EXPECT_TRUE(back) << err_text(back);
}

// The source tells of input as it happens: a wait ends at the "resumed" event (one sent before the
// wait began included), at the end of its context, or at its deadline; without a compositor it
// just waits.
TEST_F(WaylandIdleSource, WaitEndsAtInput) {
  auto src = source(0.15);
  EXPECT_TRUE(src->signals_input());
  auto start = Clock::now();
  EXPECT_FALSE(src->wait_for_input(Context::background(), deadline_after(200ms)));  // not connected
  EXPECT_GE(Clock::now() - start, 200ms);

  start_compositor();
  ASSERT_TRUE(src->idle_seconds());
  ASSERT_TRUE(compositor_->proc().wait_for_out("idled\n"));
  start = Clock::now();
  EXPECT_FALSE(src->wait_for_input(Context::background(), deadline_after(200ms)));  // idled is no input
  EXPECT_GE(Clock::now() - start, 200ms);

  compositor_->input();  // sent before the wait: read by it
  EXPECT_TRUE(src->wait_for_input(Context::background(), deadline_after(kHangBound)));
  auto resumed = src->idle_seconds();
  ASSERT_TRUE(resumed) << err_text(resumed);
  EXPECT_LT(*resumed, 0.15);

  ASSERT_TRUE(compositor_->proc().wait_for_out("idled\n", 2));
  std::thread owner([&] {
    std::this_thread::sleep_for(100ms);
    compositor_->input();
  });
  start = Clock::now();
  EXPECT_TRUE(src->wait_for_input(Context::background(), deadline_after(20s)));
  EXPECT_LT(Clock::now() - start, kHangBound);
  owner.join();

  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = Clock::now();
  EXPECT_FALSE(src->wait_for_input(ctx, deadline_after(20s)));
  EXPECT_LT(Clock::now() - start, kHangBound);
  stopper.join();
}

// ---- the session bus --------------------------------------------------------------------------

class BusIdleSource : public ::testing::Test {
 protected:
  void start_bus() {
    auto b = TestBus::start(dir_.path());
    ASSERT_TRUE(b) << b.error().text();
    bus_ = std::move(*b);
  }
  std::shared_ptr<SessionBus> connection(std::chrono::milliseconds retry_after = 30s) {
    return std::make_shared<SessionBus>("unix:path=" + (dir_ / "bus"), 300ms, retry_after);
  }

  TempDir dir_;
  std::unique_ptr<TestBus> bus_;
};

TEST_F(BusIdleSource, MutterCountsResetsAndTellsOfInput) {
  if (!TestMutter::installed()) GTEST_SKIP() << "mutter is not installed";
  start_bus();
  auto m = TestMutter::start(dir_.path(), bus_->address(), "wayland-mutter");
  ASSERT_TRUE(m) << m.error().text();
  auto src = mutter_idle_source(connection());
  EXPECT_EQ(src->name(), "GNOME Mutter IdleMonitor on the session bus");

  ASSERT_FALSE((*m)->reset_idle());
  auto first = src->idle_seconds();
  ASSERT_TRUE(first) << first.error().text();
  std::this_thread::sleep_for(1200ms);
  auto second = src->idle_seconds();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_GE(*second - *first, 1.0);

  ASSERT_FALSE((*m)->reset_idle());
  auto third = src->idle_seconds();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_LT(*third, *second);
  EXPECT_LT(*third, 1.0);

  // Mutter tells of input through a user-active watch: the wait arms one, ends when it fires, and
  // arms a new one for the next wait (Mutter drops a watch once it has fired); the end of the
  // context ends the wait.
  EXPECT_TRUE(src->signals_input());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A wait whose time is up arms the watch and returns at once.
    EXPECT_FALSE(src->wait_for_input(Context::background(), Clock::now()));
    ASSERT_FALSE((*m)->reset_idle());
    EXPECT_TRUE(src->wait_for_input(Context::background(), deadline_after(kHangBound)));
    auto start = Clock::now();
    EXPECT_FALSE(src->wait_for_input(Context::background(), deadline_after(300ms)));  // fired once only
    EXPECT_GE(Clock::now() - start, 300ms);
  }

  std::thread owner([&] {
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE((*m)->reset_idle());
  });
  auto start = Clock::now();
  EXPECT_TRUE(src->wait_for_input(Context::background(), deadline_after(20s)));
  EXPECT_LT(Clock::now() - start, kHangBound);
  owner.join();

  auto [ctx, cancel] = with_cancel(Context::background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  start = Clock::now();
  EXPECT_FALSE(src->wait_for_input(ctx, deadline_after(20s)));
  EXPECT_LT(Clock::now() - start, kHangBound);
  stopper.join();

  // A hung bus: cut off, then left alone for the wait, then asked again.
  auto hung_src = mutter_idle_source(connection(1s));
  ASSERT_TRUE(hung_src->idle_seconds());
  bus_->proc().signal(SIGSTOP);
  start = Clock::now();
  auto hung = hung_src->idle_seconds();
  EXPECT_LT(Clock::now() - start, kHangBound);
  EXPECT_EQ(err_text(hung),
            "machine: no idle source: call org.gnome.Mutter.IdleMonitor.GetIdletime: no answer within 300ms");
  EXPECT_EQ(err_text(hung_src->idle_seconds()),
            "machine: no idle source: call org.gnome.Mutter.IdleMonitor.GetIdletime: the session bus did not "
            "answer within 300ms; not asked again for 1s");
  bus_->proc().signal(SIGCONT);
  std::this_thread::sleep_for(1100ms);
  auto back = hung_src->idle_seconds();
  EXPECT_TRUE(back) << err_text(back);
}

TEST_F(BusIdleSource, ServiceMissingBusGoneAndBack) {
  auto conn = connection();
  auto saver = screensaver_idle_source(conn);
  auto mutter = mutter_idle_source(conn);  // the same connection

  auto no_bus = saver->idle_seconds();
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(is(no_bus.error(), err_no_idle_source()));
  EXPECT_EQ(no_bus.error().text(),
            "machine: no idle source: call org.freedesktop.ScreenSaver.GetSessionIdleTime: connect to the session bus "
            "at unix:path=" +
                (dir_ / "bus") + ": no such file or directory");

  // A bus without the service: the name is not started by activation, the error comes at once.
  start_bus();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first bus" : "bus started again");
    auto missing = saver->idle_seconds();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is(missing.error(), err_no_idle_source()));
    EXPECT_TRUE(missing.error().text().starts_with(
        "machine: no idle source: call org.freedesktop.ScreenSaver.GetSessionIdleTime: "
        "org.freedesktop.DBus.Error.NameHasNoOwner: "))
        << missing.error().text();
    EXPECT_TRUE(err_text(mutter->idle_seconds()).find("org.freedesktop.DBus.Error.NameHasNoOwner") !=
                std::string::npos);
    if (round == 0) {
      bus_->proc().kill();
      auto lost = saver->idle_seconds();
      ASSERT_FALSE(lost);
      EXPECT_TRUE(is(lost.error(), err_no_idle_source()));
      bus_.reset();
      start_bus();  // the same address: the connection is made again
    }
  }
}

}  // namespace
}  // namespace hv::machine
