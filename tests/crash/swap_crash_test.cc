// SIGKILL during a self-update: the real download-verify-swap of an update cycle, killed at random
// moments, always leaves a runnable program at the executable's path, the old one or the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "crash/trial.h"
#include "modelcache/digest.h"
#include "support/agent_proc.h"
#include "support/child_proc.h"
#include "support/devplane.h"
#include "updater/internal.h"

namespace hv::testing {
namespace {

namespace fs = std::filesystem;

TEST(CrashSwap, EveryKillLeavesARunnableExecutable) {
  TempDir t;
  fs::create_directories(t / "files");
  fs::create_directories(t / "bin");
  const std::string exe = t / "bin/hv-agent";
  // Both programs exit 0; the release carries a megabyte of padding after its exit, so that its
  // download and sync take long enough to be hit.
  const std::string old_program = "#!/bin/sh\nexit 0\n# release 0.1.2\n";
  const std::string new_program = "#!/bin/sh\nexit 0\n# release 0.2.0 " + std::string(1 << 20, 'x') + "\n";
  write_text_file(t / "files/release.sh", new_program);
  auto dp = Devplane::start({"--files", t / "files"});
  ASSERT_TRUE(dp) << dp.error().text();

  updater::Settings s;
  s.exe_path = exe;
  s.version = "0.1.2";
  s.logger = [](const std::string&) {};
  const std::string url = (*dp)->url() + "/files/release.sh";
  const std::string sha = modelcache::sha256_hex(new_program);
  // A successful apply restarts the program at the path and ends the child with status 0.
  auto update = [&] {
    hv::Error err = updater::apply(Context(), s, "0.2.0", url, sha);
    return err ? 1 : 0;
  };
  auto reset = [&] {
    for (const std::string& name : names_in(t / "bin")) fs::remove(t / ("bin/" + name));
    write_text_file(exe, old_program, 0755);
    ::chmod(exe.c_str(), 0755);
  };
  auto span = measure(update, reset, 5);
  ASSERT_GT(span.count(), 0) << "an update in a child did not succeed";

  std::mt19937_64 rng(crash_seed());
  Tally tally("self-update swap");
  for (int i = 0; i < kCrashTrials; ++i) {
    SCOPED_TRACE("trial " + std::to_string(i));
    // Measured again now and then: the machine's load, and with it the span, drifts.
    if (i > 0 && i % 20 == 0) {
      if (auto again = measure(update, reset, 3); again.count() > 0) span = again;
    }
    reset();
    Trial tr = run_child(update, kill_moment(rng, i, span));
    if (!tr.killed) {
      ASSERT_EQ(tr.exit_code, 0) << "the update failed on its own";
    }

    // The path holds a whole program, old or new, executable, and it runs.
    const std::string got = read_file_or_empty(exe);
    ASSERT_TRUE(got == old_program || got == new_program)
        << (fs::exists(exe) ? "a partial program at the path" : "nothing at the executable's path");
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(run_to_end({exe}).status, 0);

    // Beside it: the backup (always the old program) and download temporaries, nothing else.
    const bool backup = fs::exists(exe + ".old");
    if (backup) {
      EXPECT_EQ(read_file_or_empty(exe + ".old"), old_program);
    }
    int temps = 0;
    for (const std::string& name : names_in(t / "bin")) {
      if (name == "hv-agent" || name == "hv-agent.old") continue;
      ASSERT_TRUE(name.starts_with(".hv-agent-update-")) << "unexpected file " << name;
      ++temps;
    }
    if (got == new_program) {
      EXPECT_TRUE(backup) << "the swap lost the old program";
    }

    std::string phase = !tr.killed                                   ? "finished before the kill"
                        : got == new_program                        ? "swapped, killed before exit"
                        : backup                                    ? "backup made, new program not yet in"
                        : temps > 0                                 ? "downloading or verifying"
                                                                    : "before the download file";
    tally.add(phase);
  }
  tally.print();
  EXPECT_GT(tally.count("downloading or verifying"), 0) << tally.text();
}

}  // namespace
}  // namespace hv::testing
