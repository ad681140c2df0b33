// Torture trials, in process and without root: each file the agent publishes is written once
// cleanly through a counting file system to learn how many file calls it takes, then once for
// each of those calls with that call failed by a full disk, a failing drive, a spent quota or a
// read-only file system. Every run ends with the old file or the new one whole, nothing else left
// behind, and either success or an error that says what failed. Then the clean run is recorded
// and the disk worked out after a power cut at every step: the file is old or new whole at each,
// and new, with everything around it, once the caller was told it is done.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "agent/metrics_file.h"
#include "agent/unit.h"
#include "base/file_ops.h"
#include "base/files.h"
#include "base/format.h"
#include "base/publish.h"
#include "modelcache/cache.h"
#include "modelcache/digest.h"
#include "state/fingerprint.h"
#include "state/state.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/fault_fs.h"
#include "updater/internal.h"

namespace hv::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kErrnos[] = {ENOSPC, EIO, EDQUOT, EROFS};

// The files a trial is about, by path below the trial's root; absent ones are left out.
DiskImage subject_of(const DiskImage& disk, const std::vector<std::string>& subject) {
  DiskImage out;
  for (const std::string& p : subject) {
    if (auto it = disk.find(p); it != disk.end()) out.insert(*it);
  }
  return out;
}

std::string show(const DiskImage& disk) {
  std::string out;
  for (const auto& [name, data] : disk) {
    out += "  " + name;
    if (!name.ends_with('/')) out += " (" + std::to_string(data.size()) + " bytes)";
    out += "\n";
  }
  return out.empty() ? "  (nothing)\n" : out;
}

// One file the agent publishes.
struct Trial {
  std::string name;
  // The paths (below root) that the caller relies on.
  std::vector<std::string> subject;
  // The old state, with the real file system.
  std::function<void(const std::string& root)> setup;
  // The operation under trial.
  std::function<Error(const std::string& root)> run;
  // Whether the subject files are a state a reader may find: the old one or the new one whole.
  // Null: exactly as before the run or as after the clean run.
  std::function<bool(const DiskImage& subject)> whole;
  // Whether the subject files are the new state whole. Null: exactly as after the clean run.
  std::function<bool(const DiskImage& subject)> fresh;
};

class Torture : public ::testing::TestWithParam<std::string> {
 protected:
  static std::map<std::string, Trial>& trials();

  const Trial& trial() const { return trials().at(GetParam()); }

  // A new root holding the old state.
  std::unique_ptr<TempDir> stage() const {
    auto t = std::make_unique<TempDir>();
    trial().setup(t->path());
    return t;
  }

  bool whole(const DiskImage& disk, const DiskImage& old_disk, const DiskImage& new_disk) const {
    const Trial& tr = trial();
    DiskImage s = subject_of(disk, tr.subject);
    if (tr.whole) return tr.whole(s);
    return s == subject_of(old_disk, tr.subject) || s == subject_of(new_disk, tr.subject);
  }

  bool fresh(const DiskImage& disk, const DiskImage& new_disk) const {
    const Trial& tr = trial();
    DiskImage s = subject_of(disk, tr.subject);
    return tr.fresh ? tr.fresh(s) : s == subject_of(new_disk, tr.subject);
  }
};

// Names in disk that neither the old state nor the new one has, but for directories made on the
// way and left empty.
std::vector<std::string> strays(const DiskImage& disk, const DiskImage& old_disk, const DiskImage& new_disk) {
  std::vector<std::string> out;
  for (const auto& [name, data] : disk) {
    if (old_disk.contains(name) || new_disk.contains(name)) continue;
    bool empty_dir = name.ends_with('/');
    for (const auto& [other, _] : disk) empty_dir = empty_dir && (other == name || !other.starts_with(name));
    if (!empty_dir) out.push_back(name);
  }
  return out;
}

