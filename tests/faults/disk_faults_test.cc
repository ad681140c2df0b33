// The real agent on a disk that fills up or refuses writes: outputs and models on a small tmpfs, and
// a configuration directory mounted read-only. Each runs the agent in a private mount namespace
// (unshare -m), so nothing outside the agent sees the mounts, and the test reaches the agent's view
// of them through /proc/PID/root. The agent ends only where it must, and leaves no half-written
// identity, model, record or output behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "faults/fault_fixture.h"
#include "modelcache/cache.h"
#include "modelcache/digest.h"
#include "support/agent_proc.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kUnshare = "/usr/bin/unshare";

// Whether `setup` (mount commands) can run in a private mount namespace here; it needs root and a
// kernel and container that allow unshare and mount.
bool mounts_allowed(const std::string& setup) {
  if (::geteuid() != 0 || !fs::exists(kUnshare)) return false;
  const std::string probe = std::string(kUnshare) + " -m /bin/sh -c '" + setup + "' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// The program and arguments that run the agent with `args` after `setup`, in its own namespace.
std::pair<std::string, std::vector<std::string>> under_mounts(const std::string& setup,
                                                              const std::vector<std::string>& args) {
  std::vector<std::string> a{"-m", "/bin/sh", "-c", setup + " && exec \"$0\" \"$@\"", HV_AGENT_BIN};
  a.insert(a.end(), args.begin(), args.end());
  return {kUnshare, a};
}

// A tmpfs of `size` at `dir`, optionally filled to the last byte.
std::string tmpfs_at(const std::string& dir, const std::string& size, bool fill) {
  std::string s = "mount -t tmpfs -o size=" + size + " tmpfs '" + dir + "'";
  if (fill) s += " && { dd if=/dev/zero of='" + dir + "/fill' bs=4096 >/dev/null 2>&1; true; }";
  return s;
}

std::string read_only_at(const std::string& dir) {
  return "mount --bind '" + dir + "' '" + dir + "' && mount -o remount,ro,bind '" + dir + "'";
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool has_prefix(const std::vector<std::string>& msgs, const std::string& prefix) {
  return std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.starts_with(prefix); });
}

// A full outputs disk fails the unit's output ("write output ...") without leaving a torn output
// file; once space is back, the re-leased unit completes and its output file matches its result.
TEST(FullDisk, OutputsDiskFullFailsTheUnitCleanlyAndTheRetryCompletes) {
  TempDir t;
  const std::string outputs = t / "outputs";
  fs::create_directories(outputs);
  const std::string setup = tmpfs_at(outputs, "64k", true);
  if (!mounts_allowed(tmpfs_at(t / "outputs", "64k", false))) GTEST_SKIP() << "no tmpfs mounts in a private namespace here";

  auto started = Devplane::start({"--owner-token", kOwnerToken});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  ASSERT_EQ(dp.post("/admin/units", json::array({stub_unit("u1", 2)})).status, 200);
  auto [program, args] = under_mounts(setup, agent_args(dp.url(), t.path()));
  AgentProc agent(args, {}, t.path(), program);

  ASSERT_TRUE(agent.wait_for_err("unit u1: write output ", 60s)) << agent.err();
  // The agent's view of its outputs, through its own root.
  const std::string seen = "/proc/" + std::to_string(agent.pid()) + "/root" + outputs;
  EXPECT_EQ(names_in(seen + "/job-faults"), std::vector<std::string>{}) << "a torn output file was left";
  fs::remove(seen + "/fill");

  auto done = [&] { return dp.state()["units"][0]["status"] == "done"; };
  ASSERT_TRUE(eventually(done, 30s)) << agent.err();
  json unit = dp.state()["units"][0];
  const json result = unit["results"][0]["result"];
  const std::string file = result["output_ref"].get<std::string>().substr(std::string("file://").size());
  EXPECT_EQ(file, outputs + "/job-faults/u1-" + std::to_string(unit["attempt"].get<int>()) + ".txt");
  const std::string text = read_file_or_empty("/proc/" + std::to_string(agent.pid()) + "/root" + file);
  EXPECT_EQ(modelcache::sha256_hex(text), result["output_hash"].get<std::string>());
  EXPECT_EQ(names_in(seen + "/job-faults"), std::vector<std::string>{fs::path(file).filename().string()});

  agent.signal(SIGTERM);
  auto r = agent.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->err;
  auto msgs = log_messages(r->err);
  EXPECT_EQ(msgs.back(), "stopped");
  const std::string failed = "unit u1: write output " + outputs + "/job-faults/u1-1.txt: ";
  EXPECT_TRUE(has_prefix(msgs, failed)) << r->err;
  EXPECT_NE(r->err.find("no space left on device"), std::string::npos) << r->err;
  expect_units_accounted(dp.state(), msgs);
  expect_identity_whole(t / "node.json");
}

