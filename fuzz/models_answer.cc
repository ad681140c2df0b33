// The control plane's answer to a model report: the cached count and "unknown", either a list of
// references or, from older control planes, a count.
#include <set>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "base/json_reader.h"
#include "client/exchange.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> kSent =
      hv::client::normalize_model_refs({" llama-3-8b ", "mistral-7b", "", "llama-3-8b", "qwen2.5-0.5b"});
  std::string_view body = hv::fuzz::bytes(data, size);
  int64_t cached = 0;
  hv::json::Raw unknown;
  if (hv::client::decode_models(body, &cached, &unknown)) return 0;
  std::vector<std::string> names = hv::client::parse_unknown(unknown.text, kSent);
  // A count is turned into names only when it covers everything sent.
  hv::Result<hv::json::Value> v = hv::json::parse(unknown.text);
  if (v && v->is_number()) FUZZ_CHECK(names.empty() || names == kSent);
  // The same raw text read on its own gives the same answer.
  FUZZ_CHECK(hv::client::parse_unknown(" " + unknown.text + "\n", kSent) == names);
  return 0;
}
