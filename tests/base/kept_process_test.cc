// A kept child: how it starts (and fails to), what it inherits, the bounded ring of its output, its
// group killed on stop, and its end when the agent is killed without a chance to stop it.
#include "base/kept_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/process_group.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

using namespace std::chrono_literals;
using hv::testing::alive;
using hv::testing::all_ended;

// Started with HV_KEPT_OWNER_FD (by EndsWhenItsOwnerIsKilled below), this test program is only the
// owner of a kept child: it starts one, writes the child's pid to that descriptor and waits to be
// killed. A fresh program rather than a fork of the test process, whose threads a fork leaves in
// an unknown state.
const bool kOwnerHelper = [] {
  const char* fd = std::getenv("HV_KEPT_OWNER_FD");
  if (fd == nullptr) return false;
  Result<std::unique_ptr<KeptProcess>> p = KeptProcess::start({"/bin/sleep", "300"}, 1024);
  pid_t kept = p ? (*p)->pid() : -1;
  [[maybe_unused]] ssize_t n = ::write(std::atoi(fd), &kept, sizeof kept);
  for (;;) ::pause();
}();

std::unique_ptr<KeptProcess> keep(const std::vector<std::string>& argv, size_t ring = 64 << 10) {
  Result<std::unique_ptr<KeptProcess>> p = KeptProcess::start(argv, ring);
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

// Waits until the output holds `text`.
bool output_has(const KeptProcess& p, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (p.output_tail().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(KeptProcess, StartFailuresAreSaidAsForRun) {
  hv::testing::TempDir dir;
  std::string plain = dir / "plain";
  ASSERT_FALSE(write_file(plain, "#!/bin/sh\n", 0644));
  EXPECT_EQ(KeptProcess::start({plain}, 1024).error().text(), "fork/exec " + plain + ": permission denied");
  EXPECT_EQ(KeptProcess::start({"hv-no-such-program"}, 1024).error().text(),
            "exec: \"hv-no-such-program\": executable file not found in $PATH");
}

// Both output streams go to the ring; standard input is empty; no signal is blocked or ignored and
// no descriptor of the agent's is open, whatever the agent had.
TEST(KeptProcess, ChildStartsClean) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  int leaked = ::fcntl(2, F_DUPFD, 57);  // no close-on-exec
  auto p = keep({"/bin/sh", "-c", "cat; grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd >&2; echo done"});
  ::close(leaked);
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(p);
  std::optional<ExitStatus> st = p->wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  ASSERT_TRUE(output_has(*p, "done\n"));
  EXPECT_EQ(p->output_tail(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n3\ndone\n");
}

// The ring keeps the end of what the child said, however much that is.
TEST(KeptProcess, OutputRingKeepsTheEnd) {
  auto p = keep({"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done; echo END"}, 100);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for(10s));
  ASSERT_TRUE(output_has(*p, "END\n"));
  std::string tail = p->output_tail();
  EXPECT_EQ(tail.substr(0, 3), "…");
  EXPECT_EQ(tail.size(), 3u + 100u);
  EXPECT_EQ(tail.substr(tail.size() - 14), "line 1999\nEND\n");
}

// Stopping kills the child's whole group, and a child that ends by itself takes its group along.
TEST(KeptProcess, StopEndsTheGroup) {
  auto p = keep({"/bin/sh", "-c", "sleep 300 & echo bg $!; exec sleep 300"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(output_has(*p, "\n"));
  pid_t bg = std::stoi(p->output_tail().substr(3));
  pid_t pid = p->pid();
  EXPECT_TRUE(alive(bg));
  EXPECT_FALSE(p->status());
  p->stop();
  ASSERT_TRUE(p->status());
  EXPECT_EQ(p->status()->text(), "signal: killed");
  EXPECT_TRUE(all_ended(pid, {pid, bg}));

  p = keep({"/bin/sh", "-c", "sleep 300 & echo bg $!; exit 3"});
  ASSERT_TRUE(p);
  std::optional<ExitStatus> st = p->wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "exit status 3");
  bg = std::stoi(p->output_tail().substr(3));
  EXPECT_TRUE(all_ended(p->pid(), {bg}));
}

// A process that holds a kept child and is killed outright (no destructor runs) takes the child
// along: the child's parent-death signal.
TEST(KeptProcess, EndsWhenItsOwnerIsKilled) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string var = "HV_KEPT_OWNER_FD=" + std::to_string(fds[1]);
  char* argv[] = {const_cast<char*>("test_base"), nullptr};
  char* envp[] = {var.data(), nullptr};
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(fds[0]);
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_t kept = -1;
  ASSERT_EQ(::read(fds[0], &kept, sizeof kept), static_cast<ssize_t>(sizeof kept));
  ::close(fds[0]);
  ASSERT_GT(kept, 0);
  EXPECT_TRUE(alive(kept));
  ::kill(owner, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(all_ended(kept, {kept}));
}

}  // namespace
}  // namespace hv
