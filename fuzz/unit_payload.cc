// A leased unit's inline payload: decoded strictly and checked before anything runs.
#include <string_view>

#include "agent/payload.h"
#include "base/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = hv::fuzz::bytes(data, size);
  hv::Result<hv::agent::ParsedUnit> u = hv::agent::parseUnit(in);
  if (!u) {
    FUZZ_CHECK(!u.error().text().empty());  // the text is the refusal reason that gets logged
    return 0;
  }
  const hv::executor::Request& req = u->request;
  FUZZ_CHECK(!u->modelID.empty() && hv::trim_space(u->modelID) == u->modelID);
  FUZZ_CHECK(hv::trim_space(req.Prompt).empty() != req.Messages.empty());
  for (const hv::executor::Message& m : req.Messages) {
    FUZZ_CHECK(m.Role == "system" || m.Role == "user" || m.Role == "assistant" || m.Role == "tool");
    FUZZ_CHECK(!hv::trim_space(m.Content).empty());
  }
  FUZZ_CHECK(req.MaxTokens >= 0);
  FUZZ_CHECK(req.Temperature >= 0);  // never NaN either
  // What a backend then does with it.
  FUZZ_CHECK(!req.Flatten().empty());
  FUZZ_CHECK(req.Tokens() >= 1);
  // Only white space may follow the payload, so more of it changes nothing.
  std::string padded(in);
  padded += " \n\t";
  FUZZ_CHECK(hv::agent::parseUnit(padded).has_value());
  return 0;
}
