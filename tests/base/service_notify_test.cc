// The notification protocol against a socket of the test's own, as a service manager listens.
#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/environment.h"
#include "support/notify_socket.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;
using testing::NotifySocket;

// READY=1 goes once, with the status; a status goes when it changes; outside text in it cannot
// add an assignment of its own. A path and an abstract name both reach the socket.
TEST(ServiceNotify, ReadyOnceAndEachNewStatusWithControlsEscaped) {
  for (bool abstract : {false, true}) {
    NotifySocket sock(abstract);
    MapEnvironment env({{"NOTIFY_SOCKET", sock.address()}, {"WATCHDOG_USEC", std::nullopt}});
    ScopedEnvironment scoped(env);
    ServiceNotifier n;
    ASSERT_TRUE(n.enabled());
    EXPECT_FALSE(n.watched());
    n.ready("waiting to be claimed (code ABCD-1234)");
    n.ready("asking for work");
    n.status("waiting to be claimed (code ABCD-1234)");
    n.status("working on unit u-evil\nMAINPID=1\nREADY=1");
    n.status("working on unit u-evil\nMAINPID=1\nREADY=1");
    n.ping();
    EXPECT_EQ(sock.next(), "READY=1\nSTATUS=waiting to be claimed (code ABCD-1234)") << sock.address();
    EXPECT_EQ(sock.next(), "STATUS=working on unit u-evil\\nMAINPID=1\\nREADY=1") << sock.address();
    EXPECT_EQ(sock.drain(), Messages{}) << sock.address();
  }
}

// Half the interval apart through a sleep, the first at once; none where the watchdog is meant for
// another process or not set.
TEST(ServiceNotify, WatchdogPingsAtHalfTheIntervalThroughASleep) {
  struct Case {
    std::optional<std::string> usec, pid;
    size_t pings;
  } cases[] = {
      {"10000000", std::nullopt, 7},                // 0, 5, ..., 30 s
      {"10000000", std::to_string(getpid()), 7},
      {"10000000", std::to_string(getpid() + 1), 0},
      {std::nullopt, std::nullopt, 0},
      {"0", std::nullopt, 0},
      {"ten", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    NotifySocket sock;
    MapEnvironment env({{"NOTIFY_SOCKET", sock.address()}, {"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}});
    ScopedEnvironment scoped(env);
    FakeClock clock;
    ScopedTimeSource time(clock);
    clock.auto_advance(1);
    ServiceNotifier n;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(n.sleep(Context(), 30s));
    EXPECT_EQ(Clock::now() - start, 30s);
    n.ping();  // too soon after the last
    EXPECT_EQ(sock.drain(), Messages(c.pings, "WATCHDOG=1")) << c.usec.value_or("unset");
  }
}

// The keeper pings while its context lives and not after: a step that overruns it goes unpinged.
TEST(ServiceNotify, KeeperPingsOnlyWhileItsContextLives) {
  NotifySocket sock;
  MapEnvironment env({{"NOTIFY_SOCKET", sock.address()}, {"WATCHDOG_USEC", "2000000"}});
  ScopedEnvironment scoped(env);
  FakeClock clock;
  ScopedTimeSource time(clock);
  ServiceNotifier n;
  auto [live, end] = with_cancel(Context());
  {
    WatchdogKeeper keeper(n, live);
    ASSERT_TRUE(clock.await_sleepers(1));
    clock.advance(1s);
    clock.advance(1s);
    ASSERT_TRUE(clock.await_sleepers(1));
    EXPECT_EQ(sock.drain(), Messages(3, "WATCHDOG=1"));
    end();
    clock.advance(5s);
    EXPECT_EQ(sock.drain(), Messages{});
  }
}

}  // namespace
}  // namespace hv
