#include "modelcache/digest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>

#include "support/no_threads.h"

namespace hv::modelcache {
namespace {

// The threaded hash must give the digest of the whole stream whatever the cut of its pieces,
// across the edges of its buffers and when every buffer is in use at once.
TEST(AsyncSha256, MatchesTheDigestOfTheWholeStreamForAnyCut) {
  constexpr size_t kC = AsyncSha256::kChunk;
  std::mt19937 rng(7);
  std::string data(kC * (AsyncSha256::kBuffers + 2) + 7, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t len : {size_t{0}, size_t{1}, kC - 1, kC, kC + 1, 2 * kC, data.size()}) {
    std::string_view whole(data.data(), len);
    for (size_t max_piece : {size_t{1} << 14, kC + 3, size_t{3} * kC}) {
      AsyncSha256 h;
      std::string_view rest = whole;
      while (!rest.empty()) {
        size_t n = std::min<size_t>(rest.size(), 1 + rng() % max_piece);
        h.update(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      EXPECT_EQ(h.hex(), sha256_hex(whole)) << "length " << len << ", pieces up to " << max_piece;
    }
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A download that fails half-way drops its hash without asking for the digest.
TEST(AsyncSha256, EndsItsThreadWhenDroppedUnfinished) {
  AsyncSha256 h;
  h.update(std::string(AsyncSha256::kChunk * 2 + 5, 'x'));
}

// Where the system starts no thread, the caller's thread hashes: the same digest, no abort.
TEST(AsyncSha256, HashesOnTheCallersThreadWhenNoThreadStarts) {
  std::string data(AsyncSha256::kChunk * 2 + 5, 'x');
  EXPECT_EXIT(
      {
        testing::forbid_new_threads();
        AsyncSha256 h;
        h.update(std::string_view(data).substr(0, 7));
        h.update(std::string_view(data).substr(7));
        ::_exit(h.hex() == sha256_hex(data) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hv::modelcache
