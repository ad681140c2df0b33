// The command line: arguments separated by NUL bytes, parsed and checked as at start-up.
#include <string>
#include <vector>

#include "agent/options.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = hv::fuzz::bytes(data, size);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t at = in.find('\0', start);
    args.emplace_back(in.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  std::string diag;
  hv::Result<hv::agent::Options> o = hv::agent::parse_options(args, diag);
  if (!o) {
    // Parser errors print their line and the usage; a help request only the usage.
    return 0;
  }
  FUZZ_CHECK(diag.empty());
  FUZZ_CHECK(o->poll_interval.count() > 0);
  FUZZ_CHECK(o->max_runtime.count() >= 0);
  FUZZ_CHECK(!(o->idle_threshold < 0));  // NaN passes, as only a negative value is refused
  FUZZ_CHECK(o->executor_kind == "stub" || o->executor_kind == "llamacpp");
  FUZZ_CHECK(!o->state_path.empty() && !o->models_dir.empty());
  for (const hv::agent::PreloadSpec& p : o->preloads) FUZZ_CHECK(!p.model_id.empty() && !p.url.empty());
  return 0;
}
