// The identity file's content: read leniently; what is read, written back and read again, must be
// the same record.
#include <string>

#include "fuzz_check.h"
#include "state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::Result<hv::state::State> st = hv::state::decode(hv::fuzz::bytes(data, size));
  if (!st) return 0;
  hv::Result<std::string> file = hv::state::encode(*st);
  FUZZ_CHECK(file.has_value());
  hv::Result<hv::state::State> again = hv::state::decode(*file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->node_id == st->node_id && again->secret == st->secret && again->fingerprint == st->fingerprint &&
             again->claimed == st->claimed && again->claim_code == st->claim_code);
  return 0;
}
