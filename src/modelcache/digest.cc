/*
 * Splits a byte stream into buffers that circulate between the caller and one hashing thread.
 * update() fills the current buffer, hand_over() queues it in full_ and takes an empty one from
 * free_, and work() hashes the queue in order and returns each buffer. finish() queues the partial
 * last buffer and joins the thread, so hex() reads the hash with no one else using it.
 */
#include "modelcache/digest.h"

#include <algorithm>
#include <cstdlib>

#include "base/thread.h"

namespace hv::modelcache {

AsyncSha256::AsyncSha256() {
  current_.reserve(kChunk);
  free_.resize(kBuffers - 1);
  // The thread only overlaps the hashing with the download: without one (the system would not
  // start it) update() hashes on the caller's thread and the digest is the same.
  Result<std::thread> t = start_thread("hashing", [this] { work(); });
  if (t) thread_ = std::move(*t);
}

AsyncSha256::~AsyncSha256() { finish(); }

void AsyncSha256::update(std::string_view piece) {
  if (!thread_.joinable() && !closing_) {
    hash_.update(piece);
    return;
  }
  while (!piece.empty()) {
    size_t n = std::min(piece.size(), kChunk - current_.size());
    current_.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (current_.size() == kChunk) hand_over();
  }
}

void AsyncSha256::hand_over() {
  std::unique_lock lock(mu_);
  full_.push_back(std::move(current_));
  cv_.notify_all();
  // With three spare buffers, a fourth hand-over before any buffer has been hashed waits here.
  cv_.wait(lock, [&] { return !free_.empty(); });
  current_ = std::move(free_.back());
  free_.pop_back();
  current_.clear();
  current_.reserve(kChunk);
}

void AsyncSha256::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    if (!current_.empty()) full_.push_back(std::move(current_));
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::string AsyncSha256::hex() {
  finish();
  return hash_.hex();
}

void AsyncSha256::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !full_.empty() || closing_; });
    // Closing ends the thread only once the queue is empty, so buffers still waiting are hashed
    // first.
    if (full_.empty()) return;
    std::string buf = std::move(full_.front());
    full_.erase(full_.begin());
    lock.unlock();
    hash_.update(buf);
    lock.lock();
    free_.push_back(std::move(buf));
    cv_.notify_all();
  }
}

}  // namespace hv::modelcache
