// The control plane's answer to a release check: the offer holding the manifest text and its
// signature. The signature is decoded as the check does; verifying it against random bytes would
// only ever fail, so the manifest text is read next as if it had passed.
#include <string>

#include "fuzz_check.h"
#include "updater/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = hv::fuzz::bytes(data, size);
  hv::updater::updateOffer offer;
  if (hv::updater::decodeOffer(body, &offer)) return 0;
  if (std::optional<std::string> sig = hv::updater::decodeBase64(offer.ManifestSig)) {
    FUZZ_CHECK(sig->size() <= offer.ManifestSig.size() / 4 * 3);
  }
  hv::updater::manifest m;
  hv::updater::decodeManifest(offer.ManifestRaw, &m);
  return 0;
}
