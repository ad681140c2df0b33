// Idle inhibitors and the machine's sleep against stand-ins for GNOME's session manager and logind
// (tests/support/bus_services.h) on private dbus-daemons, one playing the session bus and one the
// system bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "machine/idle_inhibitors.h"
#include "machine/session_bus.h"
#include "machine/sleep_watch.h"
#include "support/agent_proc.h"
#include "support/bus_services.h"
#include "support/desktop.h"
#include "support/eventually.h"

namespace hv::machine {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeGnomeSession;
using testing::FakeLogind;
using testing::TempDir;
using testing::TestBus;

// A call that hangs is cut off after the timeout; this is far above it, for a loaded machine.
constexpr auto kHangBound = 5s;

class Inhibitors : public ::testing::Test {
 protected:
  std::shared_ptr<SessionBus> connect(const std::string& address, const std::string& what = "session bus") {
    return std::make_shared<SessionBus>(address, 300ms, 30s, what);
  }
  std::unique_ptr<TestBus> start_bus(const std::string& name) {
    auto b = TestBus::start(dir_.path(), name);
    EXPECT_TRUE(b) << b.error().text();
    return b ? std::move(*b) : nullptr;
  }

  TempDir dir_;
};

std::string words_of(const std::optional<IdleInhibitor>& i) { return i ? inhibitor_words(*i) : "(none)"; }

TEST_F(Inhibitors, GnomeSessionManagerIsAskedOnlyAfterItSignalsAChange) {
  auto bus = start_bus("bus");
  ASSERT_TRUE(bus);
  auto gsm = FakeGnomeSession::start(bus->address());
  ASSERT_TRUE(gsm) << gsm.error().text();
  FakeGnomeSession& session = **gsm;
  IdleInhibitors inhibitors(connect(bus->address()), nullptr);

  EXPECT_EQ(words_of(inhibitors.first()), "(none)");
  EXPECT_EQ(words_of(inhibitors.first()), "(none)");
  EXPECT_EQ(session.is_inhibited_calls(), 1);  // nothing changed: nothing asked

  // Suspend alone is not idle: asked again on the signal, and still none.
  session.inhibit("org.gnome.Nautilus", "Copying files", 4);
  EXPECT_TRUE(eventually([&] { return !inhibitors.first() && session.is_inhibited_calls() == 2; }, 10s));

  uint32_t film = session.inhibit("org.mozilla.firefox", "Playing video", 4 | 8);
  EXPECT_TRUE(eventually([&] { return inhibitors.first().has_value(); }, 10s));
  EXPECT_EQ(words_of(inhibitors.first()), "idle inhibited by org.mozilla.firefox (Playing video)");
  int calls = session.is_inhibited_calls();
  EXPECT_EQ(words_of(inhibitors.first()), "idle inhibited by org.mozilla.firefox (Playing video)");
  EXPECT_EQ(session.is_inhibited_calls(), calls);

  session.uninhibit(film);
  EXPECT_TRUE(eventually([&] { return !inhibitors.first(); }, 10s));

  // Another program's words reach the log on one line, printable.
  session.inhibit("evil\napp\x1b[2J", std::string(200, 'r'), 8);
  EXPECT_TRUE(eventually([&] { return inhibitors.first().has_value(); }, 10s));
  EXPECT_EQ(words_of(inhibitors.first()), "idle inhibited by evil?app?[2J (" + std::string(80, 'r') + ")");

  // The session manager gone: its inhibitors with it.
  gsm->reset();
  EXPECT_TRUE(eventually([&] { return !inhibitors.first(); }, 10s));
}

TEST_F(Inhibitors, LogindIdleInhibitorsAndAHungSystemBus) {
  auto bus = start_bus("system_bus");
  ASSERT_TRUE(bus);
  auto ld = FakeLogind::start(bus->address());
  ASSERT_TRUE(ld) << ld.error().text();
  IdleInhibitors inhibitors(nullptr, connect(bus->address(), "system bus"));

  EXPECT_EQ(words_of(inhibitors.first()), "(none)");
  (*ld)->add_lock("sleep", "GNOME Shell", "Blocking sleep", "delay");
  (*ld)->add_lock("handle-lid-switch", "UPower", "lid", "block");
  EXPECT_EQ(words_of(inhibitors.first()), "(none)");
  (*ld)->add_lock("sleep:idle", "presenter", "Slides on the projector", "block");
  EXPECT_EQ(words_of(inhibitors.first()), "idle inhibited by presenter (Slides on the projector)");

  bus->proc().signal(SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(words_of(inhibitors.first()), "(none)");
  EXPECT_EQ(words_of(inhibitors.first()), "(none)");  // not asked again for a while: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangBound);
  bus->proc().signal(SIGCONT);
}

TEST_F(Inhibitors, NoLogindToWatch) {
  auto none = SleepWatch::start("unix:path=" + (dir_ / "system_bus"), SleepTuning{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "call org.freedesktop.DBus.GetNameOwner: connect to the system bus at unix:path=" +
                                     (dir_ / "system_bus") + ": no such file or directory");

  auto bus = start_bus("system_bus");
  ASSERT_TRUE(bus);
  auto absent = SleepWatch::start(bus->address(), SleepTuning{});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().text().starts_with(
      "call org.freedesktop.DBus.GetNameOwner: org.freedesktop.DBus.Error.NameHasNoOwner: "))
      << absent.error().text();
}

TEST_F(Inhibitors, SleepLockWhileAUnitRunsAndPrepareForSleep) {
  auto bus = start_bus("system_bus");
  ASSERT_TRUE(bus);
  auto started = FakeLogind::start(bus->address());
  ASSERT_TRUE(started) << started.error().text();
  FakeLogind& logind = **started;
  std::atomic<bool> on_battery{false};
  SleepTuning tuning;
  tuning.on_battery = [&] { return on_battery.load(); };
  auto made = SleepWatch::start(bus->address(), tuning);
  ASSERT_TRUE(made) << made.error().text();
  SleepWatch& watch = **made;
  using Lock = FakeLogind::Lock;
  auto lock_is = [](const Lock& l, bool held) {
    return l.what == "sleep" && l.who == "hv-agent" && l.why == "running a work unit" && l.mode == "delay" &&
           l.held == held;
  };

  EXPECT_FALSE(watch.sleeping());
  std::atomic<int> calls{0};
  std::shared_ptr<void> unit = watch.hold_off([&] { ++calls; });
  ASSERT_EQ(logind.locks().size(), 1u);
  EXPECT_TRUE(lock_is(logind.locks()[0], true));

  logind.prepare_for_sleep(true);
  EXPECT_TRUE(eventually([&] { return calls == 1; }, 10s));
  EXPECT_TRUE(watch.sleeping());
  EXPECT_TRUE(lock_is(logind.locks()[0], true));  // until the unit is over
  unit.reset();
  EXPECT_TRUE(lock_is(logind.locks()[0], false));

  // A unit that starts on the way to sleep is ended at once, and takes no lock.
  unit = watch.hold_off([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  unit.reset();
  EXPECT_EQ(logind.locks().size(), 1u);

  logind.prepare_for_sleep(false);
  EXPECT_TRUE(eventually([&] { return !watch.sleeping(); }, 10s));
  EXPECT_EQ(calls, 2);

  // On battery: no lock, but sleep still ends the unit.
  on_battery = true;
  unit = watch.hold_off([&] { ++calls; });
  EXPECT_EQ(logind.locks().size(), 1u);
  logind.prepare_for_sleep(true);
  EXPECT_TRUE(eventually([&] { return calls == 3; }, 10s));
  unit.reset();

  // A watch started on the way to sleep learns it from logind's property.
  auto late = SleepWatch::start(bus->address(), SleepTuning{});
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_TRUE(eventually([&] { return (*late)->sleeping(); }, 10s));
}

}  // namespace
}  // namespace hv::machine
