#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace hv {
namespace {

using namespace std::string_literals;

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1f\x7f"s, R"("\x00\x01\x1f\x7f")"},
      {"héllo wörld ✓ 😀 ΣЖ €", R"("héllo wörld ✓ 😀 ΣЖ €")"},
      {"\ufffd", "\"\ufffd\""},  // a well-formed U+FFFD is printable
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate, beyond U+10FFFF.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Code points that are not printable.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u202e", R"("\u202e")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\uffff", R"("\uffff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0100", "\"\U000e0100\""},  // variation selector: a mark
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// Printability follows Unicode 15.0, as Go's strconv.Quote does: a code point Unicode leaves
// unassigned is escaped like any other that does not print, and one assigned in 15.0 stays.
TEST(Quote, UnassignedCodePointsAreEscaped) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\u0378", R"("\u0378")"},          // between Greek letters
      {"a\u0530b", R"("a\u0530b")"},      // before the Armenian capitals
      {"\u1c89", R"("\u1c89")"},          // a Cyrillic letter only from Unicode 16 on
      {"\U0001faf9", R"("\U0001faf9")"},  // after the last symbol of 15.0 in its block
      {"\U000323b0", R"("\U000323b0")"},  // after CJK Extension H
      {"\U000e0000", R"("\U000e0000")"},
      {"\U000e0080", R"("\U000e0080")"},  // after the tag characters
      {"\ufffe\uffff", R"("\ufffe\uffff")"},  // noncharacters
      {"\U0001fffe", R"("\U0001fffe")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      // Assigned in Unicode 15.0: printed as they are.
      {"\U0001faf8", "\"\U0001faf8\""},  // rightwards pushing hand
      {"\U00031350", "\"\U00031350\""},  // CJK Extension H
      {"\U0001e4d0", "\"\U0001e4d0\""},  // Nag Mundari letter O
      {"\U00011f04", "\"\U00011f04\""},  // Kawi letter A
      {"\U0001e030", "\"\U0001e030\""},  // modifier letter Cyrillic small a
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace hv
