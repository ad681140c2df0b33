// Release version numbers: X.Y.Z, with any pre-release or build suffix ignored.
#include "base/numbers.h"
#include "base/unicode.h"
#include "updater/updater.h"

namespace hv::updater {

std::optional<Semver> parse_semver(std::string_view v) {
  v = trim_space(v);
  // "1.2.3-rc.1" becomes "1.2.3", so a pre-release compares equal to its release.
  if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    std::string_view part = i < 2 ? v.substr(0, dot) : v;
    // Without this return, dot + 1 would wrap to 0 and the same text be read again, turning "1.2"
    // into 1.2.2.
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    // Digits only: parse_int64 alone would let a sign through.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::optional<int64_t> n = parse_int64(part);
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (i < 2) v.remove_prefix(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  std::optional<Semver> x = parse_semver(a);
  std::optional<Semver> y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  const int64_t xs[] = {x->major, x->minor, x->patch};
  const int64_t ys[] = {y->major, y->minor, y->patch};
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides, as a number: 1.10.0 against 1.9.9 gives 1, since 10 > 9.
    if (xs[i] != ys[i]) return xs[i] > ys[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace hv::updater
