// Power-cut trials. A killed process leaves its writes in the page cache, so the SIGKILL trials
// beside this file cannot show what a power cut takes: everything not yet synced. Here the real
// operation runs under strace and its file calls are held to the rules that make it survive one:
//   - a published file's data is synced before its name points to it (before the rename onto the
//     name, or, for a file written in place, before success is reported);
//   - the directory is synced after the name was put in place and before success is reported,
//     and so is the parent of every directory created on the way;
//   - where one step must come before another on disk, a sync of the directory lies between.
// "Success" is the moment the operation tells its caller (report_success()): for the salt, before
// a fingerprint is derived from it; for the self-update, the restart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agent/unit.h"
#include "crash/syscall_trace.h"
#include "base/files.h"
#include "crash/trial.h"
#include "modelcache/cache.h"
#include "modelcache/digest.h"
#include "state/state.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/scoped_env.h"
#include "updater/internal.h"

namespace hv::testing {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<FileEvent>;
using Faults = std::vector<std::string>;
using Match = std::function<bool(const FileEvent&)>;

constexpr size_t kNone = static_cast<size_t>(-1);

size_t success_at(const Events& ev) {
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].kind == FileEvent::kSuccess) return i;
  }
  return kNone;
}

// Whether a sync of `path` lies strictly between the two positions.
bool synced_between(const Events& ev, const std::string& path, size_t after, size_t before) {
  for (size_t i = after + 1; i < before && i < ev.size(); ++i) {
    if (ev[i].kind == FileEvent::kSync && ev[i].path == path) return true;
  }
  return false;
}

// What a power cut could take of the file published at `path` after success was reported.
Faults publish_faults(const Events& ev, const std::string& path) {
  const size_t done = success_at(ev);
  if (done == kNone) return {"success was never reported"};
  // The last step before success that put a file under the name.
  size_t placed = kNone;
  for (size_t i = 0; i < done; ++i) {
    const FileEvent& e = ev[i];
    if (((e.kind == FileEvent::kRename || e.kind == FileEvent::kLink) && e.to == path) ||
        (e.kind == FileEvent::kCreate && e.path == path)) {
      placed = i;
    }
  }
  if (placed == kNone) return {"nothing was published at " + path};
  Faults out;
  const bool in_place = ev[placed].kind == FileEvent::kCreate;
  // The file under the name, by the name it had while it was written.
  const std::string file = in_place ? path : ev[placed].path;
  const size_t data_by = in_place ? done : placed;
  size_t last_write = kNone;
  for (size_t i = 0; i < data_by; ++i) {
    if (ev[i].kind == FileEvent::kWrite && ev[i].path == file) last_write = i;
  }
  if (last_write != kNone && !synced_between(ev, file, last_write, data_by)) {
    out.push_back("data of " + file + " not synced before " +
                  (in_place ? std::string("success was reported") : "its rename onto " + path));
  }
  const std::string dir = path_dir(path);
  if (!synced_between(ev, dir, placed, done)) {
    out.push_back(dir + " not synced after " + path + " was put in place, before success was reported");
  }
  for (size_t i = 0; i < done; ++i) {
    if (ev[i].kind == FileEvent::kMkdir && !synced_between(ev, path_dir(ev[i].path), i, done)) {
      out.push_back("new directory " + ev[i].path + " not synced into its parent before success was reported");
    }
  }
  return out;
}

// `first` is on disk before `then` happens: a sync of `dir` lies between them. Nothing to hold
// when `first` never happened.
Faults order_faults(const Events& ev, const Match& first, const Match& then, const std::string& dir,
                    const std::string& what) {
  size_t f = kNone, t = kNone;
  for (size_t i = 0; i < ev.size() && t == kNone; ++i) {
    if (f == kNone && first(ev[i])) {
      f = i;
    } else if (f != kNone && then(ev[i])) {
      t = i;
    }
  }
  if (f == kNone) return {};
  if (t == kNone) return {what + ": the second step never happened"};
  if (!synced_between(ev, dir, f, t)) return {what + ": " + dir + " not synced between the two steps"};
  return {};
}

