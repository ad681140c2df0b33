// Hashing a model file while it streams to disk.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sha256.h"

namespace hv::modelcache {

using hv::Sha256;
using hv::sha256_hex;


// A SHA-256 computed on a thread of its own, so that hashing a download overlaps receiving and
// writing it instead of adding to them. Pieces are gathered into a few buffers of kChunk bytes; a
// full buffer goes to the hashing thread, and update() waits while every buffer is in use, so the
// memory held stays at kBuffers * kChunk whatever the length of the stream.
class AsyncSha256 {
 public:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kBuffers = 4;

  AsyncSha256();
  ~AsyncSha256();
  AsyncSha256(const AsyncSha256&) = delete;
  AsyncSha256& operator=(const AsyncSha256&) = delete;

  void update(std::string_view piece);
  // Hashes what is left, ends the thread and returns the digest (lowercase hexadecimal); the hash
  // cannot be fed after this.
  std::string hex();

 private:
  void hand_over();  // passes the current buffer to the thread and takes a free one (mu_ not held)
  void finish();
  void work();

  Sha256 hash_;  // touched only by the hashing thread until it has been joined
  std::string current_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> free_;  // guarded by mu_
  std::vector<std::string> full_;  // guarded by mu_; hashed front to back
  bool closing_ = false;           // guarded by mu_
  std::thread thread_;
};


}  // namespace hv::modelcache
