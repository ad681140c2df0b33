// llama-cli's standard error, captured through the bounded buffer: the token counts of its timing
// report, and the tail quoted in error messages.
#include <string>

#include "base/unicode.h"
#include "executor/llamacpp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = hv::fuzz::bytes(data, size);
  hv::executor::CappedBuffer err{.limit = 64 << 10};  // the backend's limit for standard error
  err.write(in);
  std::string captured = err.string();
  hv::executor::Timings t = hv::executor::parse_timings(captured);
  FUZZ_CHECK(t.prompt >= 0 && t.generated >= 0);
  // A count comes only from a line of the report.
  if (t.prompt > 0 || t.generated > 0) FUZZ_CHECK(t.reported);
  std::string shown = hv::executor::tail(hv::trim_space(captured));
  FUZZ_CHECK(shown.size() <= 400 + 3);
  return 0;
}
