#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_group.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

namespace fs = std::filesystem;
using testing::all_ended;
using namespace std::chrono_literals;

// A scratch directory, and PATH restored after each test.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    old_path_ = p != nullptr ? p : "";
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  std::string write_file(const std::string& name, const std::string& body, mode_t mode) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
    return p.string();
  }

  hv::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string old_path_;
};

// Runs a command capturing both streams whole.
struct Captured {
  RunResult res;
  std::string out;
  std::string err;
};

Captured capture(const Context& ctx, std::vector<std::string> argv,
                 std::chrono::milliseconds stream_wait = 1000ms) {
  Captured c;
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.out = Output::to([&c](std::string_view s) { c.out.append(s); });
  cmd.err = Output::to([&c](std::string_view s) { c.err.append(s); });
  cmd.stream_wait = stream_wait;
  c.res = run(ctx, cmd);
  return c;
}

Captured sh(const std::string& script) { return capture(Context(), {"/bin/sh", "-c", script}); }

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void kill_pid_text(const std::string& text) {
  pid_t pid = std::atoi(text.c_str());
  if (pid > 1) ::kill(pid, SIGKILL);
}

TEST_F(ProcessTest, LookPathSearchesPathInOrder) {
  write_file("a/tool", "#!/bin/sh\n", 0644);  // not executable: passed over
  fs::create_directories(dir_ + "/b/tool");    // a directory: passed over
  std::string want = write_file("c/tool", "#!/bin/sh\n", 0755);
  write_file("d/tool", "#!/bin/sh\n", 0755);
  std::string path = dir_ + "/a:" + dir_ + "/b/:" + dir_ + "/c/:" + dir_ + "/d";
  ::setenv("PATH", path.c_str(), 1);
  auto r = look_path("tool");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, want);

  auto missing = look_path("llama-cli");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "exec: \"llama-cli\": executable file not found in $PATH");
  EXPECT_TRUE(is(missing.error(), err_not_found()));

  ::unsetenv("PATH");
  EXPECT_TRUE(is(look_path("sh").error(), err_not_found()));
}