TEST_P(Torture, EveryFailedFileCallLeavesTheOldOrTheNewFileAndSaysSo) {
  const Trial& tr = trial();
  auto clean = stage();
  const DiskImage old_disk = read_disk(clean->path());
  FailingFileOps counter;
  {
    ScopedFileOps in_place(counter);
    Error err = tr.run(clean->path());
    ASSERT_FALSE(err) << err.text();
  }
  const DiskImage new_disk = read_disk(clean->path());
  ASSERT_NE(subject_of(old_disk, tr.subject), subject_of(new_disk, tr.subject));
  const int64_t calls = counter.count();
  ASSERT_GT(calls, 0);

  int failed_runs = 0;
  for (int64_t n = 1; n <= calls; ++n) {
    for (int code : kErrnos) {
      auto t = stage();
      FailingFileOps faulty(n, code);
      Error err;
      {
        ScopedFileOps in_place(faulty);
        err = tr.run(t->path());
      }
      const std::optional<OpKind> kind = faulty.failed();
      SCOPED_TRACE(sprintf("call %d of %d (%s) failed with %s", n, calls, kind ? op_name(*kind) : "none",
                           errno_text(code)));
      ASSERT_TRUE(kind) << "the run took fewer calls than the clean one";
      const DiskImage disk = read_disk(t->path());
      EXPECT_TRUE(whole(disk, old_disk, new_disk)) << "on disk:\n" << show(disk);
      EXPECT_EQ(strays(disk, old_disk, new_disk), std::vector<std::string>{}) << "on disk:\n" << show(disk);
      if (err) {
        ++failed_runs;
        EXPECT_NE(err.text().find(errno_text(code)), std::string::npos) << err.text();
      } else {
        // Carried on past the failure: only where it changed nothing that was promised.
        EXPECT_TRUE(fresh(disk, new_disk)) << "success reported; on disk:\n" << show(disk);
        EXPECT_NE(*kind, OpKind::kSync) << "a failed sync went unreported";
      }
    }
  }
  std::printf("[ torture  ] %s: %lld calls, each failed with 4 errnos: %d runs reported the error\n",
              tr.name.c_str(), static_cast<long long>(calls), failed_runs);
}

TEST_P(Torture, APowerCutAfterAnyStepLeavesTheOldOrTheNewFile) {
  const Trial& tr = trial();
  auto t = stage();
  const DiskImage old_disk = read_disk(t->path());
  PowerCutFileOps recorder(t->path());
  {
    ScopedFileOps in_place(recorder);
    Error err = tr.run(t->path());
    ASSERT_FALSE(err) << err.text();
  }
  const DiskImage new_disk = read_disk(t->path());
  // The model followed every call, or what it says after a cut means nothing.
  ASSERT_EQ(recorder.live(), new_disk);
  std::string steps;
  for (size_t i = 0; i < recorder.steps(); ++i) {
    steps += "  " + std::to_string(i + 1) + " " + recorder.step_text(i) + "\n";
  }
  for (size_t k = 0; k <= recorder.steps(); ++k) {
    SCOPED_TRACE("power cut after step " + std::to_string(k) + " of\n" + steps);
    const DiskImage disk = recorder.after_cut(k);
    EXPECT_TRUE(whole(disk, old_disk, new_disk)) << "on disk:\n" << show(disk);
  }
  // Once the caller is told, a cut takes nothing away.
  EXPECT_EQ(recorder.after_cut(recorder.steps()), new_disk) << steps;
  EXPECT_TRUE(fresh(new_disk, new_disk));
  std::printf("[ torture  ] %s: power cut after each of %zu steps\n", tr.name.c_str(), recorder.steps());
}

// ---- the trials --------------------------------------------------------------------------------

