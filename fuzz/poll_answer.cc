// The control plane's answer to a poll: a leased unit whose inline payload is kept byte for byte
// and then decoded strictly, as the work loop hands it to unit execution.
#include <string>

#include "agent/payload.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/exchange.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = hv::fuzz::bytes(data, size);
  hv::client::Unit unit;
  if (hv::client::decode_unit(body, &unit)) return 0;
  if (!unit.inline_payload) return 0;
  // The raw member is the exact source text of one JSON value.
  const std::string& raw = *unit.inline_payload;
  FUZZ_CHECK(body.find(raw) != std::string_view::npos);
  FUZZ_CHECK(hv::json::parse(raw).has_value());
  if (hv::trim_space(raw) == "null") return 0;
  (void)hv::agent::parse_unit(raw);  // only that it returns
  return 0;
}
