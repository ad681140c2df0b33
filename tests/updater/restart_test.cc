// Cycles that swap the executable and restart: they end their process, so each runs in a child
// forked from this (still single-threaded) test process before the release server starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/text.h"
#include "support/agent_proc.h"
#include "support/notify_socket.h"
#include "support/scoped_env.h"
#include "updater/internal.h"
#include "updater_fixture.h"

namespace hv::updater {
namespace {

using namespace std::chrono_literals;
using testing::Artifact;
using hv::testing::lines_of;
using testing::list_dir;
using testing::read_file;

// The restart as it is outside a service manager, wherever the tests themselves run.
class Restart : public testing::ChildTest {
  hv::testing::ScopedEnv no_notify_socket_{"NOTIFY_SOCKET", std::nullopt};
  hv::testing::ScopedEnv no_invocation_id_{"INVOCATION_ID", std::nullopt};
};

// The new program records how it was started.
std::string recorder(const std::string& out) {
  return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + out + ".tmp && mv " + out + ".tmp " + out + "\n";
}

// Started through a symbolic link: the file it points to is replaced, the link stays, the old
// program becomes the backup (replacing an earlier one), and the new program is started under the
// resolved path with the same arguments; the old process exits with status 0.
TEST_F(Restart, SwapsTheLinkTargetKeepsABackupAndRestartsWithTheSameArguments) {
  testing::TempDir out_dir;
  const std::string out = out_dir / "argv";
  std::filesystem::create_directories(dir_ / "real");
  std::filesystem::create_directories(dir_ / "bin");
  const std::string real = dir_ / "real/hv-agent";
  testing::write_file(real, testing::kOldProgram, 0755);
  testing::write_file(dir_ / "real/hv-agent.old", "ancient", 0755);
  const std::string link = dir_ / "bin/hv-agent";
  ASSERT_EQ(::symlink("../real/hv-agent", link.c_str()), 0);

  const std::string program = recorder(out);
  Artifact a = serve("new", program);
  server_.offer(200, offer_for("0.2.0", a));
  const std::string log_file = out_dir / "log";
  Settings s = settings();
  s.exe_path = link;
  s.busy = [] { return false; };
  s.logger = testing::file_logger(log_file);

  testing::ChildRun run = testing::run_in_child(server_, [&] { (void)check_once(Context(), s); }, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << read_file(log_file);
  EXPECT_EQ(read_file(log_file), "selfupdate: 0.1.2 -> 0.2.0 applied, restarting\n");

  ASSERT_TRUE(testing::eventually([&] { return testing::exists(out); }, 10s));
  std::vector<std::string> want{std::filesystem::canonical(real).string()};
  for (const std::string& arg : testing::own_args()) want.push_back(arg);
  EXPECT_EQ(lines_of(read_file(out)), want);

  EXPECT_EQ(read_file(real), program);
  EXPECT_EQ(testing::mode_of(real), 0755u);
  EXPECT_EQ(read_file(dir_ / "real/hv-agent.old"), testing::kOldProgram);
  EXPECT_EQ(list_dir(dir_ / "real"), (std::vector<std::string>{"hv-agent", "hv-agent.old"}));
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "../real/hv-agent");
}

// Under a service manager (NOTIFY_SOCKET, or INVOCATION_ID alone) the new program replaces the
// process in place, same process id and arguments, and a manager listening on NOTIFY_SOCKET is
// told first; the exit status the manager sees is the new program's.
class RestartUnderAManager : public testing::ChildTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartUnderAManager, TheNewProgramTakesTheSameProcess) {
  const bool notify_socket = GetParam();
  testing::TempDir out_dir;
  const std::string out = out_dir / "argv";
  const std::string program =
      "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$0\" \"$@\" > " + out + ".tmp && mv " + out + ".tmp " + out + "\nexit 7\n";
  Artifact a = serve("new", program);
  server_.offer(200, offer_for("0.2.0", a));
  const std::string log_file = out_dir / "log";
  Settings s = settings();
  s.busy = [] { return false; };
  s.logger = testing::file_logger(log_file);
  hv::testing::NotifySocket manager;

