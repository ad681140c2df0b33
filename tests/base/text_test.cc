/*
 * Checks the small string helpers with literal inputs: hex output, prefix and suffix tests,
 * joining, ASCII case folding and blank trimming.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

TEST(Misc, HexPrefixSuffixJoin) {
  // Values below 0x10 keep their leading zero, so 0x0f must come out as 0f and not as a lone f.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower("Az"), "417a");

  EXPECT_TRUE(has_prefix("hv-agent", "hv-"));
  EXPECT_FALSE(has_prefix("hv", "hv-"));
  EXPECT_TRUE(has_suffix("model.gguf", ".gguf"));
  // Here the suffix is one character longer than the text, so the comparison must not reach before
  // its start.
  EXPECT_FALSE(has_suffix("gguf", ".gguf"));
  EXPECT_TRUE(has_prefix_fold_ascii("Bearer xyz", "bearer "));
  EXPECT_TRUE(has_prefix_fold_ascii("HTTPS://x", "https://"));
  EXPECT_FALSE(has_prefix_fold_ascii("http", "https"));
  EXPECT_FALSE(has_prefix_fold_ascii("\xc3\x89t", "\xc3\xa9"));  // ASCII only: É is not é

  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  // An empty element still gets its separators.
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
}

TEST(Misc, AsciiCaseAndHeaderBlanks) {
  EXPECT_EQ(lower_ascii("Content-TYPE: \xc3\x89"), "content-type: \xc3\x89");  // É left alone
  EXPECT_TRUE(equal_fold_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(equal_fold_ascii("Accept", "Accepts"));
  EXPECT_FALSE(equal_fold_ascii("\xc3\x89", "\xc3\xa9"));

  // Blanks before the text; blanks and the line end after it.
  EXPECT_EQ(trim_blanks(" \t text \t\r\n"), "text");
  // A line end is stripped from the end of the text but not from its start.
  EXPECT_EQ(trim_blanks("\r\nvalue"), "\r\nvalue");
  EXPECT_EQ(trim_blanks(" \t\r\n"), "");
}

}  // namespace
}  // namespace hv