TEST_F(ProcessTest, LookPathRefusesRelativePathEntries) {
  write_file("tool", "#!/bin/sh\n", 0755);
  ::setenv("PATH", ("/nonexistent:" + fs::relative(dir_, fs::current_path()).string()).c_str(), 1);
  auto r = look_path("tool");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), err_dot()));
  EXPECT_EQ(r.error().text(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

TEST_F(ProcessTest, LookPathChecksNamesWithSlash) {
  std::string exe = write_file("exe", "#!/bin/sh\n", 0700);
  std::string plain = write_file("plain", "x", 0644);
  EXPECT_EQ(look_path(exe).value_or(""), exe);
  struct Case {
    std::string name, want;
  } cases[] = {
      {dir_ + "/missing", "exec: \"" + dir_ + "/missing\": stat " + dir_ +
                              "/missing: no such file or directory"},
      {dir_, "exec: \"" + dir_ + "\": is a directory"},
      {plain, "exec: \"" + plain + "\": permission denied"},
  };
  for (const Case& c : cases) {
    auto r = look_path(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(ProcessTest, CapturesBothStreamsSeparately) {
  Captured c = sh("printf 'out 1\\n'; printf 'err 1' >&2; printf 'out 2'");
  EXPECT_FALSE(c.res.err) << c.res.err.text();
  EXPECT_TRUE(c.res.started);
  EXPECT_TRUE(c.res.status.success());
  EXPECT_FALSE(c.res.streams_cut);
  EXPECT_EQ(c.out, "out 1\nout 2");
  EXPECT_EQ(c.err, "err 1");

  Captured silent = sh("exit 0");
  EXPECT_FALSE(silent.res.err);
  EXPECT_EQ(silent.out + silent.err, "");
}

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string script, want;
    int code, signal;
  } cases[] = {
      {"echo partial; exit 3", "exit status 3", 3, 0},
      {"exit 255", "exit status 255", 255, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"kill -INT $$", "signal: interrupt", -1, SIGINT},
  };
  for (const Case& c : cases) {
    Captured r = sh(c.script);
    ASSERT_TRUE(r.res.err) << c.script;
    EXPECT_TRUE(r.res.started);
    EXPECT_EQ(r.res.err.text(), c.want);
    const ExitStatus* st = as<ExitStatus>(r.res.err);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
  }
  EXPECT_EQ(signal_name(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signal_name(40), "signal 40");
  EXPECT_EQ((ExitStatus{-1, SIGABRT, true}).text(), "signal: aborted (core dumped)");
}

TEST_F(ProcessTest, StartFailuresNameTheProgram) {
  ::setenv("PATH", (dir_ + "/empty").c_str(), 1);
  std::string plain = write_file("plain", "#!/bin/sh\necho hi\n", 0644);
  std::string garbage = write_file("garbage", std::string("\x7f\x01\x02junk", 7), 0755);
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"hv-no-such-program", "x"},
       "exec: \"hv-no-such-program\": executable file not found in $PATH"},
      {{dir_ + "/missing"}, "fork/exec " + dir_ + "/missing: no such file or directory"},
      {{plain}, "fork/exec " + plain + ": permission denied"},
      {{garbage}, "fork/exec " + garbage + ": exec format error"},
      {{}, "exec: no command"},
  };
  for (const Case& c : cases) {
    Captured r = capture(Context(), c.argv);
    EXPECT_FALSE(r.res.started);
    EXPECT_EQ(r.res.err.text(), c.want);
    EXPECT_EQ(as<ExitStatus>(r.res.err), nullptr);
  }
}

TEST_F(ProcessTest, FindsProgramThroughPath) {
  write_file("bin/hv-greet", "#!/bin/sh\necho \"greet $1\"\n", 0755);
  ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
  Captured r = capture(Context(), {"hv-greet", "two words"});
  EXPECT_FALSE(r.res.err) << r.res.err.text();
  EXPECT_EQ(r.out, "greet two words\n");
}

// The agent blocks SIGINT/SIGTERM in every thread and may ignore SIGPIPE; none of that, and no
// stray descriptor, may reach a child. Environment and working directory are inherited.
TEST_F(ProcessTest, ChildGetsCleanSignalsDescriptorsAndStdin) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  int leaked = ::fcntl(2, F_DUPFD, 57);  // no close-on-exec
  ::setenv("HV_PROCESS_TEST", "inherited value", 1);

  Captured status = capture(Context(), {"/bin/cat", "/proc/self/status"});
  Captured fd = capture(Context(), {"/bin/readlink", "/proc/self/fd/" + std::to_string(leaked)});
  Captured stdin_env = sh("cat; echo \"[$HV_PROCESS_TEST]\"; pwd");

  ::close(leaked);
  ::unsetenv("HV_PROCESS_TEST");
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_FALSE(status.res.err);
  EXPECT_NE(status.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status.out;
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; nothing else may be.
  size_t ign = status.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  uint64_t ignored = std::stoull(status.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << status.out;
  EXPECT_EQ(fd.res.err.text(), "exit status 1");
  EXPECT_EQ(fd.out, "");
  EXPECT_FALSE(stdin_env.res.err);
  EXPECT_EQ(stdin_env.out, "[inherited value]\n" + fs::current_path().string() + "\n");
}

TEST_F(ProcessTest, DiscardedAndInheritedStreams) {
  // Standard error of the test process goes to a file for the duration of the run.
  std::string log = dir_ + "/stderr";
  int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int saved = ::dup(2);
  ::dup2(file, 2);
  Command cmd;
  cmd.argv = {"/bin/sh", "-c", "echo to-null || exit 7; echo to-inherited >&2"};
  cmd.out = Output::discard();
  cmd.err = Output::inherit();
  RunResult r = run(Context(), cmd);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  EXPECT_FALSE(r.err) << r.err.text();
  std::ifstream in(log);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "to-inherited\n");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsAtOnce) {
  constexpr size_t kSize = 9 * 1024 * 1024;
  size_t out = 0, err = 0;
  bool only_zeros = true;
  Command cmd;
  cmd.argv = {"/bin/sh", "-c",
              "head -c 9437184 /dev/zero & head -c 9437184 /dev/zero >&2; wait"};
  cmd.out = Output::to([&](std::string_view s) {
    out += s.size();
    only_zeros = only_zeros && s.find_first_not_of('\0') == std::string_view::npos;
  });
  cmd.err = Output::to([&](std::string_view s) { err += s.size(); });
  RunResult r = run(Context(), cmd);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(out, kSize);
  EXPECT_EQ(err, kSize);
  EXPECT_TRUE(only_zeros);
}

TEST_F(ProcessTest, EndingContextKillsTheChildAtOnce) {
  // Cancelled once the script has said it started, so that a loaded machine cannot cancel it first;
  // the bounds below only tell a kill from the 30-second sleep.
  const std::string ready = dir_ + "/ready";
  auto [ctx, cancel] = with_cancel(Context());
  std::thread t([&cancel, &ready] {
    for (int i = 0; i < 4000 && ::access(ready.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto start = Clock::now();
  Captured r = capture(ctx, {"/bin/sh", "-c", "echo started; : > " + ready + "; exec sleep 30"});
  double took = seconds_since(start);
  t.join();
  EXPECT_TRUE(r.res.started);
  EXPECT_EQ(r.res.err.text(), "signal: killed");
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, 25.0);

  auto [timed, release] = with_timeout(Context(), 300ms);
  start = Clock::now();
  r = capture(timed, {"/bin/sleep", "30"});
  EXPECT_EQ(r.res.err.text(), "signal: killed");
  EXPECT_LT(seconds_since(start), 25.0);

  // An already ended context starts nothing.
  r = capture(ctx, {"/bin/sh", "-c", "echo ran"});
  EXPECT_FALSE(r.res.started);
  EXPECT_TRUE(is(r.res.err, err_canceled()));
  EXPECT_EQ(r.out, "");
}

// A wrapper script that starts the real program without `exec`: the program runs as the wrapper's
// child, and nothing of the wrapper's group may outlive the run, however the run ends.
TEST_F(ProcessTest, TheChildsProcessGroupEndsWithTheRun) {
  // Each script prints its own pid, its background child's and its process group's. A script whose
  // run is to be cancelled then makes a file, and the run is cancelled once it is there, so that the
  // cancel never comes before the script has told who it started.
  const std::string ids = "echo $$ $! $(cut -d' ' -f5 /proc/$$/stat)";
  const std::string ready = dir_ + "/ready";
  const std::string told = ids + "; : > " + ready + "; wait";
  struct Case {
    std::string name, script;
    bool cancel;
    std::string want;
  } cases[] = {
      {"the run is cancelled while the wrapper waits", "sleep 30 & " + told, true, "signal: killed"},
      {"the run is cancelled, the program has a child of its own", "sh -c 'sleep 30; :' & " + told, true,
       "signal: killed"},
      {"the wrapper exits while its child holds the streams", "sleep 30 & " + ids, false, ""},
      {"the wrapper exits, its child let go of the streams", "sleep 30 >/dev/null 2>&1 & " + ids, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(ready.c_str());
    auto [ctx, cancel] = with_cancel(Context());
    std::thread canceller([&, cancel = &cancel] {
      if (!c.cancel) return;
      for (int i = 0; i < 2000 && ::access(ready.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      (*cancel)();
    });
    Captured r = capture(ctx, {"/bin/sh", "-c", c.script});
    canceller.join();
    EXPECT_EQ(r.res.err.text(), c.want);
    EXPECT_FALSE(r.res.streams_cut);
    pid_t wrapper = 0, program = 0, group = 0;
    std::istringstream(r.out) >> wrapper >> program >> group;
    ASSERT_GT(wrapper, 1) << r.out;
    ASSERT_GT(program, 1) << r.out;
    EXPECT_EQ(group, wrapper) << "the child does not lead a group of its own";
    EXPECT_TRUE(all_ended(wrapper, {program})) << "left running: the wrapper's child " << program;
  }
}

// A descendant that leaves the child's group and keeps the streams open holds up the return by the
// stream wait, no more.
TEST_F(ProcessTest, DescendantHoldingStreamsIsCutOffAfterStreamWait) {
  // A sleep in a session of its own; the script goes on once it is there.
  const std::string escaped =
      "setsid sleep 30 & until [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = $! ]; do sleep 0.01; done; echo $!";
  auto start = Clock::now();
  Captured exited = sh(escaped);
  double took = seconds_since(start);
  kill_pid_text(exited.out);
  EXPECT_FALSE(exited.res.err) << exited.res.err.text();
  EXPECT_TRUE(exited.res.streams_cut);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 4.0);

  auto [ctx, cancel] = with_timeout(Context(), 300ms);
  start = Clock::now();
  Captured killed = capture(ctx, {"/bin/sh", "-c", escaped + "; wait"}, 200ms);
  took = seconds_since(start);
  kill_pid_text(killed.out);
  EXPECT_EQ(killed.res.err.text(), "signal: killed");
  EXPECT_TRUE(killed.res.streams_cut);
  EXPECT_LT(took, 3.0);

  // One that lets go of the streams does not delay anything.
  Captured detached = sh("sleep 30 >/dev/null 2>&1 & echo $!");
  kill_pid_text(detached.out);
  EXPECT_FALSE(detached.res.streams_cut);
}

TEST_F(ProcessTest, SpawnDetachedStartsWithoutWaiting) {
  ::setenv("HV_PROCESS_TEST", "env-ok", 1);
  std::string out = dir_ + "/out";
  auto pid = spawn_detached(
      {"/bin/sh", "-c", "sleep 0.2; printf '%s|' \"$@\" \"$HV_PROCESS_TEST\" > " + out, "sh",
       "--headless", "two words"});
  ::unsetenv("HV_PROCESS_TEST");
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  EXPECT_FALSE(fs::exists(out));  // still sleeping: the call did not wait
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "--headless|two words|env-ok|");

  std::string plain = write_file("plain", "#!/bin/sh\n", 0644);
  EXPECT_EQ(spawn_detached({plain}).error().text(), "fork/exec " + plain + ": permission denied");
  ::setenv("PATH", dir_.c_str(), 1);
  EXPECT_TRUE(is(spawn_detached({"hv-no-such-program"}).error(), err_not_found()));
}

// The tests' watch over a process group reads /proc/PID/stat of processes that are ending. A
// process reaped between the open and the read makes the read fail with ESRCH; the watch must take
// that as gone, never throw.
TEST(ProcessGroupWatch, ReadingProcessesThatEndIsNeverAnError) {
  for (int round = 0; round < 400; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::usleep(static_cast<useconds_t>(round % 7) * 50);
      ::_exit(0);
    }
    std::atomic<bool> reaped = false;
    std::thread reader([&] {
      // Read until the process has been reaped and its entry is gone.
      while (!reaped.load() || testing::proc_state(pid)) (void)testing::alive(pid);
    });
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaped = true;
    reader.join();
    EXPECT_FALSE(testing::alive(pid));
  }
}

}  // namespace
}  // namespace hv
