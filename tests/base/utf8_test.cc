/*
 * Exercises validation, decoding, encoding and truncation of UTF-8 with well-formed and malformed
 * bytes. Encoder and decoder check each other in a round trip, and both use U+FFFD for what they
 * cannot represent.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/quote.h"

namespace hv {
namespace {

using namespace std::string_literals;

TEST(Utf8, ValidRejectsWhatGoRejects) {
  for (std::string ok : {""s, "abc"s, "é€😀"s, "\U0010ffff"s, "\xef\xbf\xbd"s, "\x00"s}) {
    EXPECT_TRUE(valid_utf8(ok)) << quote(ok);
  }
  // Several rows sit just outside a limit: \xe0\x80\xaf is overlong, \xed\xa0\x80 would be the
  // surrogate U+D800, and \xf4\x90\x80\x80 would be 0x110000, one past the maximum.
  for (std::string bad : {"\x80"s, "\xc0\x80"s, "\xc1\xbf"s, "\xe0\x80\xaf"s, "\xed\xa0\x80"s,
                          "\xf0\x8f\xbf\xbf"s, "\xf4\x90\x80\x80"s, "\xf5\x80\x80\x80"s,
                          "\xe2\x82"s, "a\xffz"s, "\xe2\x28\xa1"s}) {
    EXPECT_FALSE(valid_utf8(bad)) << quote(bad);
  }
}

TEST(Utf8, DecodeAndAppend) {
  using P = std::pair<char32_t, size_t>;
  EXPECT_EQ(decode_utf8("a", 0), (P{'a', 1}));
  EXPECT_EQ(decode_utf8("xé", 1), (P{0xE9, 2}));
  EXPECT_EQ(decode_utf8("€", 0), (P{0x20AC, 3}));
  EXPECT_EQ(decode_utf8("😀", 0), (P{0x1F600, 4}));
  // Bad input yields width 1, so a loop over the text always advances; a genuine U+FFFD has width
  // 3. Width 0 marks the end of the text.
  EXPECT_EQ(decode_utf8("\xff", 0), (P{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8("\xe2\x82", 0), (P{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8("€", 1), (P{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8("\xed\xa0\x80", 0), (P{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8("a", 1), (P{0xFFFD, 0}));

  // These include the first and last code points of the encoded lengths, such as 0x7F in one byte
  // and 0x80 in two.
  for (char32_t c : {char32_t{0}, char32_t{'A'}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                     char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_EQ(decode_utf8(s, 0), (P{c, s.size()})) << static_cast<uint32_t>(c);
  }
  std::string s = "x";
  append_utf8(s, 0xD800);
  append_utf8(s, 0x110000);
  EXPECT_EQ(s, "x\ufffd\ufffd");
}

TEST(Utf8, CutMovesBackToACharacterBoundary) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  // The limit counts bytes. Cutting a😀 at 4 would keep three of the emoji's four bytes, so just
  // the a remains.
  const Case cases[] = {
      {"abc", 10, "abc"}, {"abc", 3, "abc"}, {"abc", 0, ""},     {"héllo", 2, "h"},
      {"héllo", 3, "hé"}, {"€", 1, ""},      {"€", 2, ""},       {"€x", 3, "€"},
      {"a😀", 4, "a"},    {"a😀", 5, "a😀"}, {"a…", 3, "a"},     {"abcd", 3, "abc"},
      {"abé", 3, "ab"},   {"a…z", 3, "a"},   {"a…z", 4, "a…"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.in, c.n), c.want) << c.in << " " << c.n;
}

}  // namespace
}  // namespace hv
