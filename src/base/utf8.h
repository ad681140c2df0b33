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
// Decodes one character at pos: its code point and length; an invalid byte gives (0xFFFD, 1).
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t pos);
// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace hv