std::string read_plain(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const state::State kOldIdentity{"node-1111aaaa", std::string(64, 'a'), "hv1-" + std::string(64, '1'), false};
const state::State kNewIdentity{"node-2222bbbb", std::string(64, 'b'), "hv1-" + std::string(64, '2'), true};

const std::string kOldProgram = "#!/bin/sh\nexit 0\n# release 0.1.2\n";
const std::string kNewProgram = "#!/bin/sh\nexit 0\n# release 0.2.0\n" + std::string(5000, 'x') + "\n";

const std::string kModelId = "org/torture";
const std::string kModelV1(3000, '1');
const std::string kModelV2(5000, '2');

// The devplane that serves the model downloads, started once from the test's thread.
Devplane& model_server() {
  static std::unique_ptr<Devplane> dp = [] {
    static TempDir files;
    write_text_file(files / "v1.gguf", kModelV1);
    write_text_file(files / "v2.gguf", kModelV2);
    auto started = Devplane::start({"--files", files.path()});
    if (!started) throw std::runtime_error(started.error().text());
    return std::move(*started);
  }();
  return *dp;
}

Error fetch_model(const std::string& root, const std::string& file) {
  modelcache::Cache c(root + "/cache");
  c.progress_interval = std::chrono::nanoseconds(0);
  auto got = c.fetch(Context(), kModelId, model_server().url() + "/files/" + file);
  return got ? Error() : got.error();
}

// A salt file as a new salt leaves it: 32 hex digits and a newline.
bool salt_file(const DiskImage& s) {
  // By hand, not std::regex: GCC 12 warns inside <regex> at -O2 under the sanitizers.
  if (s.size() != 1) return false;
  const std::string& salt = s.begin()->second;
  return salt.size() == 33 && salt.back() == '\n' &&
         std::all_of(salt.begin(), salt.end() - 1, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether a model's record describes that very content.
bool describes(const std::string& record, const std::string& model) {
  return record.find(modelcache::sha256_hex(model)) != std::string::npos;
}

std::string model_rel() { return "cache/" + modelcache::file_base(kModelId) + ".gguf"; }
std::string record_rel() { return "cache/" + modelcache::file_base(kModelId) + ".json"; }

client::Unit output_unit() {
  client::Unit u;
  u.job_id = "job-7";
  u.unit_id = "unit-3";
  u.attempt = 2;
  return u;
}

agent::Metrics metrics_with(int64_t tokens) {
  agent::Metrics m;
  m.version = "0.1.2";
  m.tokens_out = tokens;
  return m;
}

std::map<std::string, Trial>& Torture::trials() {
  static std::map<std::string, Trial> all = [] {
    std::map<std::string, Trial> t;
    auto add = [&](Trial tr) { t.emplace(tr.name, std::move(tr)); };
    add({"IdentityFirstSave",
         {"halvorn/node.json"},
         [](const std::string&) {},
         [](const std::string& root) { return state::save(root + "/halvorn/node.json", kNewIdentity); },
         nullptr, nullptr});
    add({"IdentityReplaced",
         {"halvorn/node.json"},
         [](const std::string& root) { ASSERT_FALSE(state::save(root + "/halvorn/node.json", kOldIdentity)); },
         [](const std::string& root) { return state::save(root + "/halvorn/node.json", kNewIdentity); },
         nullptr, nullptr});
    // A new salt is random: whole is absent, or 32 hex digits and a newline, and the one returned.
    add({"Salt",
         {"halvorn/salt"},
         [](const std::string&) {},
         [](const std::string& root) -> Error {
           const std::string path = root + "/halvorn/salt";
           auto salt = state::machine_salt(path);
           if (!salt) return salt.error();
           if (read_plain(path) != salt->value + "\n") return Error::make("the salt returned is not the one on disk");
           return {};
         },
         [](const DiskImage& s) { return s.empty() || salt_file(s); }, salt_file});
    // The record is taken away before the model is replaced and published after it: a reader finds
    // either model whole, or none, and a record only beside the model it describes.
    add({"ModelReplaced",
         {model_rel(), record_rel()},
         [](const std::string& root) {
           ASSERT_FALSE(fetch_model(root, "v1.gguf"));
           const timespec old_time[2] = {{978307200, 0}, {978307200, 0}};  // the record no longer matches
           ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + model_rel()).c_str(), old_time, 0), 0);
         },
         [](const std::string& root) { return fetch_model(root, "v2.gguf"); },
         [](const DiskImage& s) {
           auto model = s.find(model_rel());
           auto record = s.find(record_rel());
           if (model == s.end()) return record == s.end();
           if (model->second != kModelV1 && model->second != kModelV2) return false;
           return record == s.end() || describes(record->second, model->second);
         },
         [](const DiskImage& s) {
           return s.size() == 2 && s.at(model_rel()) == kModelV2 && describes(s.at(record_rel()), kModelV2);
         }});
    add({"Output",
         {"out/job-7/unit-3-2.txt"},
         [](const std::string&) {},
         [](const std::string& root) -> Error {
           auto ref = agent::write_output(root + "/out", output_unit(), "the answer\n");
           return ref ? Error() : ref.error();
         },
         nullptr, nullptr});
    // Staged as the update does it (written, synced, made executable), then swapped in.
    add({"ExecutableSwap",
         {"bin/hv-agent"},
         [](const std::string& root) {
           fs::create_directories(root + "/bin");
           write_text_file(root + "/bin/hv-agent", kOldProgram, 0755);
         },
         [](const std::string& root) -> Error {
           const std::string exe = root + "/bin/hv-agent";
           auto temp = TempFile::create(root + "/bin", updater::kUpdateTempPattern);
           if (!temp) return temp.error();
           if (Error err = temp->file().write_all(kNewProgram)) return err;
           if (Error err = temp->file().sync()) return err;
           if (Error err = chmod_path(temp->path(), 0755)) return err;
           return updater::swap_in(exe, *temp);
         },
         nullptr, nullptr});
    add({"MetricsFile",
         {"hv-agent.prom"},
         [](const std::string& root) {
           ASSERT_FALSE(agent::write_metrics_file(root + "/hv-agent.prom", metrics_with(1)));
         },
         [](const std::string& root) { return agent::write_metrics_file(root + "/hv-agent.prom", metrics_with(2)); },
         nullptr, nullptr});
    return t;
  }();
  return all;
}