Match renamed_onto(const std::string& path) {
  return [path](const FileEvent& e) { return e.kind == FileEvent::kRename && e.to == path; };
}

// The events as lines, for a failure message.
std::string describe(const Events& ev) {
  static const char* const kNames[] = {"create", "write", "sync", "rename", "link", "unlink", "mkdir", "SUCCESS"};
  std::string out = "file calls:\n";
  std::string last;
  for (const FileEvent& e : ev) {
    std::string line = std::string("  ") + kNames[e.kind] + " " + e.path + (e.to.empty() ? "" : " -> " + e.to) + "\n";
    if (line != last) out += line;  // a download's many writes once
    last = line;
  }
  return out;
}

// The operation in a child under strace; it must succeed.
std::optional<Events> traced(const std::function<int()>& op) {
  auto t = trace_child(op);
  if (!t) {
    ADD_FAILURE() << "no trace: " << t.error().text();
    return std::nullopt;
  }
  if (t->exit_code != 0) {
    ADD_FAILURE() << "the operation failed with status " << t->exit_code << "\n" << describe(t->events);
    return std::nullopt;
  }
  return t->events;
}

TEST(PowerCut, IdentitySaveIsOnDiskWhenItReturns) {
  TempDir t;
  const std::string path = t / "halvorn/node.json";
  const state::State a{"node-1111aaaa", std::string(64, 'a'), "hv1-" + std::string(64, '1'), false};
  const state::State b{"node-2222bbbb", std::string(64, 'b'), "hv1-" + std::string(64, '2'), true};
  // The first save creates the directory; the second replaces the file.
  for (const state::State* st : {&a, &b}) {
    auto ev = traced([&] {
      if (state::save(path, *st)) return 1;
      report_success();
      return 0;
    });
    ASSERT_TRUE(ev);
    EXPECT_EQ(publish_faults(*ev, path), Faults{}) << describe(*ev);
  }
  EXPECT_EQ(state::load(path)->node_id, b.node_id);
}

TEST(PowerCut, SaltIsOnDiskBeforeAFingerprintIsDerivedFromIt) {
  for (bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "salt file left empty" : "no salt file yet");
    TempDir t;
    ScopedEnv xdg("XDG_CONFIG_HOME", t.path());
    const std::string salt = t / "halvorn/salt";
    if (emptied) {
      fs::create_directories(t / "halvorn");
      write_text_file(salt, "", 0600);
    }
    auto ev = traced([] {
      auto fingerprint = state::new_fingerprint();
      if (!fingerprint) return 1;
      report_success();
      return 0;
    });
    ASSERT_TRUE(ev);
    EXPECT_EQ(publish_faults(*ev, salt), Faults{}) << describe(*ev);
    EXPECT_EQ(read_file_or_empty(salt).size(), 33u);
  }
}

TEST(PowerCut, ModelAndRecordAreOnDiskInTheirOrderWhenFetchReturns) {
  TempDir t;
  fs::create_directories(t / "files");
  write_text_file(t / "files/v1.gguf", std::string(300000, '1'));
  const std::string v2(1 << 20, '2');
  write_text_file(t / "files/v2.gguf", v2);
  auto dp = Devplane::start({"--files", t / "files"});
  ASSERT_TRUE(dp) << dp.error().text();
  const std::string dir = t / "cache", id = "org/power-cut";
  auto fetch = [&](const std::string& name) {
    modelcache::Cache c(dir);
    c.progress_interval = std::chrono::nanoseconds(0);
    return c.fetch(Context(), id, (*dp)->url() + "/files/" + name) ? 0 : 1;
  };
  // The old model with its record, its time then moved so that the record no longer matches and
  // the fetch replaces both.
  ASSERT_EQ(run_child([&] { return fetch("v1.gguf"); }, std::chrono::nanoseconds(-1)).exit_code, 0);
  const std::string model = modelcache::Cache(dir).path(id);
  const std::string record = dir + "/" + modelcache::file_base(id) + ".json";
  const timespec old_time[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), old_time, 0), 0);

  auto ev = traced([&] {
    if (fetch("v2.gguf") != 0) return 1;
    report_success();
    return 0;
  });
  ASSERT_TRUE(ev);
  EXPECT_EQ(publish_faults(*ev, model), Faults{}) << describe(*ev);
  EXPECT_EQ(publish_faults(*ev, record), Faults{}) << describe(*ev);
  auto removed = [&](const FileEvent& e) { return e.kind == FileEvent::kUnlink && e.path == record; };
  EXPECT_EQ(order_faults(*ev, removed, renamed_onto(model), dir, "old record gone before the new model"), Faults{})
      << describe(*ev);
  EXPECT_EQ(order_faults(*ev, renamed_onto(model), renamed_onto(record), dir, "new model in place before its record"),
            Faults{})
      << describe(*ev);
  EXPECT_EQ(read_file_or_empty(model), v2);
}

