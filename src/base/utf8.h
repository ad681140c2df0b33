// UTF-8 as Go's unicode/utf8 reads it: one bad byte at a time becomes U+FFFD, surrogates and code
// points above U+10FFFF are not valid, and a cut never splits a character. Every length counts
// bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace hv {

// What an invalid byte decodes to (and what append_utf8 writes for a code point it cannot encode).
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Whether s is valid UTF-8.
bool valid_utf8(std::string_view s);
// The first n bytes of s, moved back so that no character is split (continuation bytes 10xxxxxx).
std::string_view cut_utf8(std::string_view s, size_t n);
// The length of the valid multi-byte UTF-8 sequence at p (from 2 to 4) with `avail` bytes there, or
// 0 when p does not start one (its first byte then reads as U+FFFD on its own). Inline: the JSON
// reader runs it on every non-ASCII character.
inline size_t utf8_sequence(const unsigned char* p, size_t avail) {
  unsigned char b0 = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (avail < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Decodes one character at pos: its code point and length; an invalid byte gives (0xFFFD, 1).
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t pos);
// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace hv
