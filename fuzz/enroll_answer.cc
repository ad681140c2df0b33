// The control plane's answer to an enrollment, as the client reads and checks it.
#include <string>

#include "base/text.h"
#include "client/exchange.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = hv::fuzz::bytes(data, size);
  std::string nodeID, claimCode;
  if (hv::Error err = hv::client::decodeEnroll(body, &nodeID, &claimCode)) {
    // A refused answer's body is what the error message is made from.
    hv::client::serverMessage(body);
    return 0;
  }
  // Decoded texts are UTF-8 whatever the bytes were (bad bytes become U+FFFD).
  FUZZ_CHECK(hv::valid_utf8(nodeID) && hv::valid_utf8(claimCode));
  return 0;
}
