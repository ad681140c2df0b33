/*
 * Stateless helpers that work byte by byte; only ASCII letters change case, so the bytes of longer
 * UTF-8 characters pass through and lengths stay the same.
 */
#include "base/text.h"

namespace hv {

std::string hex_lower(const unsigned char* data, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xA7 becomes "a7".
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xF];
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's bytes and must not outlive them; text of blanks alone
// comes back empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool has_prefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool has_suffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool has_prefix_fold_ascii(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(s[i]) != lower_ascii(prefix[i])) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Separators go by position, so empty parts keep theirs: "a", "", "b" joined with "," gives
    // "a,,b".
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace hv