  pid_t pid = testing::start_child([&] {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    if (notify_socket) {
      ::setenv("NOTIFY_SOCKET", manager.address().c_str(), 1);
    } else {
      ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    }
    (void)check_once(Context(), s);
  });
  ASSERT_GT(pid, 0);
  server_.start();
  testing::ChildRun run = testing::wait_child(pid, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 7) << read_file(log_file);
  EXPECT_EQ(read_file(log_file), "selfupdate: 0.1.2 -> 0.2.0 applied, restarting\n");
  std::vector<std::string> want{std::to_string(pid), std::filesystem::canonical(exe_).string()};
  for (const std::string& arg : testing::own_args()) want.push_back(arg);
  EXPECT_EQ(lines_of(read_file(out)), want);
  std::vector<std::string> told = manager.drain();
  if (notify_socket) {
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("RELOADING=1\nMONOTONIC_USEC=")) << told[0];
    EXPECT_TRUE(told[0].ends_with("\nSTATUS=restarting into version 0.2.0")) << told[0];
  } else {
    EXPECT_EQ(told, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(NotifySocketOrInvocationId, RestartUnderAManager, ::testing::Bool());

// A verified update found while a unit runs waits for it: one waiting line, no swap while busy,
// then the swap and restart soon after the flag clears.
TEST_F(Restart, WaitsForTheUnitToEndThenSwaps) {
  testing::TempDir out_dir;
  const std::string out = out_dir / "argv";
  const std::string busy_flag = out_dir / "busy";
  testing::write_file(busy_flag, "");
  const std::string program = recorder(out);
  Artifact a = serve("new", program);
  server_.offer(200, offer_for("0.2.0", a));
  const std::string log_file = out_dir / "log";
  Settings s = settings();
  s.busy = [busy_flag] { return testing::exists(busy_flag); };
  s.idle_wait = 120s;
  s.idle_tick = 100ms;
  s.logger = testing::file_logger(log_file);

  const std::string waiting = "selfupdate: verified update staged; waiting for the current work unit to finish\n";
  pid_t pid = testing::start_child([&] { (void)check_once(Context(), s); });
  ASSERT_GT(pid, 0);
  server_.start();
  EXPECT_TRUE(testing::eventually([&] { return read_file(log_file) == waiting; }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_file(exe_), testing::kOldProgram);
  EXPECT_FALSE(testing::exists(exe_ + ".old"));
  ::unlink(busy_flag.c_str());
  EXPECT_TRUE(testing::eventually([&] { return testing::exists(out); }, 10s));
  testing::ChildRun run = testing::wait_child(pid, 60s);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(log_file), waiting + "selfupdate: 0.1.2 -> 0.2.0 applied, restarting\n");
  EXPECT_EQ(read_file(exe_), program);
  EXPECT_EQ(read_file(exe_ + ".old"), testing::kOldProgram);
}

// The backup name is taken by something that cannot be removed: the swap stops at its first step
// with the executable untouched and the download gone. (A swap that went through by mistake
// would end the process, hence the child here too.)
TEST_F(Restart, FailedBackupStopsTheSwapWithTheExecutableInPlace) {
  testing::TempDir out_dir;
  std::filesystem::create_directories(dir_ / "hv-agent.old/keep");
  Artifact a = serve("new", "#!/bin/sh\necho new\n");
  server_.offer(200, offer_for("0.2.0", a));
  const std::string log_file = out_dir / "log";
  Settings s = settings();
  s.busy = [] { return false; };
  s.logger = testing::file_logger(log_file);

  testing::ChildRun run = testing::run_in_child(server_, 
      [&] { testing::file_logger(log_file)("returned: " + check_once(Context(), s).text()); }, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(read_file(log_file), "returned: swap step 1: link " + exe_ + " " + exe_ + ".old: file exists\n");
  EXPECT_EQ(read_file(exe_), testing::kOldProgram);
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"hv-agent", "hv-agent.old"}));
}

// The new file is in place but cannot be started: one line, and the process still exits with 0
// so that a supervisor starts it.
TEST_F(Restart, ExitsEvenWhenTheRestartCannotStart) {
  testing::TempDir out_dir;
  const std::string program = "not a program\n";
  Artifact a = serve("new", program);
  server_.offer(200, offer_for("0.2.0", a));
  const std::string log_file = out_dir / "log";
  Settings s = settings();
  s.busy = [] { return false; };
  s.logger = testing::file_logger(log_file);

  testing::ChildRun run = testing::run_in_child(server_, [&] { (void)check_once(Context(), s); }, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> logged = lines_of(read_file(log_file));
  ASSERT_EQ(logged.size(), 2u) << read_file(log_file);
  EXPECT_EQ(logged[0], "selfupdate: 0.1.2 -> 0.2.0 applied, restarting");
  EXPECT_TRUE(hv::has_prefix(logged[1], "selfupdate: restart spawn failed (")) << logged[1];
  EXPECT_TRUE(hv::has_suffix(logged[1], "); exiting so the supervisor starts the new binary")) << logged[1];
  EXPECT_EQ(read_file(exe_), program);
}

// Without a busy-flag reader the node counts as idle: the verified update goes in at once.
TEST_F(Restart, WithoutABusyReaderAppliesAtOnce) {
  testing::TempDir out_dir;
  const std::string program = "#!/bin/sh\nexit 0\n";
  Artifact a = serve("new", program);
  server_.offer(200, offer_for("0.2.0", a));
  const std::string log_file = out_dir / "log";
  Settings s = settings();
  s.busy = nullptr;
  s.first_wait = 10ms;
  s.logger = testing::file_logger(log_file);

  testing::ChildRun run = testing::run_in_child(server_, [&] { updater::run(Context(), s); }, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::read_file(log_file), "selfupdate: 0.1.2 -> 0.2.0 applied, restarting\n");
  EXPECT_EQ(testing::read_file(exe_), program);
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"hv-agent", "hv-agent.old"}));
}

