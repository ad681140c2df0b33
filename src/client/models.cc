// Model references: what a report sends, and what its answer says is not in the catalog.
#include <unordered_set>

#include "base/json_reader.h"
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
    // An answer names at most every reference sent, so only that many names are kept (decoded):
    // a list of millions of one-byte names would otherwise cost the agent 100 MiB of small
    // strings. Go's rules for a []string hold for the whole list: null is "", and a list with an
    // element of another kind names nothing.
    std::vector<std::string> list;
    json::Reader r(text);
    json::Value v;
    if (r.value(v, false) || !v.is_array()) return {};
    for (;;) {
      Result<bool> more = r.next();
      if (!more) return {};
      if (!*more) break;
      const bool keep = list.size() < normalized.size();
      if (r.value(v, keep)) return {};
      if (!v.is_null() && !v.is_string()) return {};
      if (keep) list.push_back(v.is_null() ? std::string() : std::move(v.text));
    }
    if (r.end()) return {};
    return list;
  }
  int64_t n = 0;
  if (json::unmarshal(text, &n) || n <= 0) return {};
  if (static_cast<uint64_t>(n) >= normalized.size()) return normalized;
  return {};
}

}  // namespace hv::client
