/*
 * Turns arbitrary bytes into text that fits on one line. Both public functions run the same loop,
 * which decodes one character at a time and appends either its own bytes or an ASCII escape. They
 * differ in the surrounding quotes and in whether a quote or backslash is escaped.
 */
#include "base/quote.h"

#include <cstdint>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace hv {
namespace {

void append_hex_escape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  // Highest digit first: 0x1B with two digits shifts by 4, then by 0, and gives \x1b.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

// %q's escapes, into out; with `quotes` a double quote and a backslash are escaped as well.
void append_escaped(std::string& out, std::string_view s, bool quotes) {
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decode_utf8(s, i);
    // Length 1 marks an invalid byte; a real U+FFFD in the text takes three bytes and goes on to
    // is_print.
    if (c == kReplacementChar && n == 1) {
      append_hex_escape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += n;
      continue;
    }
    if (quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_print(c)) {
      out.append(s.substr(i, n));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            append_hex_escape(out, 'x', c, 2);
          } else if (c < 0x10000) {
            append_hex_escape(out, 'u', c, 4);
          } else {
            append_hex_escape(out, 'U', c, 8);
          }
      }
    }
    i += n;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}


}  // namespace hv
