// SIGKILL during model downloads: a fetch that replaces a cached model, or fills an empty cache, is
// killed while the body streams in and around the publishing steps. Afterwards the model file is
// absent or holds the old or the new download in full, a record beside it always describes that
// very file, and the cache's own reader agrees.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "crash/trial.h"
#include "modelcache/cache.h"
#include "modelcache/digest.h"
#include "support/agent_proc.h"
#include "support/devplane.h"

namespace hv::testing {
namespace {

namespace fs = std::filesystem;
using modelcache::Cache;

constexpr const char* kModel = "org/crash-model";

std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class CrashModel : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_ / "files");
    // Sizes differ too, so that neither could pass for the other in size alone.
    v1_ = random_bytes(2 << 20, 1);
    v2_ = random_bytes((2 << 20) + 4099, 2);
    write_text_file(t_ / "files/v1.gguf", v1_);
    write_text_file(t_ / "files/v2.gguf", v2_);
    auto started = Devplane::start({"--files", t_ / "files"});
    ASSERT_TRUE(started) << started.error().text();
    dp_ = std::move(*started);
    base_ = modelcache::file_base(kModel);
  }

  std::string url(const std::string& name) const { return dp_->url() + "/files/" + name; }
  std::string cache_dir() const { return t_ / "cache"; }
  std::string model_path() const { return cache_dir() + "/" + base_ + ".gguf"; }
  std::string record_path() const { return cache_dir() + "/" + base_ + ".json"; }

  // The fetch as the agent's preload runs it, in the child.
  int fetch(const std::string& name) const {
    Cache c(cache_dir());
    c.progress_interval = std::chrono::nanoseconds(0);
    auto got = c.fetch(Context(), kModel, url(name));
    return got ? 0 : 1;
  }

  // An empty cache, or the old model with its record; the file's time no longer matches the
  // record, as after a touch, so that the fetch downloads again instead of reusing it.
  void reset(bool with_old) const {
    fs::remove_all(cache_dir());
    if (!with_old) return;
    fs::create_directories(cache_dir());
    fs::copy_file(t_ / "golden/model.gguf", model_path());
    fs::copy_file(t_ / "golden/model.json", record_path());
    ::chmod(model_path().c_str(), 0644);
    ::chmod(record_path().c_str(), 0600);
    const timespec old_time[2] = {{978307200, 0}, {978307200, 0}};
    ::utimensat(AT_FDCWD, model_path().c_str(), old_time, 0);
  }

  TempDir t_;
  std::unique_ptr<Devplane> dp_;
  std::string v1_, v2_, base_;
};

TEST_F(CrashModel, EveryKillLeavesNoModelOrAWholeModelWithItsOwnRecord) {
  // The old model, fetched for real once and kept aside.
  ASSERT_EQ(run_child([&] { return fetch("v1.gguf"); }, std::chrono::nanoseconds(-1)).exit_code, 0);
  fs::create_directories(t_ / "golden");
  fs::copy_file(model_path(), t_ / "golden/model.gguf");
  fs::copy_file(record_path(), t_ / "golden/model.json");

  auto fetch_new = [&] { return fetch("v2.gguf"); };
  auto span = measure(fetch_new, [&] { reset(true); }, 5);
  ASSERT_GT(span.count(), 0) << "a fetch in a child did not succeed";

  const std::string sha1 = modelcache::sha256_hex(v1_), sha2 = modelcache::sha256_hex(v2_);
  std::mt19937_64 rng(crash_seed());
  Tally tally("model fetch");
  for (int i = 0; i < kCrashTrials; ++i) {
    SCOPED_TRACE("trial " + std::to_string(i));
    // Measured again now and then: the machine's load, and with it the span, drifts.
    if (i > 0 && i % 20 == 0) {
      if (auto again = measure(fetch_new, [&] { reset(true); }, 3); again.count() > 0) span = again;
    }
    const bool with_old = (i / 2) % 2 == 0;
    reset(with_old);
    Trial tr = run_child(fetch_new, kill_moment(rng, i, span));
    if (!tr.killed) {
      ASSERT_EQ(tr.exit_code, 0) << "the fetch failed on its own";
    }

    // Only the model file, its record and ".part-" temporaries (which nothing reads) may be there.
    int temps = 0;
    for (const std::string& name : names_in(cache_dir())) {
      if (name == base_ + ".gguf" || name == base_ + ".json") continue;
      ASSERT_TRUE(name.starts_with(base_ + ".part-")) << "unexpected file " << name;
      ++temps;
    }

    Cache c(cache_dir());
    const bool has_file = fs::exists(model_path());
    const bool has_record = fs::exists(record_path());
    std::string phase;
    if (has_file) {
      const std::string got = read_file_or_empty(model_path());
      ASSERT_TRUE(got == v1_ || got == v2_) << "a partial model of " << got.size() << " bytes under the final name";
      const bool is_new = got == v2_;
      struct stat st {};
      ASSERT_EQ(::stat(model_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_TRUE(c.has(kModel));
      if (has_record) {
        auto rec = c.read_record(record_path());
        ASSERT_TRUE(rec) << rec.error().text();
        ASSERT_EQ(rec->sha256, is_new ? sha2 : sha1) << "the record describes another file than the one it sits beside";
        EXPECT_EQ(rec->size_bytes, st.st_size);
        EXPECT_EQ(rec->model_id, kModel);
        EXPECT_EQ(c.list(), std::vector<std::string>{kModel});
        phase = is_new ? "new model recorded" : "old model recorded";
      } else {
        // A whole file whose record is not (yet) written: unlisted, fetched again next time.
        EXPECT_TRUE(c.list().empty());
        phase = is_new ? "new model, record not yet written" : "old model, its record already gone";
      }
    } else {
      EXPECT_FALSE(c.has(kModel));
      EXPECT_TRUE(c.list().empty());
      if (has_record) {
        auto rec = c.read_record(record_path());
        ASSERT_TRUE(rec) << rec.error().text();
      }
      phase = "no model";
    }
    if (!tr.killed) {
      ASSERT_EQ(phase, "new model recorded");
      phase = "finished before the kill";
    } else if (temps > 0) {
      phase += " + temporary";
    }
    tally.add(phase);
  }
  tally.print();
  // The kills must have reached the download itself, not only its start or its end.
  EXPECT_GT(tally.count("old model recorded + temporary") + tally.count("no model + temporary"), 0) << tally.text();
}

}  // namespace
}  // namespace hv::testing
