// The agent's view of the machine's processes, on real ones: its own descendants told from the
// rest, and programs found by their name or their executable's.
#include "machine/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_proc.h"
#include "support/child_proc.h"
#include "support/eventually.h"

namespace hv::machine {
namespace {

using hv::testing::ChildProc;
using hv::testing::eventually;
using hv::testing::TempDir;

// A child process running argv, killed and reaped when it goes; with `stdin_fd`, it reads from it.
std::unique_ptr<ChildProc> child(const std::vector<std::string>& argv, int stdin_fd = -1) {
  auto c = ChildProc::start(argv, {}, "/dev/null", stdin_fd);
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

// The pid of `parent`'s first child, once it has one.
int64_t child_of(int64_t parent) {
  int64_t found = 0;
  eventually([&] {
    std::string text = hv::testing::read_file_or_empty("/proc/" + std::to_string(parent) + "/task/" +
                                                        std::to_string(parent) + "/children");
    found = text.empty() ? 0 : std::stoll(text);
    return found != 0;
  });
  return found;
}

TEST(OwnProcess, TheAgentAndItsDescendantsOnly) {
  auto shell = child({"/bin/sh", "-c", "sleep 30 & wait"});
  int64_t grandchild = child_of(shell->pid());
  ASSERT_NE(grandchild, 0);
  // The shell's death leaves its child running, holding the test's output open for ctest.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { ::kill(pid, SIGKILL); }
  } kill_grandchild{static_cast<pid_t>(grandchild)};
  EXPECT_TRUE(own_process(::getpid()));
  EXPECT_TRUE(own_process(shell->pid()));
  EXPECT_TRUE(own_process(grandchild));
  EXPECT_FALSE(own_process(::getppid()));
  EXPECT_FALSE(own_process(1));
  EXPECT_FALSE(own_process(0));
  EXPECT_FALSE(own_process(4194304 + 7));  // past any pid the kernel gives: gone
  EXPECT_EQ(process_name(shell->pid()), "sh");
  EXPECT_EQ(process_name(4194304 + 7), "");
}

TEST(ParseProgramNames, Lists) {
  struct Case {
    std::string value;
    std::string want;  // the names joined by '|', or the error
  };
  const Case cases[] = {
      {"", ""},
      {" , ,", ""},
      {"steam-game", "steam-game"},
      {" Game.exe , blender,,obs ", "Game.exe|blender|obs"},
      {"Web Content", "Web Content"},
      {"game,/usr/bin/blender", "error: \"/usr/bin/blender\" is a path: name the program (its base name) instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<std::vector<std::string>> names = parse_program_names(c.value);
    std::string got;
    if (!names) {
      got = "error: " + names.error().text();
    } else {
      for (const std::string& n : *names) got += (got.empty() ? "" : "|") + n;
    }
    EXPECT_EQ(got, c.want);
  }
}

// Programs are found by their name (comm, cut by the kernel to 15 bytes) or their executable's
// base name, and a process that execs another program is seen as the new one at the next look.
TEST(ProgramWatch, FindsProgramsByNameOrExecutable) {
  TempDir dir;
  namespace fs = std::filesystem;
  // One copy of sleep under a name of its own, started through links of other names.
  fs::copy_file("/bin/sleep", dir / "hv-test-exe-name");
  fs::permissions(dir / "hv-test-exe-name", fs::perms::owner_all);
  fs::create_symlink(dir / "hv-test-exe-name", dir / "hvgame");
  fs::create_symlink(dir / "hv-test-exe-name", dir / "hv-test-a-very-long-game");
  auto game = child({dir / "hvgame", "30"});
  auto longer = child({dir / "hv-test-a-very-long-game", "30"});
  // A child has the test's name until its exec is done: look only once both run the copy.
  for (pid_t pid : {game->pid(), longer->pid()}) {
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::read_symlink(exe, ec).filename() == "hv-test-exe-name") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  struct Case {
    std::vector<std::string> names;
    std::string want;  // the name found and its pid, or "none"
  };
  const std::string game_pid = std::to_string(game->pid());
  const std::string longer_pid = std::to_string(longer->pid());
  const Case cases[] = {
      {{"no-such-program-here"}, "none"},
      {{"no-such-program-here", "hvgame"}, "hvgame " + game_pid},
      {{"hv-test-a-very-long-game"}, "hv-test-a-very-long-game " + longer_pid},
      {{"hv-test-a-very-long-gamer-too"}, "hv-test-a-very-long-gamer-too " + longer_pid},  // comm alone can't tell
      {{"hv-test-a-very"}, "none"},                                                        // a prefix is not a name
      {{"hvgam"}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.back());
    ProgramWatch watch(c.names);
    Result<std::optional<ProgramWatch::Found>> found = watch.look();
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found ? (*found)->name + " " + std::to_string((*found)->pid) : "none", c.want);
  }
  // The executable's base name: every process started from the copy, the first found.
  ProgramWatch by_exe({"hv-test-exe-name"});
  Result<std::optional<ProgramWatch::Found>> found = by_exe.look();
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE((*found)->pid == game->pid() || (*found)->pid == longer->pid()) << (*found)->pid;

  // A launcher that becomes the game: not there at the first look, there once it has exec'd.
  ProgramWatch watch({"hvlaunched"});
  fs::create_symlink(dir / "hv-test-exe-name", dir / "hvlaunched");
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  auto launcher = child({"/bin/sh", "-c", "read line; exec " + (dir / "hvlaunched") + " 30"}, go[0]);
  ::close(go[0]);
  found = watch.look();
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  ASSERT_EQ(::write(go[1], "\n", 1), 1);
  ::close(go[1]);
  EXPECT_TRUE(eventually([&] {
    Result<std::optional<ProgramWatch::Found>> f = watch.look();
    return f && *f && (*f)->pid == launcher->pid();
  }));

  ProgramWatch nowhere({"x"}, dir / "no-proc");
  found = nowhere.look();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "open " + (dir / "no-proc") + ": no such file or directory");
}

}  // namespace
}  // namespace hv::machine