TEST(PowerCut, NewExecutableIsOnDiskBeforeTheRestart) {
  TempDir t;
  fs::create_directories(t / "files");
  fs::create_directories(t / "bin");
  const std::string exe = t / "bin/hv-agent";
  const std::string new_program = "#!/bin/sh\nexit 0\n# release 0.2.0 " + std::string(1 << 18, 'x') + "\n";
  write_text_file(t / "files/release.sh", new_program);
  write_text_file(exe, "#!/bin/sh\nexit 0\n# release 0.1.2\n", 0755);
  auto dp = Devplane::start({"--files", t / "files"});
  ASSERT_TRUE(dp) << dp.error().text();

  updater::Settings s;
  s.exe_path = exe;
  s.version = "0.1.2";
  // The line before the restart is the update's report of success.
  s.logger = [](const std::string& line) {
    if (line.find("applied, restarting") != std::string::npos) report_success();
  };
  const std::string url = (*dp)->url() + "/files/release.sh";
  const std::string sha = modelcache::sha256_hex(new_program);
  auto ev = traced([&] { return updater::apply(Context(), s, "0.2.0", url, sha) ? 1 : 0; });
  ASSERT_TRUE(ev);
  EXPECT_EQ(publish_faults(*ev, exe), Faults{}) << describe(*ev);
  auto backed_up = [&](const FileEvent& e) { return e.kind == FileEvent::kLink && e.to == exe + ".old"; };
  EXPECT_EQ(order_faults(*ev, backed_up, renamed_onto(exe), t / "bin", "backup in place before the swap"), Faults{})
      << describe(*ev);
  EXPECT_EQ(read_file_or_empty(exe), new_program);
}

TEST(PowerCut, OutputIsOnDiskBeforeTheResultNamesIt) {
  TempDir t;
  client::Unit unit;
  unit.job_id = "job-1";
  unit.unit_id = "unit-1";
  unit.attempt = 1;
  // The result is sent once write_output returns its reference.
  auto ev = traced([&] {
    if (!agent::write_output(t / "outputs", unit, "the answer\n")) return 1;
    report_success();
    return 0;
  });
  ASSERT_TRUE(ev);
  EXPECT_EQ(publish_faults(*ev, t / "outputs/job-1/unit-1-1.txt"), Faults{}) << describe(*ev);
}