// A stop at any step of a cycle ends it there: the process ends as the stop says (here the child's
// own status 3 after the cycle returned), never with a swap or a restart after it. The busy flag is
// read once the update is verified, so the stop comes just then.
class RestartStop : public Restart {
 protected:
  void expect_stop_ends_the_cycle(bool busy, bool close_first, const std::string& logged);
};

void RestartStop::expect_stop_ends_the_cycle(bool busy, bool close_first, const std::string& logged) {
  RestartStop& t = *this;
  testing::TempDir out_dir;
  const std::string out = out_dir / "argv";
  Artifact a = t.serve("new", recorder(out));
  t.server_.offer(200, t.offer_for("0.2.0", a));
  const std::string log_file = out_dir / "log";
  auto made = with_cancel(Context::background());
  const Context ctx = made.first;
  CancelFunc& cancel = made.second;
  Settings s = t.settings();
  s.idle_tick = 10ms;
  s.busy = [&] {
    cancel();
    return busy;
  };
  s.logger = testing::file_logger(log_file);

  testing::ChildRun run = testing::run_in_child(
      t.server_,
      [&] {
        if (close_first) close_restarts();
        testing::file_logger(log_file)("returned: " + check_once(ctx, s).text());
      },
      60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 3) << read_file(log_file);
  EXPECT_EQ(read_file(log_file), logged + "returned: context canceled\n");
  EXPECT_EQ(read_file(t.exe_), testing::kOldProgram);
  EXPECT_EQ(list_dir(t.dir_.path()), std::vector<std::string>{"hv-agent"});
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(testing::exists(out)) << "restarted";
}

TEST_F(RestartStop, FoundAtTheIdleCheckNeverSwapsOrRestarts) { expect_stop_ends_the_cycle(false, false, ""); }

TEST_F(RestartStop, WhileWaitingForTheUnitNeverSwapsOrRestarts) {
  expect_stop_ends_the_cycle(
      true, false, "selfupdate: verified update staged; waiting for the current work unit to finish\n");
}

TEST_F(RestartStop, ClosedByTheAgentNeverSwaps) { expect_stop_ends_the_cycle(false, true, ""); }

// The gate itself: a stop that comes while the swap runs keeps the swap but never restarts; a
// closed gate swaps nothing.
TEST(SwapGate, AStopDuringTheSwapKeepsItButNeverRestarts) {
  auto made = with_cancel(Context::background());
  const Context ctx = made.first;
  CancelFunc& cancel = made.second;
  int swaps = 0, restarts = 0;
  hv::Error err = swap_and_restart(
      ctx,
      [&]() -> hv::Error {
        ++swaps;
        cancel();
        return {};
      },
      [&] { ++restarts; });
  EXPECT_TRUE(is(err, err_canceled())) << err.text();
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(restarts, 0);

  auto [live, keep] = with_cancel(Context::background());
  hv::Error failed = swap_and_restart(live, [] { return hv::Error::make("swap step 1: no"); }, [&] { ++restarts; });
  EXPECT_EQ(failed.text(), "swap step 1: no");
  EXPECT_EQ(restarts, 0);
  (void)keep;
}

}  // namespace
}  // namespace hv::updater
