/*
 * Decoding and validation rest on utf8_sequence, which judges whether a multi-byte sequence is
 * well formed; valid_utf8 walks a string through decode_utf8, while cutting and appending work on
 * bit patterns alone.
 */
#include "base/utf8.h"

namespace hv {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [c, n] = decode_utf8(s, i);
    // A genuine U+FFFD in the input decodes with length 3, so only the length of 1 marks an
    // invalid byte.
    if (c == kReplacementChar && n == 1) return false;
    i += n;
  }
  return true;
}

std::string_view cut_utf8(std::string_view s, size_t n) {
  // Returning here also keeps s[n] in range. Cutting 61 C3 A9 at 2 lands on A9, steps back to C3
  // and keeps only 61.
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos);
  if (len == 0) return {kReplacementChar, 1};
  // The shift drops the length marker: for E2 82 AC, 0x7F >> 3 keeps 2, and the loop builds
  // 0x20AC.
  char32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (byte(i) & 0x3F);
  return {c, len};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace hv
