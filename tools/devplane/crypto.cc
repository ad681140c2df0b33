/*
 * Wraps OpenSSL's HMAC, constant-time comparison and random generator in functions over strings.
 * random_hex and random_code both draw on random_bytes, which aborts the process when no
 * randomness is available, so their callers have no failure to check. hmac_sha256_hex does report
 * failure, as an empty string, which callers must not take for a digest.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>
#include <vector>

namespace devplane {
namespace {

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // Without randomness the ids would collide; there is nothing sensible to go on with.
    std::fputs("devplane: RAND_bytes failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
                sizeof mac, &mac_len) == nullptr) {
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(mac_len * 2);
  for (size_t i = 0; i < mac_len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xf]);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_hex(std::size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : random_bytes(bytes)) {
    // The high half of the byte goes first: 0xa7 becomes "a7".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string random_code(std::size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // Rejected bytes leave a pass short, so passes repeat until the text is full. A length of 0
  // gives "" without drawing anything.
  while (out.size() < length) {
    for (unsigned char c : random_bytes(length)) {
      // 252 = 7 * 36: rejecting the rest keeps every character equally likely.
      if (c < 252 && out.size() < length) out.push_back(kAlphabet[c % 36]);
    }
  }
  return out;
}

}  // namespace devplane
