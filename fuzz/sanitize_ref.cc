// Job and unit ids from the control plane made into one file-name element of an output path.
#include <string>

#include "agent/unit.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string ref = hv::agent::sanitize_ref(hv::fuzz::bytes(data, size));
  FUZZ_CHECK(!ref.empty() && ref.size() <= 64);
  for (char c : ref) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  // Safe names are kept as they are.
  FUZZ_CHECK(hv::agent::sanitize_ref(ref) == ref);
  return 0;
}
