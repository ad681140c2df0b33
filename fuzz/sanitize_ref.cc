// Job and unit ids from the control plane made into one file-name element of an output path.
#include <string>

#include "agent/unit.h"
#include "base/sha256.h"
#include "fuzz_check.h"

namespace {

bool safe(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view id = hv::fuzz::bytes(data, size);
  std::string ref = hv::agent::sanitize_ref(id);
  FUZZ_CHECK(!ref.empty() && ref.size() <= 64);
  // Either the id itself, kept as it is, or safe characters, a '.' and the first 16 hex digits of
  // the id's SHA-256: two ids never share a name (short of a hash collision), and no kept name
  // looks like a changed one.
  size_t dot = ref.find('.');
  if (dot == std::string::npos) {
    FUZZ_CHECK(ref == id);
  } else {
    FUZZ_CHECK(dot > 0 && ref.substr(dot + 1) == hv::sha256_hex(id).substr(0, 16));
    ref.resize(dot);
  }
  for (char c : ref) FUZZ_CHECK(safe(c));
  // Safe names are kept as they are.
  if (dot == std::string::npos) FUZZ_CHECK(hv::agent::sanitize_ref(ref) == ref);
  return 0;
}
