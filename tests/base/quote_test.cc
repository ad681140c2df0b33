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

}  // namespace
}  // namespace hv
