// SHA-256 through OpenSSL's EVP interface, fed piece by piece so that a file is hashed while it
// streams to disk, and in one call for a text held whole.
#pragma once

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace hv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view piece);
  // The digest as 64 lowercase hexadecimal characters; the hash cannot be fed after this.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The SHA-256 of a whole text, lowercase hexadecimal.
std::string sha256_hex(std::string_view data);

}  // namespace hv
