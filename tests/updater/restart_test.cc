// Cycles that swap the executable and restart: they end their process, so each runs in a child
// forked from this (still single-threaded) test process before the release server starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/text.h"
#include "support/agent_proc.h"
#include "updater_fixture.h"

namespace hv::updater {
namespace {

using namespace std::chrono_literals;
using testing::Artifact;
using hv::testing::lines_of;
using testing::listDir;
using testing::readFile;

class Restart : public testing::ChildTest {};

// The new program records how it was started.
std::string recorder(const std::string& out) {
  return "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + out + ".tmp && mv " + out + ".tmp " + out + "\n";
}

// Started through a symbolic link: the file it points to is replaced, the link stays, the old
// program becomes the backup (replacing an earlier one), and the new program is started under the
// resolved path with the same arguments; the old process exits with status 0.
TEST_F(Restart, SwapsTheLinkTargetKeepsABackupAndRestartsWithTheSameArguments) {
  testing::TempDir outDir;
  const std::string out = outDir / "argv";
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directories(dir / "bin");
  const std::string real = dir / "real/hv-agent";
  testing::writeFile(real, testing::kOldProgram, 0755);
  testing::writeFile(dir / "real/hv-agent.old", "ancient", 0755);
  const std::string link = dir / "bin/hv-agent";
  ASSERT_EQ(::symlink("../real/hv-agent", link.c_str()), 0);

  const std::string program = recorder(out);
  Artifact a = serve("new", program);
  server.offer(200, offerFor("0.2.0", a));
  const std::string logFile = outDir / "log";
  Settings s = settings();
  s.exePath = link;
  s.busy = [] { return false; };
  s.logger = testing::fileLogger(logFile);

  testing::ChildRun run = testing::runInChild(server, [&] { checkOnce(Context(), s); }, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << readFile(logFile);
  EXPECT_EQ(readFile(logFile), "selfupdate: 0.1.2 -> 0.2.0 applied, restarting\n");

  ASSERT_TRUE(testing::eventually([&] { return testing::exists(out); }, 10s));
  std::vector<std::string> want{std::filesystem::canonical(real).string()};
  for (const std::string& arg : testing::ownArgs()) want.push_back(arg);
  EXPECT_EQ(lines_of(readFile(out)), want);

  EXPECT_EQ(readFile(real), program);
  EXPECT_EQ(testing::modeOf(real), 0755u);
  EXPECT_EQ(readFile(dir / "real/hv-agent.old"), testing::kOldProgram);
  EXPECT_EQ(listDir(dir / "real"), (std::vector<std::string>{"hv-agent", "hv-agent.old"}));
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "../real/hv-agent");
}

// A verified update found while a unit runs waits for it: one waiting line, no swap while busy,
// then the swap and restart soon after the flag clears.
TEST_F(Restart, WaitsForTheUnitToEndThenSwaps) {
  testing::TempDir outDir;
  const std::string out = outDir / "argv";
  const std::string busyFlag = outDir / "busy";
  testing::writeFile(busyFlag, "");
  const std::string program = recorder(out);
  Artifact a = serve("new", program);
  server.offer(200, offerFor("0.2.0", a));
  const std::string logFile = outDir / "log";
  Settings s = settings();
  s.busy = [busyFlag] { return testing::exists(busyFlag); };
  s.idleWait = 120s;
  s.idleTick = 100ms;
  s.logger = testing::fileLogger(logFile);

  const std::string waiting = "selfupdate: verified update staged; waiting for the current work unit to finish\n";
  pid_t pid = testing::startChild([&] { checkOnce(Context(), s); });
  ASSERT_GT(pid, 0);
  server.start();
  EXPECT_TRUE(testing::eventually([&] { return readFile(logFile) == waiting; }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(readFile(exe), testing::kOldProgram);
  EXPECT_FALSE(testing::exists(exe + ".old"));
  ::unlink(busyFlag.c_str());
  EXPECT_TRUE(testing::eventually([&] { return testing::exists(out); }, 10s));
  testing::ChildRun run = testing::waitChild(pid, 60s);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(logFile), waiting + "selfupdate: 0.1.2 -> 0.2.0 applied, restarting\n");
  EXPECT_EQ(readFile(exe), program);
  EXPECT_EQ(readFile(exe + ".old"), testing::kOldProgram);
}

// The backup name is taken by something that cannot be removed: the swap stops at its first step
// with the executable untouched and the download gone. (A swap that went through by mistake
// would end the process, hence the child here too.)
TEST_F(Restart, FailedBackupStopsTheSwapWithTheExecutableInPlace) {
  testing::TempDir outDir;
  std::filesystem::create_directories(dir / "hv-agent.old/keep");
  Artifact a = serve("new", "#!/bin/sh\necho new\n");
  server.offer(200, offerFor("0.2.0", a));
  const std::string logFile = outDir / "log";
  Settings s = settings();
  s.busy = [] { return false; };
  s.logger = testing::fileLogger(logFile);

  testing::ChildRun run = testing::runInChild(server, 
      [&] { testing::fileLogger(logFile)("returned: " + checkOnce(Context(), s).text()); }, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(readFile(logFile), "returned: swap step 1: link " + exe + " " + exe + ".old: file exists\n");
  EXPECT_EQ(readFile(exe), testing::kOldProgram);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"hv-agent", "hv-agent.old"}));
}

// The new file is in place but cannot be started: one line, and the process still exits with 0
// so that a supervisor starts it.
TEST_F(Restart, ExitsEvenWhenTheRestartCannotStart) {
  testing::TempDir outDir;
  const std::string program = "not a program\n";
  Artifact a = serve("new", program);
  server.offer(200, offerFor("0.2.0", a));
  const std::string logFile = outDir / "log";
  Settings s = settings();
  s.busy = [] { return false; };
  s.logger = testing::fileLogger(logFile);

  testing::ChildRun run = testing::runInChild(server, [&] { checkOnce(Context(), s); }, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> logged = lines_of(readFile(logFile));
  ASSERT_EQ(logged.size(), 2u) << readFile(logFile);
  EXPECT_EQ(logged[0], "selfupdate: 0.1.2 -> 0.2.0 applied, restarting");
  EXPECT_TRUE(hv::has_prefix(logged[1], "selfupdate: restart spawn failed (")) << logged[1];
  EXPECT_TRUE(hv::has_suffix(logged[1], "); exiting so the supervisor starts the new binary")) << logged[1];
  EXPECT_EQ(readFile(exe), program);
}

// Without a busy-flag reader the node counts as idle: the verified update goes in at once.
TEST_F(Restart, WithoutABusyReaderAppliesAtOnce) {
  testing::TempDir outDir;
  const std::string program = "#!/bin/sh\nexit 0\n";
  Artifact a = serve("new", program);
  server.offer(200, offerFor("0.2.0", a));
  const std::string logFile = outDir / "log";
  Settings s = settings();
  s.busy = nullptr;
  s.firstWait = 10ms;
  s.logger = testing::fileLogger(logFile);

  testing::ChildRun run = testing::runInChild(server, [&] { updater::Run(Context(), s); }, 60s);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testing::readFile(logFile), "selfupdate: 0.1.2 -> 0.2.0 applied, restarting\n");
  EXPECT_EQ(testing::readFile(exe), program);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"hv-agent", "hv-agent.old"}));
}

}  // namespace
}  // namespace hv::updater
