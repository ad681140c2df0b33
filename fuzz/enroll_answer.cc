// The control plane's answer to an enrollment, as the client reads and checks it.
#include <string>

#include "base/utf8.h"
#include "client/exchange.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = hv::fuzz::bytes(data, size);
  std::string node_id, claim_code;
  if (hv::Error err = hv::client::decode_enroll(body, &node_id, &claim_code)) {
    // A refused answer's body is what the error message is made from.
    hv::client::server_message(body);
    return 0;
  }
  // Decoded texts are UTF-8 whatever the bytes were (bad bytes become U+FFFD).
  FUZZ_CHECK(hv::valid_utf8(node_id) && hv::valid_utf8(claim_code));
  return 0;
}
