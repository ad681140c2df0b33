// xprintidle's answer: milliseconds since the last input, as one decimal number.
#include "base/text.h"
#include "fuzz_check.h"
#include "machine/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::Result<double> s = hv::machine::parse_idle_output(hv::fuzz::bytes(data, size));
  if (s) {
    FUZZ_CHECK(*s >= 0);
  } else {
    FUZZ_CHECK(hv::is(s.error(), hv::machine::err_no_idle_source()));
  }
  return 0;
}
