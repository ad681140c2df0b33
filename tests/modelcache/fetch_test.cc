/*
 * Drives the cache's fetch over real loopback HTTP and checks the returned digest and error text,
 * the model file, its JSON record, and how many requests reached the server. Each FetchTest case
 * gets its own scratch directory, server and cache, so request counts start at zero and the first
 * fetch has nothing to reuse. The server answers on its own threads while the test's thread
 * fetches, so what both touch is either locked or atomic. Many tests fetch once to put a good
 * model in place, then disturb the files, the URL or the context and fetch again. Raw servers
 * supply replies that the HTTP library would not send by itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/context.h"
#include "base/log.h"
#include "modelcache/cache.h"
#include "modelcache/cache_fixture.h"
#include "modelcache/digest.h"
#include "support/raw_server.h"

namespace hv::modelcache {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::names_with;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// 1 MiB of bytes that differ from each other, so that a misplaced piece changes the digest.
const std::string& payload() {
  // Built once, on first use, from a fixed seed, so the server's threads and the assertions read
  // the same bytes and the digest is the same in each run.
  static const std::string kP = [] {
    std::string s(1 << 20, '\0');
    uint32_t x = 12345;
    for (char& ch : s) {
      // The unsigned multiply wraps modulo 2^32. The top byte is taken because the low bits of
      // such a generator repeat quickly: its lowest byte alone would cycle within 256 steps.
      x = x * 1664525 + 1013904223;
      ch = static_cast<char>(x >> 24);
    }
    return s;
  }();
  return kP;
}

// A quarter of the payload. At 16 KiB a piece this is 16 pieces, and 16 waits of 25 ms make the
// 0.4 s that the concurrency and progress tests count on.
constexpr size_t kSteadySize = 256 << 10;

// The model server: counts requests per path and keeps the last request's headers.
//   /model      the payload with a Content-Length
//   /chunked    the payload chunked, with no length
//   /status/N   status N
//   /r/N        a chain of N redirects ending at /model
//   /steady     the first 256 KiB of the payload, 16 KiB every 25 ms (about 0.4 s)
//   /slow       declares 10 MiB and sends 4 KiB every 10 ms until the client goes away
class ModelServer {
 public:
  ModelServer() {
    // Runs ahead of the routes for each request, so a redirect chain adds one hit for each path it
    // passes through. Returning Unhandled lets the matching route still answer.
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      hits_[req.path]++;
      headers_ = req.headers;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr_.Get("/model", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload(), "application/octet-stream");
    });
    svr_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // The 1048576 bytes go out as ten pieces of 100000 and a last one of 48576. With no length
        // declared, only done() tells the library that the body is over.
        size_t n = std::min<size_t>(100000, payload().size() - offset);
        sink.write(payload().data() + offset, n);
        if (offset + n == payload().size()) sink.done();
        return true;
      });
    });
    svr_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // A 304 reply carries no body in HTTP, so none is set for it.
      if (res.status != 304) res.set_content("nope", "text/plain");
    });
    svr_.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      // N counts down to the model: /r/3 goes to /r/2, /r/1 and then /model, which is three
      // redirects and four requests.
      res.set_redirect(n > 1 ? "/r/" + std::to_string(n - 1) : "/model");
    });
    svr_.Get("/steady", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSteadySize, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(25ms);
                                 // `length` is what is still owed, so the piece never runs past
                                 // the declared size. The result of write is passed on, which ends
                                 // the transfer once the client is gone.
                                 return sink.write(payload().data() + offset, std::min<size_t>(length, 16 << 10));
                               });
    });
    svr_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The whole 10 MiB would be 2560 pieces, at least 25 s, so a fetch that returns within a few
      // seconds was interrupted. The offset is ignored: each piece repeats the payload's first 4
      // KiB.
      res.set_content_provider(10 << 20, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
        if (stopping_) return false;
        std::this_thread::sleep_for(10ms);
        if (!sink.write(payload().data(), 4096)) return false;
        // Counted only after a successful write, so a rise in this number shows that a transfer is
        // under way.
        slow_sent_ += 4096;
        return true;
      });
    });
    // One request per connection: a kept-alive connection would hold up stop() for seconds.
    svr_.set_keep_alive_max_count(1);
    // Binding here, before the thread starts, means url() has the real port as soon as the
    // constructor returns. The thread comes last because it serves with the routes and members set
    // up above.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~ModelServer() {
    // Set before stop() so that a /slow transfer still running gives up at its next piece. The
    // join must come before the members go, since the handlers use them.
    stopping_ = true;
    svr_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[path];
  }
  int total() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [p, c] : hits_) n += c;
    return n;
  }
  std::string header(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = headers_.find(name);
    // An absent header and an empty one both read as "", which is how a test checks that no
    // credentials were sent.
    return it == headers_.end() ? "" : it->second;
  }
  int64_t slow_sent() const { return slow_sent_; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  httplib::Headers headers_;
  // The test's thread sets this one and reads the next, while the server's threads do the
  // opposite; neither goes through mu_.
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> slow_sent_{0};
};

using hv::testing::RawServer;

// A loopback port with nothing listening.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(hv::testing::closed_port()) + "/m.gguf"; }

// Sends the log to a file for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // file_ is declared before fd_ and constructed before this body runs, so the scratch directory
    // already exists when the log is opened in it.
    fd_ = open(file_.path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    set_log_fd(fd_);
  }
  ~LogCapture() {
    // The log is taken off the descriptor before it is closed; the other way round, a line logged
    // in between could land in whatever file reuses the number.
    set_log_fd(-1);
    close(fd_);
  }
  std::string text() const { return read_file(file_.path()); }

 private:
  struct File {
    TempDir dir;
    std::string path() const { return dir / "log"; }
  } file_;
  int fd_ = -1;
};

void set_mtime(const std::string& path, time_t sec) {
  timeval tv[2] = {{sec, 0}, {sec, 0}};
  // A failed ASSERT leaves only this helper: the test is marked as failed but carries on after the
  // call.
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

time_t mtime_of(const std::string& path) {
  // Zeroed first, so a missing file reads as time 0.
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

class FetchTest : public ::testing::Test {
 protected:
  // The file modes expected below depend on the umask: 0666 and 0777 become 0644 and 0755 under
  // 022, but would become 0600 and 0700 under 077.
  FetchTest() { umask(022); }

  std::string url(const std::string& path) const { return server_.url(path); }
  std::string record_path(const std::string& id) const { return cache_.dir + "/" + file_base(id) + ".json"; }

  // Must stay ahead of cache_, which is built from its path. Being first, it is also destroyed
  // last, after the server and cache that may still use the directory.
  TempDir tmp_;
  ModelServer server_;
  Cache cache_{tmp_ / "a/b/models"};  // missing parents: the first Fetch creates them
};

TEST_F(FetchTest, DownloadsVerifiesAndRecords) {
  auto got = cache_.fetch(Context(), "org/m", url("/model"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->sha256, sha256_hex(payload()));
  EXPECT_EQ(got->path, cache_.path("org/m"));
  EXPECT_EQ(read_file(got->path), payload());
  EXPECT_EQ(mode_of(got->path), 0644u);
  EXPECT_EQ(mode_of(tmp_ / "a"), 0755u);
  EXPECT_EQ(mode_of(cache_.dir), 0755u);
  EXPECT_EQ(mode_of(record_path("org/m")), 0600u);
  EXPECT_THAT(names_with(cache_.dir, ".part-"), IsEmpty());
  EXPECT_EQ(server_.header("User-Agent"), "halvorn-agent/1");
  EXPECT_EQ(server_.header("Accept"), "application/octet-stream");
  EXPECT_EQ(server_.header("Authorization"), "");

  auto rec = cache_.read_record(record_path("org/m"));
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->model_id, "org/m");
  EXPECT_EQ(rec->sha256, got->sha256);
  EXPECT_EQ(rec->size_bytes, static_cast<int64_t>(payload().size()));
  // The record carries the file's own modification time in seconds; together with the size, this
  // is what later ties the record to the file.
  EXPECT_EQ(rec->mod_time_unix, mtime_of(got->path));
  EXPECT_EQ(rec->source_url, url("/model"));
  EXPECT_THAT(rec->verified_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_THAT(cache_.list(), ElementsAre("org/m"));
}

TEST_F(FetchTest, MatchingRecordIsReusedWithoutARequest) {
  ASSERT_TRUE(cache_.fetch(Context(), "m", url("/model")));
  ASSERT_EQ(server_.total(), 1);

  // The recorded digest is returned as it stands, not recomputed, and the URL does not matter.
  auto rec = cache_.read_record(record_path("m"));
  ASSERT_TRUE(rec);
  // A digest that the file cannot have: if fetch hashed the file again, the result would differ
  // from this. The 404 URL below would likewise fail the fetch if it were requested.
  rec->sha256 = std::string(64, 'f');
  ASSERT_FALSE(cache_.write_record("m", *rec));
  auto again = cache_.fetch(Context(), "m", url("/status/404"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->sha256, std::string(64, 'f'));
  EXPECT_EQ(again->path, cache_.path("m"));
  EXPECT_EQ(server_.total(), 1);
}

// The cases share one model and run in order. Each successful download puts back a good file and
// record, so the next case starts with just its own damage.
TEST_F(FetchTest, ChangedFileOrRecordForcesADownload) {
  const std::string id = "m";
  const std::string model = cache_.path(id);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"touched", [&] { set_mtime(model, 1000000000); }},
      {"size changed, same time",
       [&] {
         time_t t = mtime_of(model);
         // The temporary stream closes at the end of this statement, so the extra byte is on disk
         // before the old time is put back. Closing it later would change the time again, and the
         // case would no longer test the size alone.
         std::ofstream(model, std::ios::app) << "x";
         set_mtime(model, t);
       }},
      {"record deleted", [&] { std::filesystem::remove(record_path(id)); }},
      {"record broken", [&] { write_file(record_path(id), "{"); }},
      {"empty sha256",
       [&] {
         auto rec = cache_.read_record(record_path(id));
         ASSERT_TRUE(rec);
         rec->sha256.clear();
         ASSERT_FALSE(cache_.write_record(id, *rec));
       }},
      {"model deleted", [&] { std::filesystem::remove(model); }},
  };
  ASSERT_TRUE(cache_.fetch(Context(), id, url("/model")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    int before = server_.hits("/model");
    auto got = cache_.fetch(Context(), id, url("/model"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(server_.hits("/model"), before + 1);
    EXPECT_EQ(got->sha256, sha256_hex(payload()));
    EXPECT_EQ(read_file(model), payload());
  }
}

TEST_F(FetchTest, BodyWithoutDeclaredLengthIsAccepted) {
  std::string body = "weights without a length";
  // Here the end of the connection is the only mark of the body's end, unlike /chunked, which has
  // an explicit last chunk.
  RawServer closing("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  struct Case {
    std::string url, data;
  } cases[] = {{url("/chunked"), payload()}, {closing.url("/m"), body}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = cache_.fetch(Context(), c.url, c.url);  // the URL doubles as a distinct id
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->sha256, sha256_hex(c.data));
    EXPECT_EQ(read_file(got->path), c.data);
    auto rec = cache_.read_record(record_path(c.url));
    ASSERT_TRUE(rec);
    // With no length declared, the recorded size can only come from counting the bytes received.
    EXPECT_EQ(rec->size_bytes, static_cast<int64_t>(c.data.size()));
  }
}

TEST_F(FetchTest, FollowsUpToTenRedirects) {
  for (std::string path : {"/r/1", "/r/10"}) {
    auto got = cache_.fetch(Context(), path, url(path));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->sha256, sha256_hex(payload()));
  }
  // Each fetch ends at /model once. /r/1 is hit once directly and once as the last hop of the
  // chain from /r/10.
  EXPECT_EQ(server_.hits("/model"), 2);
  EXPECT_EQ(server_.hits("/r/1"), 2);
}

// Every failure leaves the earlier model file and its record as they were, and no temporary file.
TEST_F(FetchTest, FailedDownloadLeavesEarlierModelAndRecord) {
  const std::string id = "m";
  ASSERT_TRUE(cache_.fetch(Context(), id, url("/model")));
  // The old time also serves as a marker: a file replaced during a failed fetch would show a
  // current time, even with the same bytes.
  set_mtime(cache_.path(id), 1000000000);  // the record no longer matches: the next Fetch downloads
  const std::string model = read_file(cache_.path(id));
  const std::string rec = read_file(record_path(id));

  // Promises 1000 bytes and sends 10, so the download breaks off partway through the body.
  RawServer lying("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  std::string refused = refused_url();
  const std::string p = "modelcache: model m: ";
  struct Case {
    std::string url, want;
    bool prefix = false;
  } cases[] = {
      {url("/status/206"), p + "fetch " + url("/status/206") + ": unexpected status 206 Partial Content"},
      {url("/status/304"), p + "fetch " + url("/status/304") + ": unexpected status 304 Not Modified"},
      {url("/status/404"), p + "fetch " + url("/status/404") + ": unexpected status 404 Not Found"},
      {url("/status/500"), p + "fetch " + url("/status/500") + ": unexpected status 500 Internal Server Error"},
      {url("/r/11"), p + "fetch " + url("/r/11") + ": Get \"" + url("/model") + "\": stopped after 10 redirects"},
      {lying.url("/m"), p + "download interrupted after ", true},
      {refused, p + "fetch " + refused + ": Get \"" + refused + "\": ", true},
      {url("/model\n"), p + "build request: parse ", true},
  };
  // From /r/11, ten redirects lead to /r/1, and the eleventh, to /model, is refused. The error
  // therefore names /model although it is not requested, and its count after the loop is still the
  // 1 from the first fetch. Cases marked `prefix` compare only the start, as the rest of their
  // text is not pinned down here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = cache_.fetch(Context(), id, c.url);
    ASSERT_FALSE(got);
    if (c.prefix) {
      EXPECT_THAT(got.error().text(), StartsWith(c.want));
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
    EXPECT_EQ(read_file(cache_.path(id)), model);
    EXPECT_EQ(mtime_of(cache_.path(id)), 1000000000);
    EXPECT_EQ(read_file(record_path(id)), rec);
    EXPECT_THAT(names_with(cache_.dir, ".part-"), IsEmpty());
  }
  EXPECT_EQ(server_.hits("/model"), 1);
}

TEST_F(FetchTest, StopContextInterruptsTheTransferAtOnce) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    auto made = deadline ? with_timeout(Context(), 500ms) : with_cancel(Context());
    Context ctx = made.first;
    // A tick count instead of a time point, so that the stopper thread can hand it over through a
    // plain atomic. It stays 0, unused, in the deadline run.
    std::atomic<Clock::rep> stopped_at{0};
    std::thread stopper([&] {
      if (deadline) return;
      int64_t seen = server_.slow_sent();
      // Waits for four more pieces, 16384 bytes, so that the cancel lands in mid-transfer. After
      // 500 rounds of 10 ms it cancels anyway, so the thread ends even if nothing is sent.
      for (int i = 0; i < 500 && server_.slow_sent() < seen + 16384; i++) std::this_thread::sleep_for(10ms);
      stopped_at = Clock::now().time_since_epoch().count();
      made.second();
    });
    auto start = Clock::now();
    auto got = cache_.fetch(ctx, "m", url("/slow"));
    auto end = Clock::now();
    // Joined before stopped_at is read, so the value is the final one.
    stopper.join();
    Clock::time_point stop_time = deadline ? start + 500ms : Clock::time_point(Clock::duration(stopped_at.load()));
    EXPECT_LT(end - stop_time, 2s);

    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), StartsWith("modelcache: model m: download interrupted after "));
    EXPECT_THAT(got.error().text(), HasSubstr(deadline ? "context deadline exceeded" : "context canceled"));
    EXPECT_TRUE(is(got.error(), deadline ? err_deadline_exceeded() : err_canceled()));
    EXPECT_THAT(names_with(cache_.dir, ".part-"), IsEmpty());
    // Nothing may be left under this id, or the second round could be served from the cache
    // without a transfer to interrupt.
    EXPECT_FALSE(cache_.has("m"));
    EXPECT_FALSE(std::filesystem::exists(record_path("m")));
  }
}

// The 0.4 s body gives the second call time to arrive while the first is downloading. A call that
// comes later still finds the finished record, so one request is right in either order.
TEST_F(FetchTest, ConcurrentFetchesOfOneModelDownloadOnce) {
  hv::Result<FetchResult> a, b;
  std::thread t1([&] { a = cache_.fetch(Context(), "m", url("/steady")); });
  std::thread t2([&] { b = cache_.fetch(Context(), "m", url("/steady")); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(a->sha256, sha256_hex(payload().substr(0, kSteadySize)));
  EXPECT_EQ(b->sha256, a->sha256);
  EXPECT_EQ(server_.hits("/steady"), 1);
}

TEST_F(FetchTest, ArgumentsAreCheckedFirst) {
  // Caches "m" first, so the cases with an empty URL show that the arguments are checked before
  // the cache is consulted. This is also the single request that the total below allows.
  ASSERT_TRUE(cache_.fetch(Context(), "m", url("/model")));
  auto [done, cancel] = with_cancel(Context());
  cancel();
  struct Case {
    std::string id, url;
    Context ctx;
    std::string want;
  } cases[] = {
      {"", url("/model"), Context(), "modelcache: model id required"},
      {" \t", url("/model"), Context(), "modelcache: model id required"},
      {"m", "", Context(), "modelcache: model m: download url required"},  // even though cached
      {"m", "  ", Context(), "modelcache: model m: download url required"},
      {"other", url("/model"), done, "modelcache: model other: context canceled"},
      {"other", url("/mo\tdel"), Context(),
       "modelcache: model other: build request: parse \"" + url("/mo\\tdel") +
           "\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto got = cache_.fetch(c.ctx, c.id, c.url);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().text(), c.want);
  }
  EXPECT_EQ(server_.total(), 1);

  // A regular file stands where a parent directory is needed, so creating the directories fails at
  // that component, which the error names after the full path.
  write_file(tmp_ / "file", "x");
  Cache blocked(tmp_ / "file/models");
  auto got = blocked.fetch(Context(), "m", url("/model"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "modelcache: create " + (tmp_ / "file/models") + ": mkdir " + (tmp_ / "file") + ": not a directory");
}

// When the record cannot be written the new model stays, usable but unlisted, and the next Fetch
// downloads it again.
TEST_F(FetchTest, RecordFailureKeepsThePublishedModel) {
  // A directory at the record's path makes the final rename fail, as a file cannot replace a
  // directory. By then the model is already in place, so has() finds it while list() does not.
  std::filesystem::create_directories(record_path("m") + "/keep");
  auto got = cache_.fetch(Context(), "m", url("/model"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("modelcache: model m: modelcache: publish record: rename "));
  EXPECT_TRUE(cache_.has("m"));
  EXPECT_THAT(cache_.list(), IsEmpty());
  EXPECT_THAT(names_with(cache_.dir, ".part-"), IsEmpty());
}

TEST(ProgressLine, Texts) {
  // 1288490189 is 1.2 x 2^30 rounded up, which is 30% of 4 GiB.
  EXPECT_EQ(progress_line("m", 1288490189, int64_t{4} << 30, 85.3 * (1 << 20)),
            "downloading m: 1.2 GiB of 4.0 GiB (30%), 85.3 MiB/s");
  // 1023.9 is still below 1024, so it stays in bytes and is cut to 1023, not rounded up to 1024.
  EXPECT_EQ(progress_line("org/m", 1536, 3072, 1023.9), "downloading org/m: 1.5 KiB of 3.0 KiB (50%), 1023 B/s");
  // A total of -1 stands for an unknown length: the "of" part and the percentage are left out.
  EXPECT_EQ(progress_line("m", 512, -1, 0), "downloading m: 512 B, 0 B/s");
  // Units are powers of 1024: 2.5e9 / 2^30 is about 2.33, shown as 2.3 GiB/s.
  EXPECT_EQ(progress_line("m", int64_t{3} << 40, -1, 2.5e9), "downloading m: 3.0 TiB, 2.3 GiB/s");
}

TEST_F(FetchTest, LogsProgressOfALongDownloadOnly) {
  LogCapture log;
  // The 0.4 s transfer outlasts this interval several times over, while 1 MiB over loopback is
  // done long before the 10 s set for the second fetch. The separate ids keep the second from
  // reusing the first and tell their log lines apart.
  cache_.progress_interval = 100ms;
  ASSERT_TRUE(cache_.fetch(Context(), "slowly", url("/steady")));
  cache_.progress_interval = 10s;
  ASSERT_TRUE(cache_.fetch(Context(), "quickly", url("/model")));

  std::string text = log.text();
  auto progress = MatchesRegex(
      "hv-agent: [0-9/]+ [0-9:]+ downloading slowly: [0-9.]+ (B|KiB) of 256\\.0 KiB \\([0-9]+%\\), [0-9.]+ (B|KiB|MiB)/s");
  int lines = 0;
  std::istringstream in(text);
  // MatchesRegex has to match a whole string, so the log is tested line by line. The number of
  // progress lines depends on timing, so only one is required.
  for (std::string l; std::getline(in, l);) lines += ::testing::Matches(progress)(l) ? 1 : 0;
  EXPECT_GE(lines, 1) << text;
  EXPECT_THAT(text, ::testing::Not(HasSubstr("quickly"))) << text;
}

}  // namespace
}  // namespace hv::modelcache
