/*
 * Pins the Unicode helpers to literal inputs: printability of a code point, white space trimming
 * and splitting, lower-casing and case-insensitive comparison. Malformed bytes are among the cases
 * because the text functions take raw byte strings. Trimming and splitting keep such bytes as they
 * are, while lower-casing replaces them with U+FFFD.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"

namespace hv {
namespace {

using namespace std::string_literals;

// The edges of the printable table: ASCII, Latin-1's controls and no-break space, and the last
// ranges of the table; nothing beyond U+10FFFF prints.
TEST(Print, EdgesOfTheTable) {
  struct Case {
    char32_t c;
    bool want;
  };
  // Neighbours across an edge sit side by side: 0x377 prints and 0x378 does not, 0x323AF prints
  // and 0x323B0 does not. The last value lies beyond Unicode, so the lookup must answer false for
  // it rather than assume a valid code point.
  const Case cases[] = {
      {0x1F, false},   {0x20, true},     {0x7E, true},     {0x7F, false},    {0x9F, false},
      {0xA0, false},   {0xA1, true},     {0xAD, false},    {0x377, true},    {0x378, false},
      {0x31350, true}, {0x323AF, true},  {0x323B0, false}, {0xE00FF, false}, {0xE0100, true},
      {0xE01EF, true}, {0xE01F0, false}, {0x10FFFF, false}, {0x110000, false},
  };
  // The cast hands the stream a plain integer, which std::hex writes in the same form as the
  // table.
  for (const auto& c : cases) EXPECT_EQ(is_print(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
}

TEST(Space, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  \t hi there \r\n", "hi there"},
      {"\u00a0x\u3000", "x"},
      {"\u0085\u1680x y\u2000\u200a\u2028\u2029\u202f\u205f", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is a format character
      {"\x85x\xa0"s, "\x85x\xa0"s},        // bare bytes are not spaces
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << quote(c.in);
}

TEST(Space, FieldsSplitOnRuns) {
  using V = std::vector<std::string_view>;
  // U+00A0 and U+3000 separate like a blank, and the runs at both ends yield no empty field.
  EXPECT_EQ(fields(" a  b\tc\u00a0d\u3000 "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields(" \u2003 "), V{});
  EXPECT_EQ(fields("one"), V{"one"});
  // The literals are broken after \xff because the hex escape would otherwise take in the letter a
  // that follows.
  EXPECT_EQ(fields("\xff" "a \xff"), (V{"\xff" "a", "\xff"}));
  // The result is the byte length of the white space at that offset: three for U+3000, zero for a
  // letter or an offset past the end.
  EXPECT_EQ(space_len_at("a\u3000", 1), 3u);
  EXPECT_EQ(space_len_at("a\u3000", 0), 0u);
  EXPECT_EQ(space_len_at("a", 5), 0u);
}

TEST(Case, ToLowerSimpleMapping) {
  struct Case {
    std::string in, want;
  };
  // One code point maps to one code point, whatever surrounds it: the last Σ of ΣΑΣ becomes σ and
  // not the final form ς, and İ becomes a plain i with no combining dot.
  const Case cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"ÀÉÎÕÜ ÆØÞ ×÷ ß", "àéîõü æøþ ×÷ ß"},
      {"ĀĂĄĆĈĊČĎ ĲĹŁŃŇŊŒŠŸŹŽ ſ", "āăąćĉċčď ĳĺłńňŋœšÿźž ſ"},
      {"ΑΒΓΔ ΆΈΉΊΌΎΏ ΣΑΣ ς", "αβγδ άέήίόύώ σασ ς"},
      {"ПРИВЕТ ЁЖ ЂЏ Ѡ Ґ Ӂ", "привет ёж ђџ ѡ ґ ӂ"},
      {"İ", "i"},
      {"\u212a\u212b\u2126", "kåω"},
      {"ẞ", "ß"},
      {"Ǆǅǆ", "ǆǆǆ"},
      {"A\xff" "B", "a\ufffd" "b"},
      {"straße", "straße"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
}

TEST(Case, EqualFoldFollowsFoldingOrbits) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // An orbit can hold more than two letters, as with s, S and U+017F. In the long rows U+212A
  // follows ten ASCII letters, so the match must survive the move from ASCII to Unicode and cannot
  // rely on byte lengths: 11 bytes equal 13. The row ending in z and y shows that comparison goes
  // on after such a match.
  const Case cases[] = {
      {"abc", "ABC", true},
      {"ABCdef", "abcDEF", true},
      {"abc", "xyz", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"abcdefghijk", "abcdefghijX", false},
      {"abcdefghijk", "abcdefghij\u212A", true},
      {"abcdefghijK", "abcdefghij\u212A", true},
      {"abcdefghijkz", "abcdefghij\u212Ay", false},
      {"1", "2", false},
      {"utf-8", "US-ASCII", false},
      {"s", "\u017f", true},
      {"S", "\u017f", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"µ", "Μ", true},
      {"θ", "ϑ", true},
      {"Å", "\u212b", true},
      {"ÿ", "Ÿ", true},
      {"Ǆ", "ǅ", true},
      {"ПРИВЕТ", "привет", true},
      {"i", "İ", false},
      {"ı", "I", false},
      {"ß", "ss", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equal_fold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace hv
