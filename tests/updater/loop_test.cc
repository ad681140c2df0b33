// The update loop: the write test that can switch self-update off, the first wait, the interval
// counted from the end of each cycle, and its defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "updater_fixture.h"

namespace hv::updater {
namespace {

using namespace std::chrono_literals;
using testing::Artifact;
using testing::list_dir;

class Loop : public testing::UpdaterTest {};

const std::string kDisabledTail =
    "; this install can never auto-update (update it via its package manager, or reinstall to an agent-writable path)";

TEST(Exe, IsTheRunningProgramWithLinksResolved) {
  auto p = exe_path();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, std::filesystem::canonical("/proc/self/exe").string());
  auto d = exe_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

TEST(WritableCheck, LeavesNothingBehindOrSaysWhyItCannotWrite) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "x");
  EXPECT_FALSE(writable_check(dir.path()));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"file"});

  // Root may write almost anywhere; procfs refuses new files even to root.
  hv::Error err = writable_check("/proc");
  EXPECT_TRUE(hv::has_prefix(err.text(), "cannot write next to the binary (/proc): open /proc/.hv-agent-wtest-"))
      << err.text();
  err = writable_check(dir / "file");
  EXPECT_TRUE(hv::has_prefix(err.text(), "cannot write next to the binary (" + dir / "file" + "): open ")) << err.text();
  EXPECT_TRUE(hv::has_suffix(err.text(), ": not a directory")) << err.text();
}

// One line, no request ever, and the task ends at once although the context lives on.
TEST_F(Loop, SwitchesItselfOffWhenTheBinaryCannotBeReplaced) {
  server_.offer(204, "");
  Settings s = settings();
  s.first_wait = 0s;
  s.exe_path = "/proc/sys/kernel/hostname";
  updater::run(Context(), s);
  auto logged = log_.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(hv::has_prefix(logged[0],
                             "selfupdate: DISABLED — cannot write next to the binary (/proc/sys/kernel): open "
                             "/proc/sys/kernel/.hv-agent-wtest-"))
      << logged[0];
  EXPECT_TRUE(hv::has_suffix(logged[0], ": no such file or directory" + kDisabledTail)) << logged[0];

  // An executable that cannot be located at all: that error as it stands.
  s.exe_path = dir_ / "missing/hv-agent";
  testing::LogLines second;
  s.logger = second.logger();
  updater::run(Context(), s);
  ASSERT_EQ(second.lines().size(), 1u);
  EXPECT_EQ(second.lines()[0], "selfupdate: DISABLED — realpath " + dir_ / "missing/hv-agent" +
                                   ": no such file or directory" + kDisabledTail);
  EXPECT_TRUE(server_.checks().empty());
}

TEST_F(Loop, StopDuringTheFirstWaitEndsWithoutARequest) {
  server_.offer(204, "");
  Settings s = settings();
  s.first_wait = 60s;
  FakeClock clock;
  ScopedTimeSource use(clock);
  auto [ctx, cancel] = with_cancel(Context());
  auto start = Clock::now();
  std::thread t([&] { updater::run(ctx, s); });
  ASSERT_TRUE(clock.await_sleepers(1));
  clock.advance(59s);
  cancel();
  t.join();
  EXPECT_EQ(Clock::now() - start, 59s);
  EXPECT_TRUE(server_.checks().empty());
  EXPECT_TRUE(log_.lines().empty());
}

// Each cycle takes 400 ms (the server is slow) and fails; the next starts an interval after the
// end of the previous one, not after its start. Absent channel means stable. On a fake clock that
// moves on whenever the loop or the server sleeps.
TEST_F(Loop, WaitsFirstThenAnIntervalFromTheEndOfEachCycle) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(1);
  server_.offer(500, "{}", 400ms);
  Settings s = settings();
  s.channel = "";
  s.first_wait = 300ms;
  s.interval = 300ms;
  auto [ctx, cancel] = with_cancel(Context());
  auto start = Clock::now();
  std::thread t([&] { updater::run(ctx, s); });
  EXPECT_TRUE(testing::eventually([&] { return server_.checks().size() >= 3; }, 30s));
  cancel();
  t.join();

  auto hits = server_.checks();
  ASSERT_GE(hits.size(), 3u);
  EXPECT_EQ(hits[0].at - start, 300ms);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_EQ(hits[i].at - hits[i - 1].at, 700ms) << i;
  EXPECT_EQ(hits[0].target, "/agent/update?channel=stable&node=node-1&version=0.1.2");
  auto logged = log_.lines();
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0], "selfupdate: update check: HTTP 500");
  EXPECT_EQ(logged[1], "selfupdate: update check: HTTP 500");
}

// Whoever watches the loop hears each phase as it is entered and the error of each cycle (none for
// "nothing newer"); a loop that cannot replace the executable says so and nothing else.
TEST_F(Loop, TellsItsPhasesAndTheEndOfEachCycle) {
  std::mutex mu;
  std::vector<Phase> phases;
  std::vector<std::string> cycles;
  Settings s = settings();
  s.first_wait = 0s;
  s.interval = 20ms;
  s.on_phase = [&](Phase p) {
    std::lock_guard<std::mutex> lock(mu);
    phases.push_back(p);
  };
  s.on_cycle = [&](const hv::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    cycles.push_back(err ? err.text() : "no error");
    if (cycles.size() == 1) server_.offer(204, "");
  };
  server_.offer(500, "{}");
  auto [ctx, cancel] = with_cancel(Context());
  std::thread t([&] { updater::run(ctx, s); });
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return cycles.size() >= 2;
      },
      30s));
  cancel();
  t.join();
  ASSERT_GE(cycles.size(), 2u);
  EXPECT_EQ(cycles[0], "update check: HTTP 500");
  EXPECT_EQ(cycles[1], "no error");
  ASSERT_GE(phases.size(), 5u);
  EXPECT_EQ(std::vector<Phase>(phases.begin(), phases.begin() + 5),
            (std::vector<Phase>{Phase::kWaiting, Phase::kChecking, Phase::kWaiting, Phase::kChecking, Phase::kWaiting}));

  phases.clear();
  cycles.clear();
  s.exe_path = "/proc/sys/kernel/hostname";
  updater::run(Context(), s);
  EXPECT_EQ(phases, std::vector<Phase>{Phase::kUnavailable});
  EXPECT_TRUE(cycles.empty());
}

}  // namespace
}  // namespace hv::updater
