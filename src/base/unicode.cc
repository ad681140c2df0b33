/*
 * Splits, trims, lower-cases and compares UTF-8 text by code point. Trimming and splitting both
 * ask space_len_at at each position, and the views they return point into the caller's text, which
 * must outlive them. Lower-casing and comparison go through lower(), which searches two constant
 * tables in turn; fold() puts its exceptions in front of it.
 */
#include "base/unicode.h"

#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"

namespace hv {
namespace {

struct Range {
  char32_t lo, hi;
};

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this run and does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Simple lower-case mapping. A pair range maps every other code point (from lo on) to the next.
struct Shift {
  // Both ends are included. The delta is signed because some capitals lie above their small
  // letter: U+1E9E less 7615 is U+00DF.
  char32_t lo, hi;
  int32_t delta;
};
// The digraphs stand here because two forms share one small letter, which a pair cannot express:
// U+01C4 and U+01C5 both give U+01C6.
constexpr Shift kLowerShift[] = {
    {0x0041, 0x005A, 32},   {0x00C0, 0x00D6, 32},   {0x00D8, 0x00DE, 32},
    {0x0130, 0x0130, -199}, {0x0178, 0x0178, -121}, {0x0388, 0x038A, 37},
    {0x0386, 0x0386, 38},   {0x038C, 0x038C, 64},   {0x038E, 0x038F, 63},
    {0x0391, 0x03A1, 32},   {0x03A3, 0x03AB, 32},   {0x03CF, 0x03CF, 8},
    {0x037F, 0x037F, 116},  {0x03F4, 0x03F4, -60},  {0x03F9, 0x03F9, -7},
    {0x03FD, 0x03FF, -130}, {0x0400, 0x040F, 80},   {0x0410, 0x042F, 32},
    {0x04C0, 0x04C0, 15},   {0x0531, 0x0556, 48},   {0x1E9E, 0x1E9E, -7615},
    {0x2126, 0x2126, -7517}, {0x212A, 0x212A, -8383}, {0x212B, 0x212B, -8262},
    {0x2160, 0x216F, 16},   {0x24B6, 0x24CF, 26},   {0xFF21, 0xFF3A, 32},
    {0x01C4, 0x01C4, 2},    {0x01C5, 0x01C5, 1},    {0x01C7, 0x01C7, 2},
    {0x01C8, 0x01C8, 1},    {0x01CA, 0x01CA, 2},    {0x01CB, 0x01CB, 1},
    {0x01F1, 0x01F1, 2},    {0x01F2, 0x01F2, 1},
};
// Each range must start at a capital, since lower() counts parity from lo. They are split where
// capitals change between even and odd: U+0136 is a capital, and so is U+0139.
constexpr Range kLowerPairs[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017E},
    {0x01CD, 0x01DC}, {0x01DE, 0x01EF}, {0x01F4, 0x01F5}, {0x01F8, 0x021F}, {0x0222, 0x0233},
    {0x0370, 0x0373}, {0x0376, 0x0377}, {0x03D8, 0x03EF}, {0x03F7, 0x03F8}, {0x03FA, 0x03FB},
    {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04C1, 0x04CE}, {0x04D0, 0x052F}, {0x1E00, 0x1E95},
    {0x1EA0, 0x1EFF}, {0xA640, 0xA66D},
};

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  for (const Shift& s : kLowerShift) {
    if (c >= s.lo && c <= s.hi) return static_cast<char32_t>(static_cast<int32_t>(c) + s.delta);
  }
  for (const Range& r : kLowerPairs) {
    if (c >= r.lo && c <= r.hi) return ((c - r.lo) % 2 == 0) ? c + 1 : c;
  }
  return c;
}

// One representative per simple case-folding orbit: the lower-case form, except for the letters
// whose orbit holds more than an upper/lower pair.
char32_t fold(char32_t c) {
  switch (c) {
    case 0x00B5: return 0x03BC;  // micro sign, mu
    case 0x017F: return 's';     // long s
    // lower() would give 'i' here (0x130 - 199 = 0x69) and make this letter equal to a plain I.
    case 0x0130: return 0x0130;  // dotted capital I folds only to itself
    case 0x0345: case 0x1FBE: return 0x03B9;
    case 0x03C2: return 0x03C3;
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x1C80: return 0x0432;
    case 0x1C81: return 0x0434;
    case 0x1C82: return 0x043E;
    case 0x1C83: return 0x0441;
    case 0x1C84: case 0x1C85: return 0x0442;
    case 0x1C86: return 0x044A;
    case 0x1C87: return 0x0463;
    case 0x1C88: return 0xA64B;
    case 0x1E9B: return 0x1E61;
    default: return lower(c);
  }
}

}  // namespace

size_t space_len_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto [c, n] = decode_utf8(s, pos);
  // A lone 0x85 or 0xA0 byte is invalid UTF-8 and no space, although U+0085 and U+00A0 are.
  if (c == kReplacementChar && n == 1) return 0;
  return is_space(c) ? n : 0;
}

std::string_view trim_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = space_len_at(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // Every white-space character is one, two or three bytes long.
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // From the end, the start of the last character is unknown, so each length is tried; it
      // counts only when the character found there reaches exactly to the end. For U+3000 (E3 80
      // 80), lengths 1 and 2 hit continuation bytes and 3 matches.
      if (space_len_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        more = true;
        break;
      }
    }
  }
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = space_len_at(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    // Stepping by whole characters keeps the next test off the middle of one.
    i += decode_utf8(s, i).second;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The length may change: U+212A, three bytes long, becomes the single byte 'k'.
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += lower_ascii(static_cast<char>(b));
      ++i;
      continue;
    }
    auto [c, n] = decode_utf8(s, i);
    append_utf8(out, lower(c));  // an invalid byte becomes U+FFFD
    i += n;
  }
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, na] = decode_utf8(a, i);
    auto [cb, nb] = decode_utf8(b, j);
    // Each side moves by its own length, because equal letters can differ in size: 'k' against the
    // three-byte U+212A.
    i += na;
    j += nb;
    if (ca == cb) continue;
    if (fold(ca) != fold(cb)) return false;
  }
  // Both must be used up: "ab" against "abc" leaves the loop with one byte unread.
  return i == a.size() && j == b.size();
}

}  // namespace hv
