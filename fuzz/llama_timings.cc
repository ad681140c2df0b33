// llama-cli's standard error, captured through the bounded buffer: the token counts of its timing
// report, and the tail quoted in error messages.
#include <string>

#include "base/text.h"
#include "executor/llamacpp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = hv::fuzz::bytes(data, size);
  hv::executor::cappedBuffer err{.limit = 64 << 10};  // the backend's limit for standard error
  err.Write(in);
  std::string captured = err.String();
  auto [prompt, generated] = hv::executor::parseTimings(captured);
  FUZZ_CHECK(prompt >= 0 && generated >= 0);
  std::string shown = hv::executor::tail(hv::trim_space(captured));
  FUZZ_CHECK(shown.size() <= 400 + 3);
  return 0;
}
