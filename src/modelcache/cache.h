// The model cache: a flat directory of model files, each with a JSON record beside it that says
// what was downloaded, from where, when, and with which SHA-256 digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hv {
class HttpClient;
}

namespace hv::modelcache {

struct Record {
  std::string model_id;
  std::string sha256;
  int64_t size_bytes = 0;
  int64_t mod_time_unix = 0;
  std::string source_url;  // left out of the JSON when empty
  std::string verified_at;
};

// The file base of a model id: readable part, "-", 12 hex digits of the id's SHA-256.
std::string file_base(std::string_view model_id);

struct FetchResult {
  std::string sha256;
  std::string path;
};

class Cache {
 public:
  std::string dir;
  std::shared_ptr<HttpClient> http_client;  // null: the default download client
  // How often a running download logs its progress; zero or less: never. Models of several
  // gigabytes take minutes, and an operator watching the log must see them move.
  std::chrono::nanoseconds progress_interval = std::chrono::seconds(10);

  Cache() = default;
  explicit Cache(std::string cache_dir) : dir(std::move(cache_dir)) {}

  std::string path(const std::string& model_id) const;
  bool has(const std::string& model_id) const;
  std::vector<std::string> list() const;

  // Makes sure the model is in the cache and says where; downloads it when no matching record is
  // found.
  hv::Result<FetchResult> fetch(const Context& ctx, const std::string& model_id, const std::string& url);

  hv::Result<Record> read_record(const std::string& path) const;
  hv::Error write_record(const std::string& model_id, const Record& rec) const;
  // Blocks until this thread holds the model's lock; call the returned function exactly once.
  std::function<void()> lock_model(const std::string& model_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// Internals, exposed for tests and fuzzing.
std::string encode_record(const Record& rec);
hv::Result<Record> decode_record(std::string_view json);
// A progress line: "downloading m: 1.2 GiB of 4.0 GiB (30%), 85.3 MiB/s"; a total below 0 means
// the length is unknown and leaves out "of ..." and the percentage.
std::string progress_line(std::string_view model_id, int64_t done, int64_t total, double bytes_per_second);

}  // namespace hv::modelcache