// The rules themselves, on traces written by hand: each catches the step it is about.
TEST(PowerCutRules, CatchEachMissingSync) {
  using K = FileEvent;
  const Events good = {{K::kMkdir, "/d", ""},        {K::kSync, "/", ""},          {K::kCreate, "/d/.t1", ""},
                       {K::kWrite, "/d/.t1", ""},    {K::kSync, "/d/.t1", ""},     {K::kRename, "/d/.t1", "/d/f"},
                       {K::kSync, "/d", ""},         {K::kSuccess, "", ""}};
  EXPECT_EQ(publish_faults(good, "/d/f"), Faults{});

  auto without = [&](size_t i) {
    Events e = good;
    e.erase(e.begin() + static_cast<long>(i));
    return e;
  };
  EXPECT_EQ(publish_faults(without(1), "/d/f"),
            Faults{"new directory /d not synced into its parent before success was reported"});
  EXPECT_EQ(publish_faults(without(4), "/d/f"), Faults{"data of /d/.t1 not synced before its rename onto /d/f"});
  EXPECT_EQ(publish_faults(without(6), "/d/f"),
            Faults{"/d not synced after /d/f was put in place, before success was reported"});
  EXPECT_EQ(publish_faults(without(7), "/d/f"), Faults{"success was never reported"});
  EXPECT_EQ(publish_faults(good, "/d/g"), Faults{"nothing was published at /d/g"});

  // Written in place under its name, as the salt once was.
  const Events in_place = {{K::kCreate, "/d/salt", ""}, {K::kWrite, "/d/salt", ""}, {K::kSuccess, "", ""}};
  EXPECT_EQ(publish_faults(in_place, "/d/salt"),
            (Faults{"data of /d/salt not synced before success was reported",
                    "/d not synced after /d/salt was put in place, before success was reported"}));

  const Events swap = {{K::kLink, "/d/x", "/d/x.old"}, {K::kRename, "/d/.t", "/d/x"}};
  auto backed_up = [](const FileEvent& e) { return e.kind == FileEvent::kLink; };
  EXPECT_EQ(order_faults(swap, backed_up, renamed_onto("/d/x"), "/d", "backup"),
            Faults{"backup: /d not synced between the two steps"});
  EXPECT_EQ(order_faults({}, backed_up, renamed_onto("/d/x"), "/d", "backup"), Faults{});
}

TEST(PowerCutRules, ParseStraceOutput) {
  const std::string out =
      "101 openat(AT_FDCWD</w>, \"sub/.n-1\", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 3</w/sub/.n-1>\n"
      "101 openat(AT_FDCWD</w>, \"/etc/hosts\", O_RDONLY|O_CLOEXEC) = 4</etc/hosts>\n"
      "102 write(3</w/sub/.n-1>, \"a, b) = \\\"c\\\"\"..., 40 <unfinished ...>\n"
      "101 write(5<pipe:[77]>, \"x\", 1) = 1\n"
      "102 <... write resumed>) = 40\n"
      "101 fsync(3</w/sub/.n-1>)          = 0\n"
      "101 rename(\"/w/sub/.n-1\", \"/w/sub/n\") = 0\n"
      "101 renameat2(AT_FDCWD</w>, \"a\", AT_FDCWD</w>, \"b\", RENAME_NOREPLACE) = -1 EEXIST (File exists)\n"
      "101 linkat(AT_FDCWD</w>, \"x\", 7</w/d>, \"y\", 0) = 0\n"
      "101 unlinkat(7</w/d>, \"y\", 0) = 0\n"
      "101 mkdir(\"/w/new\", 0700) = 0\n"
      "101 --- SIGCHLD {si_signo=SIGCHLD} ---\n"
      "101 write(-1, \"hv-reported-success\", 19) = -1 EBADF (Bad file descriptor)\n"
      "101 +++ exited with 0 +++\n";
  using K = FileEvent;
  std::vector<std::string> got;
  for (const FileEvent& e : parse_strace(out)) got.push_back(std::to_string(e.kind) + " " + e.path + " " + e.to);
  EXPECT_EQ(got, (std::vector<std::string>{
                     std::to_string(K::kCreate) + " /w/sub/.n-1 ",
                     std::to_string(K::kWrite) + " /w/sub/.n-1 ",
                     std::to_string(K::kSync) + " /w/sub/.n-1 ",
                     std::to_string(K::kRename) + " /w/sub/.n-1 /w/sub/n",
                     std::to_string(K::kLink) + " /w/x /w/d/y",
                     std::to_string(K::kUnlink) + " /w/d/y ",
                     std::to_string(K::kMkdir) + " /w/new ",
                     std::to_string(K::kSuccess) + "  ",
                 }));
}

}  // namespace
}  // namespace hv::testing
