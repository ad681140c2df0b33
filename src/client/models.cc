// Model references: what a report sends, and what its answer says is not in the catalog.
#include <unordered_set>

#include "base/unicode.h"
#include "client/exchange.h"

namespace hv::client {

std::vector<std::string> normalize_model_refs(const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(refs.size());
  for (const std::string& ref : refs) {
    std::string_view r = trim_space(ref);
    if (r.empty() || r.size() > kMaxModelRefLen || seen.contains(r)) continue;
    seen.insert(r);  // views into `refs`, which outlives the set
    out.emplace_back(r);
  }
  return out;
}

// The answer's "unknown" is either the list itself or, from older control planes, a count; a
// count can only be turned into names when it covers every reference sent.
std::vector<std::string> parse_unknown(std::string_view raw, const std::vector<std::string>& normalized) {
  std::string_view text = trim_space(raw);
  if (text.empty() || text == "null") return {};
  if (text.front() == '[') {
    std::vector<std::string> list;
    if (json::unmarshal(text, &list)) return {};
    return list;
  }
  int64_t n = 0;
  if (json::unmarshal(text, &n) || n <= 0) return {};
  if (static_cast<uint64_t>(n) >= normalized.size()) return normalized;
  return {};
}

}  // namespace hv::client