// The power-cut model itself, on calls made by hand: each sync keeps what it is about, and only that.
TEST(PowerCutModel, KeepsWhatWasSyncedAndNothingElse) {
  TempDir t;
  write_text_file(t / "f", "old");
  PowerCutFileOps rec(t.path());
  {
    ScopedFileOps in_place(rec);
    ASSERT_FALSE(mkdir_all(t / "d", 0700));                  // 1 mkdir d
    auto f = open_file(t / "d/n", O_WRONLY | O_CREAT, 0600);  // 2 create d/n
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->write_all("new"));  // 3
    ASSERT_FALSE(f->sync());            // 4
    ASSERT_FALSE(f->close());
    ASSERT_FALSE(sync_dir(t / "d"));                   // 5 d/n named in d
    ASSERT_FALSE(sync_dir(t.path()));                  // 6 d named in root
    ASSERT_FALSE(rename_path(t / "d/n", t / "f"));     // 7
    ASSERT_FALSE(sync_dir(t / "d"));                   // 8 d/n gone from d
    ASSERT_FALSE(sync_dir(t.path()));                  // 9 f is the new file
    auto g = open_file(t / "f", O_WRONLY | O_TRUNC);   // 10 truncate
    ASSERT_TRUE(g);
    ASSERT_FALSE(g->write_all("torn"));  // 11, never synced
  }
  ASSERT_EQ(rec.steps(), 11u);
  ASSERT_EQ(rec.live(), read_disk(t.path()));
  const std::vector<DiskImage> want = {
      {{"f", "old"}},
      {{"f", "old"}},                                          // a new directory not yet named
      {{"f", "old"}},
      {{"f", "old"}},
      {{"f", "old"}},
      {{"f", "old"}},                                          // d/n is synced, d is not named
      {{"d/", ""}, {"d/n", "new"}, {"f", "old"}},
      {{"d/", ""}, {"d/n", "new"}, {"f", "old"}},              // the rename is not on disk yet
      {{"d/", ""}, {"f", "old"}},                              // d/n gone from d, f not yet replaced
      {{"d/", ""}, {"f", "new"}},
      {{"d/", ""}, {"f", "new"}},                              // a truncate that no sync followed
      {{"d/", ""}, {"f", "new"}},
  };
  for (size_t k = 0; k <= rec.steps(); ++k) EXPECT_EQ(rec.after_cut(k), want[k]) << "after step " << k;
}

INSTANTIATE_TEST_SUITE_P(Files, Torture,
                         ::testing::Values("IdentityFirstSave", "IdentityReplaced", "Salt", "ModelReplaced", "Output",
                                           "ExecutableSwap", "MetricsFile"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace hv::testing
