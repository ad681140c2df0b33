#include "machine/visible.h"

#include <algorithm>
#include <cstdlib>

#include "base/environment.h"
#include "base/text.h"
#include "base/unicode.h"

namespace hv::machine {
namespace {

// The index an entry names, read like strtoul: an optional sign, then digits up to the first
// other character. nullopt for no digits, a negative number or one past any real index.
std::optional<int64_t> entry_index(std::string_view entry) {
  bool negative = false;
  if (!entry.empty() && (entry[0] == '+' || entry[0] == '-')) {
    negative = entry[0] == '-';
    entry.remove_prefix(1);
  }
  size_t digits = 0;
  int64_t value = 0;
  constexpr int64_t kMaxIndex = int64_t{1} << 31;  // far beyond any machine's GPU count
  while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') {
    value = std::min(value * 10 + (entry[digits] - '0'), kMaxIndex);
    ++digits;
  }
  if (digits == 0 || (negative && value != 0)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> cuda_visible_devices() {
  return lookup_env("CUDA_VISIBLE_DEVICES");
}

VisibleList parse_visible(std::string_view value) {
  VisibleList list;
  std::vector<std::string_view> entries;
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    entries.push_back(trim_space(value.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  list.by_uuid = has_prefix(entries.front(), "GPU-");
  for (std::string_view e : entries) {
    if (list.by_uuid) {
      if (!has_prefix(e, "GPU-")) break;
      if (std::find(list.uuids.begin(), list.uuids.end(), e) != list.uuids.end()) return {};
      list.uuids.emplace_back(e);
      continue;
    }
    std::optional<int64_t> index = entry_index(e);
    if (!index) break;
    if (std::find(list.indices.begin(), list.indices.end(), *index) != list.indices.end()) return {};
    list.indices.push_back(*index);
  }
  return list;
}

std::vector<int64_t> resolve_visible(const VisibleList& list, int64_t count, const std::vector<std::string>& uuids) {
  std::vector<int64_t> out;
  if (!list.by_uuid) {
    for (int64_t i : list.indices) {
      if (i >= count) break;
      out.push_back(i);
    }
    return out;
  }
  for (const std::string& part : list.uuids) {
    std::optional<int64_t> found;
    bool several = false;
    for (size_t i = 0; i < uuids.size() && static_cast<int64_t>(i) < count; ++i) {
      if (!has_prefix(uuids[i], part)) continue;
      several = found.has_value();
      found = static_cast<int64_t>(i);
      if (several) break;
    }
    if (!found || several) break;
    // Two parts of one UUID name the same GPU twice.
    if (std::find(out.begin(), out.end(), *found) != out.end()) return {};
    out.push_back(*found);
  }
  return out;
}

}  // namespace hv::machine
