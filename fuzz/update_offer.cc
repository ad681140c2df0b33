// The control plane's answer to a release check: the offer holding the manifest text and its
// signature. The signature is decoded as the check does; verifying it against random bytes would
// only ever fail, so the manifest text is read next as if it had passed.
#include <string>

#include "fuzz_check.h"
#include "updater/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = hv::fuzz::bytes(data, size);
  hv::updater::UpdateOffer offer;
  if (hv::updater::decode_offer(body, &offer)) return 0;
  if (std::optional<std::string> sig = hv::updater::decode_base64(offer.manifest_sig)) {
    FUZZ_CHECK(sig->size() <= offer.manifest_sig.size() / 4 * 3);
  }
  hv::updater::Manifest m;
  (void)hv::updater::decode_manifest(offer.manifest_raw, &m);  // only that it returns
  return 0;
}
