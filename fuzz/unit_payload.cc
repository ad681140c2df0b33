// A leased unit's inline payload: decoded strictly and checked before anything runs.
#include <string_view>

#include "agent/payload.h"
#include "base/unicode.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = hv::fuzz::bytes(data, size);
  hv::Result<hv::agent::ParsedUnit> u = hv::agent::parse_unit(in);
  if (!u) {
    FUZZ_CHECK(!u.error().text().empty());  // the text is the refusal reason that gets logged
    return 0;
  }
  const hv::executor::Request& req = u->request;
  FUZZ_CHECK(!u->model_id.empty() && hv::trim_space(u->model_id) == u->model_id);
  FUZZ_CHECK(hv::trim_space(req.prompt).empty() != req.messages.empty());
  for (const hv::executor::Message& m : req.messages) {
    FUZZ_CHECK(m.role == "system" || m.role == "user" || m.role == "assistant" || m.role == "tool");
    FUZZ_CHECK(!hv::trim_space(m.content).empty());
  }
  FUZZ_CHECK(req.max_tokens >= 0);
  FUZZ_CHECK(req.temperature >= 0);  // never NaN either
  // What a backend then does with it.
  FUZZ_CHECK(!req.flatten().empty());
  FUZZ_CHECK(req.tokens() >= 1);
  // Only white space may follow the payload, so more of it changes nothing.
  std::string padded(in);
  padded += " \n\t";
  FUZZ_CHECK(hv::agent::parse_unit(padded).has_value());
  return 0;
}
