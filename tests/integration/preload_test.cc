// Model preload through the real agent binary: a claimed node fills its cache from devplane's
// /files/ at start-up, reuses what it holds, fetches again when the file changed, goes on past a
// failed entry, and leaves nothing half-written when it is stopped mid-download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "modelcache/digest.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/temp_dir.h"

namespace hv::testing {
namespace {

using hv::testing::mode_of;

using namespace std::chrono_literals;
using nlohmann::json;

// Handed to devplane as --owner-token and to the agent as --claim-owner; the two must match for
// the headless node to be claimed.
constexpr const char* kToken = "owner-secret";
constexpr const char* kModel = "org/tiny-model";
// The count stays at 1 of 1 when the same entry is given twice and when another entry failed: it
// tells how many models the cache holds, not how many entries were asked for.
constexpr const char* kReported = "post-preload: 1 of 1 cached references accepted by the catalog";

// The fixed seed gives the same bytes for the same n on every run, so a failure can be repeated.
// Each character keeps the low 8 bits of one 64-bit draw.
std::string random_bytes(size_t n) {
  std::mt19937_64 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Returns bare names, so callers put the directory back in front. With the error code, a directory
// that does not exist yet gives an empty list instead of an exception, which the stop test needs
// because it looks before the agent may have made its cache.
std::vector<std::string> part_files(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.find(".part-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The preload's own lines, in order.
std::vector<std::string> preload_lines(const std::vector<std::string>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    // rfind with position 0 matches at the start of the line only. "preload" covers "preloading",
    // "preloaded" and "preload of"; the report starts differently and needs its own test.
    if (m.rfind("preload", 0) == 0 || m.rfind("post-preload", 0) == 0) out.push_back(m);
  }
  return out;
}


class Preload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(files());
    // 4194304 bytes, 16 times the 262144 after which the stop test stalls the transfer, so that
    // download is certain to be unfinished.
    model_ = random_bytes(4 << 20);
    write_text_file(files() + "/model.gguf", model_);
    digest_ = modelcache::sha256_hex(model_);
    auto started = Devplane::start({"--owner-token", kToken, "--files", files(), "--catalog", kModel});
    // A fatal failure here keeps gtest from running the test body, which would otherwise use a
    // null dp_.
    ASSERT_TRUE(started) << started.error().text();
    dp_ = std::move(*started);
  }

  std::string files() const { return dir_ / "files"; }
  // args() passes no --models-dir, so this is where the agent is expected to put its cache on its
  // own: next to node.json, which also lies in dir_.
  std::string models() const { return dir_ / "models"; }
  std::string url(const std::string& name) const { return dp_->url() + "/files/" + name; }

  // Each entry, written as model@url, gets a flag of its own and the order is kept. The state path
  // is the same on every call, so a later start within one test meets the identity and cache of
  // the earlier one.
  std::vector<std::string> args(const std::vector<std::string>& preloads) const {
    std::vector<std::string> a{"--headless", "--executor", "stub", "--api", dp_->url(),
                               "--state", dir_ / "node.json", "--claim-owner", kToken};
    for (const auto& p : preloads) {
      a.push_back("--preload-model");
      a.push_back(p);
    }
    return a;
  }

  // Starts the agent, waits for `until` in its log, stops it with SIGTERM and returns its log.
  std::vector<std::string> run_until(const std::vector<std::string>& preloads, const std::string& until) {
    AgentProc p(args(preloads), {}, dir_.path());
    // The result is kept and checked later, so that an agent which never logs the line is still
    // stopped and waited for.
    bool seen = p.wait_for_err(until, 60s);
    p.signal(SIGTERM);
    auto r = p.wait(20s);
    EXPECT_TRUE(seen) << p.err();
    if (!r) {
      // ASSERT_* cannot be used in a function that returns a value, hence the recorded failure and
      // the empty log.
      ADD_FAILURE() << "agent did not stop after SIGTERM";
      return {};
    }
    EXPECT_EQ(r->status, 0) << r->err;
    auto msgs = log_messages(r->err);
    // back() on an empty vector is undefined; the empty string makes the comparison fail instead.
    EXPECT_EQ(msgs.empty() ? "" : msgs.back(), "stopped");
    return msgs;
  }

  // Waits until the agent has asked for work, i.e. start-up is over.
  bool wait_for_poll() const {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      for (const auto& r : dp_->requests()) {
        if (r.value("path", "") == "/node/poll") return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Tells a reused copy from a new download: the count must stand still when the cache is used and
  // rise by one when the file is fetched.
  int gets_of(const std::string& name) const {
    int n = 0;
    for (const auto& r : dp_->requests()) {
      if (r.value("method", "") == "GET" && r.value("path", "") == "/files/" + name) ++n;
    }
    return n;
  }

  json model_reports() const { return dp_->state()["model_reports"]; }

  TempDir dir_;
  std::unique_ptr<Devplane> dp_;
  std::string model_;
  std::string digest_;
};

TEST_F(Preload, DownloadsOnceReusesTheCachedCopyAndFetchesAgainWhenTheFileChanged) {
  const std::string entry = std::string(kModel) + "@" + url("model.gguf");
  const std::string loading = "preloading model " + std::string(kModel) + " from " + url("model.gguf");

  // The same entry twice in one start: the second must be met from the copy the first has just
  // stored.
  auto msgs = run_until({entry, entry}, "post-preload:");
  auto lines = preload_lines(msgs);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(msgs);
  const std::string done_prefix = "preloaded " + std::string(kModel) + " (sha256 " + digest_ + ") at ";
  ASSERT_EQ(lines[1].rfind(done_prefix, 0), 0u) << lines[1];
  // The path comes from the log, so the test need not know how the cache turns a model name
  // containing a slash into a file name.
  const std::string path = lines[1].substr(done_prefix.size());
  // Comparing lines[1] with itself proves nothing, but lines[3] must equal it: the reused copy is
  // reported with the same digest and path.
  EXPECT_EQ(lines, (std::vector<std::string>{loading, lines[1], loading, lines[1], kReported}));
  EXPECT_EQ(gets_of("model.gguf"), 1);

  // The cache sits beside the identity file; the model file is public, its record private.
  ASSERT_EQ(std::filesystem::path(path).parent_path().string(), models());
  ASSERT_TRUE(path.ends_with(".gguf")) << path;
  // Cuts the 5 characters of ".gguf", checked just above, so "x.gguf" becomes "x.json".
  const std::string rec_path = path.substr(0, path.size() - 5) + ".json";
  EXPECT_EQ(read_file_or_empty(path), model_);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(mode_of(rec_path), 0600u);
  EXPECT_EQ(mode_of(models()), 0755u);
  EXPECT_TRUE(part_files(models()).empty());
  json rec = json::parse(read_file_or_empty(rec_path));
  EXPECT_EQ(rec["model_id"], kModel);
  EXPECT_EQ(rec["sha256"], digest_);
  EXPECT_EQ(rec["size_bytes"], model_.size());
  EXPECT_EQ(rec["source_url"], url("model.gguf"));

  // Activation reported the empty cache; the post-preload report names the model.
  json reports = model_reports();
  ASSERT_EQ(reports.size(), 2u) << reports.dump();
  EXPECT_EQ(reports[0]["model_ids"], json::array());
  EXPECT_EQ(reports[1]["model_ids"], json::array({kModel}));

  // A second start finds the record matching the file and makes no request for it.
  auto again = preload_lines(run_until({entry}, "post-preload:"));
  EXPECT_EQ(again, (std::vector<std::string>{loading, lines[1], kReported}));
  EXPECT_EQ(gets_of("model.gguf"), 1);

  // A file whose modification time no longer matches its record is fetched again.
  const timespec old_time{978307200, 0};
  // Access time, then modification time. Size and contents stay as they were, so only the time can
  // cause the second download.
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto third = preload_lines(run_until({entry}, "post-preload:"));
  EXPECT_EQ(third, (std::vector<std::string>{loading, lines[1], kReported}));
  EXPECT_EQ(gets_of("model.gguf"), 2);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mtim.tv_sec, old_time.tv_sec);
  // The record must take over the new file's time, or the next start would find a mismatch again
  // and download once more.
  EXPECT_EQ(json::parse(read_file_or_empty(rec_path))["mod_time_unix"], st.st_mtim.tv_sec);
}

TEST_F(Preload, AFailedEntryIsLoggedAndStartUpGoesOn) {
  const std::string missing = url("missing.gguf");
  // The bad entry comes first, so the good one succeeds only if the agent carries on. Nothing
  // wrote missing.gguf, hence the 404.
  AgentProc p(args({"gone@" + missing, std::string(kModel) + "@" + url("model.gguf")}), {}, dir_.path());
  // Polling shows that start-up got past the preload. A miss is not fatal here, so the agent is
  // still stopped and its log examined.
  EXPECT_TRUE(wait_for_poll()) << p.err();
  p.signal(SIGTERM);
  auto r = p.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);

  auto lines = preload_lines(log_messages(r->err));
  // Two lines for the failed entry, two for the good one, then the report.
  ASSERT_EQ(lines.size(), 5u) << r->err;
  EXPECT_EQ(lines[0], "preloading model gone from " + missing);
  EXPECT_EQ(lines[1], "preload of gone failed: modelcache: model gone: fetch " + missing +
                          ": unexpected status 404 Not Found");
  EXPECT_EQ(lines[3].rfind("preloaded " + std::string(kModel) + " (sha256 " + digest_ + ") at ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], kReported);
  EXPECT_TRUE(part_files(models()).empty());
}

TEST_F(Preload, StopDuringADownloadLeavesNoTemporaryAndNoRecord) {
  // The body halts after 262144 bytes for 60 s, far beyond the 5 s granted for stopping, so the
  // agent cannot pass by simply outwaiting the stall.
  ASSERT_EQ(dp_->fault(json{{"path", "/files/model.gguf"}, {"stall_after_bytes", 256 << 10}, {"stall_ms", 60000}})
                .status,
            200);
  AgentProc p(args({std::string(kModel) + "@" + url("model.gguf")}), {}, dir_.path());
  ASSERT_TRUE(p.wait_for_err("preloading model ", 60s)) << p.err();
  // Stop only once the body has begun to land in the temporary file.
  bool landing = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !landing && std::chrono::steady_clock::now() < until;) {
    for (const auto& name : part_files(models())) {
      std::error_code ec;
      landing = landing || std::filesystem::file_size(models() + "/" + name, ec) >= (256u << 10);
    }
    if (!landing) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(landing) << p.err();
  p.signal(SIGTERM);
  auto r = p.wait(5s);
  ASSERT_TRUE(r) << "agent did not stop within 5 s of SIGTERM";
  EXPECT_EQ(r->status, 0);
  auto msgs = log_messages(r->err);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "stopped");
  // The interrupted entry logs no failure and no report follows it.
  EXPECT_EQ(preload_lines(msgs).size(), 1u) << r->err;
  // The single report is the one made at activation; a second would mean the post-preload report
  // was sent after all.
  EXPECT_EQ(model_reports().size(), 1u);

  std::vector<std::string> left;
  // Lists everything, not just ".part-" names, so a finished model file or a record would also
  // fail the test.
  for (const auto& e : std::filesystem::directory_iterator(models())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace hv::testing
