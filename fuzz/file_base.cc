// A model id (from the command line or the control plane) made into the base name of its files in
// the cache directory.
#include <string>

#include "fuzz_check.h"
#include "modelcache/cache.h"
#include "modelcache/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view id = hv::fuzz::bytes(data, size);
  std::string base = hv::modelcache::file_base(id);
  FUZZ_CHECK(base.size() >= 2 + 12 && base.size() <= 61);
  for (char c : base) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  // readable part, "-", the first 12 hex digits of the id's SHA-256
  std::string_view readable = std::string_view(base).substr(0, base.size() - 13);
  FUZZ_CHECK(base[base.size() - 13] == '-');
  FUZZ_CHECK(base.substr(base.size() - 12) == hv::modelcache::sha256_hex(id).substr(0, 12));
  FUZZ_CHECK(!readable.empty() && readable.size() <= 48);
  FUZZ_CHECK(readable.front() != '-' && readable.front() != '_' && readable.back() != '-' && readable.back() != '_');
  FUZZ_CHECK(readable.find("--") == std::string_view::npos);
  return 0;
}
