// Fetch: a model downloaded once, hashed while it is written, published atomically under its file
// name and recorded; reused without a request while its record still matches the file.
#include <sys/stat.h>

#include <ctime>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "base/publish.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "modelcache/cache.h"
#include "modelcache/digest.h"
#include "modelcache/progress.h"

namespace hv::modelcache {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// No overall time-out: a multi-gigabyte model may take as long as it takes while data arrives.
HttpOptions download_options() {
  HttpOptions o;
  o.connect_timeout = seconds(15);
  o.tls_handshake_timeout = seconds(15);
  o.response_header_timeout = seconds(30);
  o.overall_timeout = milliseconds(0);
  o.keepalive = seconds(30);
  o.idle_conn_timeout = seconds(90);
  o.expect_continue_timeout = seconds(1);
  o.http2 = true;
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.proxy = ProxyMode::kEnvironment;
  o.receive_buffer = 512 * 1024;
  return o;
}

// The process-wide default download client. An HttpClient runs one transfer at a time, so the
// default is a small pool of clients with those settings: downloads of different models run side
// by side, and a finished download's connection is kept for the next one.
class DefaultClients {
 public:
  std::unique_ptr<HttpClient> take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return std::make_unique<HttpClient>(download_options());
  }
  void give(std::unique_ptr<HttpClient> c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<HttpClient>> idle_;
};

DefaultClients& default_clients() {
  static auto* clients = new DefaultClients;  // never destroyed: no exit-time ordering to get wrong
  return *clients;
}

struct Downloaded {
  int64_t bytes = 0;
  std::string sha256;
};

// What one download needs to know: the model file's path names where it goes, the file base
// names its temporary file beside it.
struct Transfer {
  std::string model_id;
  std::string url;
  std::string dest;
  std::string dir;
  std::string base;
  std::chrono::nanoseconds progress_every{0};
};

hv::Result<Downloaded> download(const Context& ctx, HttpClient& client, const Transfer& t) {
  const std::string& url = t.url;
  // Removed on every way out unless it is published.
  auto created = TempFile::create(t.dir, t.base + ".part-*");
  if (!created) return fail(errorf("create part file: %w", created.error()));
  TempFile part = std::move(*created);
  File& f = part.file();

  // Control characters are refused before any request is made, rather than sent.
  if (Error err = check_url_chars(url)) return fail(errorf("build request: %w", err));
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", "halvorn-agent/1"}, {"Accept", "application/octet-stream"}};

  // One pass: every piece libcurl hands over goes to the file and into the hash, and is then gone.
  // The hash runs on its own thread, beside the transfer.
  ProgressReporter progress(t.model_id, t.progress_every);
  AsyncSha256 hash;
  int64_t written = 0;
  const Error refused = Error::make("unexpected status");
  HttpSink sink;
  sink.head = [&](const HttpResponse& r) -> Error {
    if (r.status != 200) return refused;  // the body of a refusal is not wanted
    progress.begin(r.content_length);
    return {};
  };
  sink.body = [&](std::string_view piece) -> Error {
    if (Error err = f.write_all(piece)) return err;
    hash.update(piece);
    written += static_cast<int64_t>(piece.size());
    progress.add(static_cast<int64_t>(piece.size()));
    return {};
  };
  HttpResult res = client.send(ctx, req, sink);
  if (!res.got_response()) return fail(errorf("fetch %s: %w", url, res.err));
  if (res.response.status != 200) {
    return fail(errorf("fetch %s: unexpected status %s", url, res.response.status_text));
  }
  if (res.err) {
    return fail(errorf("download interrupted after %d bytes: %w", written, ctx.done() ? ctx.err() : res.err));
  }
  int64_t declared = res.response.content_length;
  if (declared >= 0 && written != declared) {
    return fail(errorf("short download: got %d bytes, content-length %d", written, declared));
  }
  Downloaded out{written, hash.hex()};

  if (Error err = f.sync()) return fail(errorf("sync part file: %w", err));
  if (Error err = f.chmod(0644)) return fail(errorf("chmod part file: %w", err));
  // The old record goes before the new file takes the name: otherwise a crash between the rename
  // and the new record leaves the new file beside a record of the old one's digest (and perhaps
  // its size), which List reports and the reuse test may accept. This way a crash leaves a whole
  // file without a record, which List leaves out and the next Fetch downloads again. The removal
  // is synced before the rename, so that a power cut cannot keep the rename and lose it. A
  // directory in the record's place is no record and is left to fail the record write.
  const std::string record_path = path_join(t.dir, t.base + ".json");
  if (auto st = lstat_path(record_path); st && !S_ISDIR(st->st_mode)) {
    if (Error err = remove_path(record_path)) return fail(errorf("publish %s: %w", t.dest, err));
    if (Error err = sync_dir(t.dir)) return fail(errorf("publish %s: %w", t.dest, err));
  }
  if (Error err = part.publish(t.dest)) {
    switch (publish_step(err)) {
      case PublishStep::kSync:
        return fail(errorf("sync part file: %w", err));
      case PublishStep::kClose:
        return fail(errorf("close part file: %w", err));
      default:
        return fail(errorf("publish %s: %w", t.dest, err));
    }
  }
  return out;
}

std::string utc_now_rfc3339() {
  std::time_t now = wall_seconds();
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

hv::Result<FetchResult> Cache::fetch(const Context& ctx, const std::string& model_id, const std::string& url) {
  if (trim_space(model_id).empty()) return fail(Error::make("modelcache: model id required"));
  if (trim_space(url).empty()) return fail(errorf("modelcache: model %s: download url required", model_id));
  if (ctx.done()) return fail(errorf("modelcache: model %s: %w", model_id, ctx.err()));

  std::function<void()> unlock = lock_model(model_id);
  struct Unlock {
    std::function<void()>& fn;
    ~Unlock() { fn(); }
  } unlock_guard{unlock};

  // The reuse test: one status and one small record read, no hashing. The id and the URL in the
  // record are not compared, so a model cached from another mirror is still reused.
  std::string dest = path(model_id);
  std::string base = file_base(model_id);
  std::string where = dir.empty() ? "." : dir;
  if (auto st = stat_path(dest); st && S_ISREG(st->st_mode) && st->st_size > 0) {
    auto rec = read_record(path_join(dir, base + ".json"));
    if (rec && !rec->sha256.empty() && rec->size_bytes == st->st_size && rec->mod_time_unix == st->st_mtim.tv_sec) {
      return FetchResult{rec->sha256, dest};
    }
  }

  if (Error err = mkdir_all(where, 0755)) return fail(errorf("modelcache: create %s: %w", dir, err));

  Transfer t{model_id, url, dest, where, base, progress_interval};
  hv::Result<Downloaded> got;
  if (http_client) {
    got = download(ctx, *http_client, t);
  } else {
    std::unique_ptr<HttpClient> client = default_clients().take();
    got = download(ctx, *client, t);
    default_clients().give(std::move(client));
  }
  if (!got) return fail(errorf("modelcache: model %s: %w", model_id, got.error()));

  Record rec;
  rec.model_id = model_id;
  rec.sha256 = got->sha256;
  rec.size_bytes = got->bytes;
  auto st = stat_path(dest);
  rec.mod_time_unix = st ? st->st_mtim.tv_sec : 0;
  rec.source_url = url;
  rec.verified_at = utc_now_rfc3339();
  if (Error err = write_record(model_id, rec)) return fail(errorf("modelcache: model %s: %w", model_id, err));
  return FetchResult{got->sha256, dest};
}

}  // namespace hv::modelcache
