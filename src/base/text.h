// Small byte-string helpers: hex, ASCII letter case, prefixes and suffixes, joining. The UTF-8,
// Unicode, number, duration and quoting helpers have their own headers (utf8.h, unicode.h,
// numbers.h, duration.h, quote.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

// The lower-case hex digits, indexed by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex_lower(const unsigned char* data, size_t n);
inline std::string hex_lower(std::string_view s) {
  return hex_lower(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The lower case of an ASCII letter; every other byte unchanged.
inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// s with its ASCII letters in lower case.
std::string lower_ascii(std::string_view s);
// Equality ignoring the case of ASCII letters (a header or scheme name).
bool equal_fold_ascii(std::string_view a, std::string_view b);

// s without leading spaces and tabs, and without trailing spaces, tabs, CRs and LFs: the blanks
// around an HTTP header line or value, with the line's end.
std::string_view trim_blanks(std::string_view s);

bool has_prefix(std::string_view s, std::string_view prefix);
bool has_suffix(std::string_view s, std::string_view suffix);
bool has_prefix_fold_ascii(std::string_view s, std::string_view prefix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace hv
