// SIGKILL during identity saves: whatever the moment, the identity file holds one complete record,
// the old or the new, and the loader accepts it; a killed save leaves at most its ".node-" temporary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "crash/trial.h"
#include "state/state.h"
#include "support/agent_proc.h"

namespace hv::testing {
namespace {

bool same(const state::State& a, const state::State& b) {
  return a.node_id == b.node_id && a.secret == b.secret && a.fingerprint == b.fingerprint && a.claimed == b.claimed;
}

TEST(CrashIdentity, EveryKillLeavesTheOldOrTheNewIdentity) {
  TempDir t;
  const std::string path = t / "halvorn/node.json";
  // Two records of different lengths, so that a torn write could not pass for either.
  const state::State a{"node-1111aaaa", std::string(64, 'a'), "hv1-" + std::string(64, '1'), false};
  const state::State b{"node-2222bbbb-with-a-longer-id", std::string(64, 'b'), "hv1-" + std::string(64, '2'), true};
  ASSERT_FALSE(state::save(path, a));

  // The child saves the two records in turn until it is killed.
  auto alternate = [&] {
    for (int i = 1;; ++i) {
      if (state::save(path, i % 2 == 1 ? b : a)) return 1;
    }
  };
  auto once = [&] { return state::save(path, b) ? 1 : 0; };
  auto span = measure(once, [] {}, 5);
  ASSERT_GT(span.count(), 0) << "a save in a child did not succeed";

  std::mt19937_64 rng(crash_seed());
  Tally tally("identity save");
  for (int i = 0; i < kCrashTrials; ++i) {
    SCOPED_TRACE("trial " + std::to_string(i));
    // Measured again now and then: the machine's load, and with it the span, drifts.
    if (i > 0 && i % 20 == 0) {
      if (auto again = measure(once, [] {}, 3); again.count() > 0) span = again;
    }
    // Several saves' worth, so that kills land in every step of one.
    Trial tr = run_child(alternate, kill_moment(rng, i, 2 * span));
    ASSERT_TRUE(tr.killed) << "the save loop ended by itself with " << tr.exit_code;

    auto loaded = state::load(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(same(*loaded, a) || same(*loaded, b)) << "node.json holds " << read_file_or_empty(path);
    tally.add(same(*loaded, a) ? "old/a" : "new/b");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Nothing but the identity file and temporaries of the ".node-*.json" pattern; those are
    // never read, and cleared here so that each trial counts its own.
    int temps = 0;
    for (const std::string& name : names_in(t / "halvorn")) {
      if (name == "node.json") continue;
      ASSERT_TRUE(name.starts_with(".node-") && name.ends_with(".json")) << "unexpected file " << name;
      ++temps;
      std::filesystem::remove(t / ("halvorn/" + name));
    }
    tally.add(temps > 0 ? "temporary left at the kill" : "no temporary at the kill");
  }
  tally.print();
}

}  // namespace
}  // namespace hv::testing
