// A signed release manifest, read and judged as the release check does once the signature holds:
// channel, version order against ours, and this platform's artifact.
#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "updater/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::updater::manifest m;
  if (hv::updater::decodeManifest(hv::fuzz::bytes(data, size), &m)) return 0;
  std::optional<int> order = hv::updater::compareVersions(m.Version, "0.1.2");
  if (order) {
    // Comparing is antisymmetric and a version equals itself.
    FUZZ_CHECK(hv::updater::compareVersions("0.1.2", m.Version) == -*order);
    FUZZ_CHECK(hv::updater::compareVersions(m.Version, m.Version) == 0);
  }
  auto it = m.Platforms.find(std::string(hv::updater::kPlatform));
  if (it != m.Platforms.end()) hv::has_prefix_fold_ascii(it->second.URL, "https://");
  return 0;
}
