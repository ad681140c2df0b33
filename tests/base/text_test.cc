#include "base/text.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

TEST(Misc, HexPrefixSuffixJoin) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower("Az"), "417a");

  EXPECT_TRUE(has_prefix("hv-agent", "hv-"));
  EXPECT_FALSE(has_prefix("hv", "hv-"));
  EXPECT_TRUE(has_suffix("model.gguf", ".gguf"));
  EXPECT_FALSE(has_suffix("gguf", ".gguf"));
  EXPECT_TRUE(has_prefix_fold_ascii("Bearer xyz", "bearer "));
  EXPECT_TRUE(has_prefix_fold_ascii("HTTPS://x", "https://"));
  EXPECT_FALSE(has_prefix_fold_ascii("http", "https"));
  EXPECT_FALSE(has_prefix_fold_ascii("\xc3\x89t", "\xc3\xa9"));  // ASCII only: É is not é

  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
}

}  // namespace
}  // namespace hv
