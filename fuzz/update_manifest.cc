// A signed release manifest, read and judged as the release check does once the signature holds:
// channel, version order against ours, and this platform's artifact.
#include <string>

#include "base/text.h"
#include "fuzz_check.h"
#include "updater/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::updater::Manifest m;
  if (hv::updater::decode_manifest(hv::fuzz::bytes(data, size), &m)) return 0;
  std::optional<int> order = hv::updater::compare_versions(m.version, "0.1.2");
  if (order) {
    // Comparing is antisymmetric and a version equals itself.
    FUZZ_CHECK(hv::updater::compare_versions("0.1.2", m.version) == -*order);
    FUZZ_CHECK(hv::updater::compare_versions(m.version, m.version) == 0);
  }
  auto it = m.platforms.find(std::string(hv::updater::kPlatform));
  if (it != m.platforms.end()) hv::has_prefix_fold_ascii(it->second.url, "https://");
  return 0;
}