// A full disk under the identity: each start (a service restarts the agent every 10 s) finds that
// an identity would not fit before it enrolls, so no start leaves a node behind that it could not
// save.
TEST(FullDisk, FullStateDiskEnrollsNoNode) {
  TempDir t;
  const std::string state_dir = t / "state";
  fs::create_directories(state_dir);
  const std::string setup = tmpfs_at(state_dir, "64k", true);
  if (!mounts_allowed(setup)) GTEST_SKIP() << "no tmpfs mounts in a private namespace here";

  auto started = Devplane::start({"--owner-token", kOwnerToken});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  const std::string state = state_dir + "/node.json";
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto [program, args] = under_mounts(setup, {"--headless", "--executor", "stub", "--api", dp.url(), "--state",
                                                state, "--claim-owner", kOwnerToken, "--once"});
    AgentProc agent(args, {}, t.path(), program);
    auto r = agent.wait(30s);
    ASSERT_TRUE(r) << agent.err();
    EXPECT_EQ(r->status, 1) << r->err;
    auto msgs = log_messages(r->err);
    ASSERT_FALSE(msgs.empty());
    EXPECT_TRUE(msgs.back().starts_with("cannot save identity to " + state + ", not enrolling: state: ")) << msgs.back();
    EXPECT_NE(msgs.back().find("no space left on device"), std::string::npos) << msgs.back();
  }
  EXPECT_EQ(requests_to(dp, "/node/enroll").size(), 0u);
  EXPECT_EQ(dp.state()["nodes"].size(), 0u) << dp.state().dump();
}

struct ModelDiskCase {
  const char* name;
  std::vector<std::pair<std::string, size_t>> models;  // id and size, preloaded in this order
  std::vector<std::string> want_lines;                 // prefixes, in the log
  std::vector<std::string> want_listed;                // what the cache lists afterwards
};

void PrintTo(const ModelDiskCase& c, std::ostream* os) { *os << c.name; }

class FullModelDisk : public ::testing::TestWithParam<ModelDiskCase> {};

// Preloads into a 1 MiB models disk: whatever fails leaves no temporary and no record that
// disagrees with its file, start-up goes on, and the space of a failed download is given back.
TEST_P(FullModelDisk, PreloadFailsCleanlyAndStartUpGoesOn) {
  const ModelDiskCase& c = GetParam();
  TempDir t;
  const std::string models = t / "models";
  fs::create_directories(models);
  fs::create_directories(t / "files");
  const std::string setup = tmpfs_at(models, "1m", false);
  if (!mounts_allowed(setup)) GTEST_SKIP() << "no tmpfs mounts in a private namespace here";

  std::map<std::string, std::string> contents;
  for (const auto& [id, size] : c.models) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_text_file(t / ("files/" + id + ".gguf"), data);
    contents[id] = data;
  }
  auto started = Devplane::start({"--owner-token", kOwnerToken, "--files", t / "files"});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;

  auto plain = agent_args(dp.url(), t.path());
  for (const auto& [id, size] : c.models) {
    plain.push_back("--preload-model");
    plain.push_back(id + "@" + dp.url() + "/files/" + id + ".gguf");
  }
  auto [program, args] = under_mounts(setup, plain);
  AgentProc agent(args, {}, t.path(), program);
  ASSERT_TRUE(agent.wait_for_err("post-preload: ", 60s)) << agent.err();

  // The cache as the agent sees it, checked while the mount is still there.
  const std::string seen = "/proc/" + std::to_string(agent.pid()) + "/root" + models;
  EXPECT_EQ(expect_models_whole(seen), c.want_listed);
  modelcache::Cache cache(seen);
  for (const auto& [id, data] : contents) {
    if (!cache.has(id)) continue;
    EXPECT_EQ(read_file_or_empty(cache.path(id)), data) << id << ": a partial model under the final name";
  }

  agent.signal(SIGTERM);
  auto r = agent.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->err;
  auto msgs = log_messages(r->err);
  EXPECT_EQ(msgs.back(), "stopped");
  for (const std::string& line : c.want_lines) EXPECT_TRUE(has_prefix(msgs, line)) << "no line " << line << "\n" << r->err;
  expect_identity_whole(t / "node.json");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FullModelDisk,
    ::testing::Values(
        // The big download runs out of space mid-body; its temporary goes, so the small one fits.
        ModelDiskCase{"body",
                      {{"big", 3 << 20}, {"small", 200 << 10}},
                      {"preload of big failed: modelcache: model big: download interrupted after ",
                       "preloaded small (sha256 ", "post-preload: 0 of 1 cached references"},
                      {"small"}},
        // A model that fills the disk to the last byte leaves no room for its record: the model is
        // whole but unrecorded (unlisted, downloaded again next time), and no temporary remains.
        ModelDiskCase{"record",
                      {{"exact", 1 << 20}},
                      {"preload of exact failed: modelcache: model exact: modelcache: write record: ",
                       "post-preload: 0 of 0 cached references"},
                      {}}),
    [](const ::testing::TestParamInfo<ModelDiskCase>& i) { return std::string(i.param.name); });

