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

struct record {
  std::string ModelID;
  std::string SHA256;
  int64_t SizeBytes = 0;
  int64_t ModTimeUnix = 0;
  std::string SourceURL;  // left out of the JSON when empty
  std::string VerifiedAt;
};

// The file base of a model id: readable part, "-", 12 hex digits of the id's SHA-256.
std::string fileBase(std::string_view modelID);

struct FetchResult {
  std::string sha256;
  std::string path;
};

class Cache {
 public:
  std::string Dir;
  std::shared_ptr<HttpClient> HTTPClient;  // null: the default download client
  // How often a running download logs its progress; zero or less: never. Models of several
  // gigabytes take minutes, and an operator watching the log must see them move.
  std::chrono::nanoseconds ProgressInterval = std::chrono::seconds(10);

  Cache() = default;
  explicit Cache(std::string dir) : Dir(std::move(dir)) {}

  std::string Path(const std::string& modelID) const;
  bool Has(const std::string& modelID) const;
  std::vector<std::string> List() const;

  // Makes sure the model is in the cache and says where; downloads it when no matching record is
  // found.
  hv::Result<FetchResult> Fetch(const Context& ctx, const std::string& modelID, const std::string& url);

  hv::Result<record> readRecord(const std::string& path) const;
  hv::Error writeRecord(const std::string& modelID, const record& rec) const;
  // Blocks until this thread holds the model's lock; call the returned function exactly once.
  std::function<void()> lockModel(const std::string& modelID);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// Internals, exposed for tests and fuzzing.
std::string encodeRecord(const record& rec);
hv::Result<record> decodeRecord(std::string_view json);
// A progress line: "downloading m: 1.2 GiB of 4.0 GiB (30%), 85.3 MiB/s"; a total below 0 means
// the length is unknown and leaves out "of ..." and the percentage.
std::string progressLine(std::string_view modelID, int64_t done, int64_t total, double bytesPerSecond);

}  // namespace hv::modelcache
