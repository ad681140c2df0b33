// A request line on the control socket, as any local client may send it: what parses is written
// back in the one form hv-agentctl sends, which parses to the same request; every pause stays
// within its bounds.
#include <string>

#include "base/control_protocol.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::Result<hv::control::Request> r = hv::control::parse_request(hv::fuzz::bytes(data, size));
  if (!r) return 0;
  FUZZ_CHECK(r->pause.count() >= 0 && r->pause <= hv::control::kMaxPause);
  FUZZ_CHECK(r->verb != hv::control::Verb::kUnits || (r->units >= 1 && r->units <= hv::control::kMaxUnits));
  std::string line = hv::control::format_request(*r);
  hv::Result<hv::control::Request> back = hv::control::parse_request(line);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->verb == r->verb && back->units == r->units && back->now == r->now);
  // A pause in whole seconds or less prints exactly; what it prints reads back the same.
  FUZZ_CHECK(back->pause == r->pause);
  return 0;
}