struct ReadOnlyCase {
  const char* name;
  bool enrolled_before;           // an earlier run enrolled the node (salt and identity exist)
  std::string want;               // the fatal line's prefix, after the configuration dir is known
  int want_enrollments;           // enrollment requests devplane saw from the read-only run
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyConfig : public ::testing::TestWithParam<ReadOnlyCase> {};

// A configuration directory the agent cannot write ends start-up with one fatal line and status 1,
// before any enrollment request, and leaves the directory as it was.
TEST_P(ReadOnlyConfig, StartUpEndsWithItsLineAndLeavesTheDirectoryAsItWas) {
  const ReadOnlyCase& c = GetParam();
  TempDir t;
  const std::string cfg = t / ".config/halvorn";
  fs::create_directories(cfg);
  const std::string setup = read_only_at(cfg);
  if (!mounts_allowed(setup + " && ! touch '" + cfg + "/probe'")) {
    GTEST_SKIP() << "no read-only bind mounts in a private namespace here";
  }
  auto started = Devplane::start({"--owner-token", kOwnerToken});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  const std::vector<std::string> plain{"--headless", "--executor", "stub", "--api", dp.url(), "--enroll-only"};
  if (c.enrolled_before) {
    auto first = run_agent(plain, {}, t.path());
    ASSERT_EQ(first.status, 0) << first.err;
  }
  const auto before_names = names_in(cfg);
  const std::string before_identity = read_file_or_empty(cfg + "/node.json");
  const size_t before_enrollments = requests_to(dp, "/node/enroll").size();

  auto [program, args] = under_mounts(setup, plain);
  AgentProc agent(args, {}, t.path(), program);
  auto r = agent.wait(30s);
  ASSERT_TRUE(r) << agent.err();
  EXPECT_EQ(r->status, 1) << r->err;
  auto msgs = log_messages(r->err);
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(msgs.back().starts_with(c.want)) << msgs.back();
  EXPECT_NE(msgs.back().find("read-only file system"), std::string::npos) << msgs.back();
  EXPECT_EQ(r->out, "") << "no claim notice without a saved identity";

  EXPECT_EQ(names_in(cfg), before_names);
  EXPECT_EQ(read_file_or_empty(cfg + "/node.json"), before_identity);
  EXPECT_EQ(requests_to(dp, "/node/enroll").size() - before_enrollments, static_cast<size_t>(c.want_enrollments));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadOnlyConfig,
    ::testing::Values(
        // The salt cannot be created, so there is no fingerprint and nothing is sent.
        ReadOnlyCase{"fresh", false, "derive fingerprint: state: ", 0},
        // An unclaimed node due to enroll afresh finds first that it could not save the answer, so
        // it asks for none; the old identity stays.
        ReadOnlyCase{"reenroll", true, "cannot save identity to ", 0}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hv::testing
