// The body of a refused control-plane answer, turned into the message an ApiError carries.
#include <string>

#include "client/exchange.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string msg = hv::client::server_message(hv::fuzz::bytes(data, size));
  // 240 bytes, then the three bytes of the ellipsis.
  FUZZ_CHECK(msg.size() <= 243);
  return 0;
}
