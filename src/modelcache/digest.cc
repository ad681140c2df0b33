#include "modelcache/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace hv::modelcache {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Failing here means OpenSSL cannot allocate or lacks SHA-256: nothing sensible is left to do.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view piece) {
  if (!piece.empty()) EVP_DigestUpdate(ctx_, piece.data(), piece.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, md, &n);
  return hex_lower(md, n);
}

AsyncSha256::AsyncSha256() {
  current_.reserve(kChunk);
  free_.resize(kBuffers - 1);
  thread_ = std::thread([this] { work(); });
}

AsyncSha256::~AsyncSha256() { finish(); }

void AsyncSha256::update(std::string_view piece) {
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

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

}  // namespace hv::modelcache
