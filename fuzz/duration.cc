// A duration as the options take it (--poll-interval, --max-runtime): what parses, printed in the
// log's compact form, parses back to the same value.
#include <string>

#include "base/duration.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::chrono::nanoseconds> d = hv::parse_duration(hv::fuzz::bytes(data, size));
  if (!d) return 0;
  std::string shown = hv::format_duration(*d);
  std::optional<std::chrono::nanoseconds> back = hv::parse_duration(shown);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *d);
  return 0;
}
