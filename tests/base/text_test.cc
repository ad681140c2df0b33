#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace hv {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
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

TEST(Duration, FormatsLikeGo) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1µs"},
      {1500, "1.5µs"},
      {2200000, "2.2ms"},
      {1000001, "1.000001ms"},
      {850000000, "850ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {62500000000, "1m2.5s"},
      {900000000000, "15m0s"},
      {3600000000000, "1h0m0s"},
      {9900000000000, "2h45m0s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Duration, ParsesLikeGo) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},        // U+00B5
      {"12\u03bcs", 12us},   // U+03BC
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"2h45m", 2h + 45min},
      {"-1.5h", -90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"9223372036854775.807us", nanoseconds::max()},
      {"9223372036854ms775us807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"-9223372036854775.808us", nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, RejectsWhatGoRejects) {
  for (const char* in : {"", "3", "-", "+", "s", ".", "-.", ".s", "+.s", "1d", "1.5", "5s3",
                         "\x85\x85", "\xff" "ff", "1 s", " 1s", "1sec", "1S",
                         "9223372036854775808ns", "9223372036854775.808us",
                         "9223372036854ms775us808ns", "-9223372036854775809ns",
                         "3000000h", "99999999999999999999999ns"}) {
    EXPECT_FALSE(parse_duration(in).has_value()) << in;
  }
}

TEST(Duration, RoundTripsThroughItsText) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{62500000000}, int64_t{9900000000123},
                     std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    auto back = parse_duration(format_duration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

TEST(FloatText, DefaultFormMatchesGoV) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {60, "60"},
      {0.5, "0.5"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_v(c.v), c.want) << c.want;
}

TEST(FloatText, JsonFormMatchesEncodingJson) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {32, "32"},
      {0.1, "0.1"},
      {0, "0"},
      {-1.25, "-1.25"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_json(c.v), c.want) << c.want;
}

TEST(FloatText, PlainFormHasNoExponent) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.7, "0.7"},   {1, "1"},          {0, "0"},
      {-0.5, "-0.5"}, {123.456, "123.456"}, {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_plain(c.v), c.want) << c.want;
}

TEST(FloatText, FixedRoundsTheBinaryValueHalfToEven) {
  struct Case {
    double v;
    int decimals;
    const char* want;
  };
  const Case cases[] = {
      {0.5, 0, "0"},     {1.5, 0, "2"},       {2.5, 0, "2"},          {-0.5, 0, "-0"},
      {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {1.005, 2, "1.00"},     {2.675, 2, "2.67"},
      {12.34, 1, "12.3"}, {42, 2, "42.00"},   {HUGE_VAL, 1, "+Inf"}, {std::nan(""), 2, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.v, c.decimals), c.want) << c.want;
}

TEST(Numbers, ParseInt64WholeTextOnly) {
  EXPECT_EQ(parse_int64("0"), 0);
  EXPECT_EQ(parse_int64("42"), 42);
  EXPECT_EQ(parse_int64("-42"), -42);
  EXPECT_EQ(parse_int64("+7"), 7);
  EXPECT_EQ(parse_int64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse_int64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  for (const char* in : {"", "-", "+", "1.0", " 1", "1 ", "0x10", "1_000", "--1",
                         "9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
    EXPECT_FALSE(parse_int64(in).has_value()) << in;
  }
}

TEST(Numbers, ParseFloatAcceptsGoSyntax) {
  struct Case {
    const char* in;
    double want;
  };
  const Case cases[] = {
      {"60", 60},         {"1.5", 1.5},       {".5", 0.5},          {"5.", 5},
      {"1e3", 1000},      {"1E-3", 0.001},    {"-2.5e+2", -250},    {"+0", 0},
      {"007", 7},         {"0x1p-2", 0.25},   {"0X1.8P1", 3},       {"1_000.5", 1000.5},
      {"1_23.50_0_0e+1_2", 1.235e14},         {"0x_1p0", 1},        {"1e-400", 0},
      {"5e-324", 5e-324}, {"inf", HUGE_VAL},  {"+Inf", HUGE_VAL},   {"-Infinity", -HUGE_VAL},
      {"INFINITY", HUGE_VAL},
  };
  for (const auto& c : cases) {
    bool oor = true;
    auto got = parse_float(c.in, &oor);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_FALSE(oor) << c.in;
  }
  EXPECT_TRUE(std::signbit(*parse_float("-0")));
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
}

TEST(Numbers, ParseFloatSyntaxErrors) {
  for (const char* in : {"", "abc", "1e", "1e+", "1.2.3", "0x1", "0x", "0x1.8", "_1", "1_", "1__0",
                         "1_.5", "-_1", "+nan", "-nan", "infin", "infinityx", "nanx", "1.5x",
                         " 1", "1 ", "--1", ".", "e5", "1e_5", "1d", "0b101"}) {
    bool oor = true;
    EXPECT_FALSE(parse_float(in, &oor).has_value()) << in;
    EXPECT_FALSE(oor) << in;
  }
}

TEST(Numbers, ParseFloatOverflowIsOutOfRange) {
  for (const char* in : {"1e400", "-1e400", "1.7976931348623159e308", "0x1p1024",
                         "123456789e999999"}) {
    bool oor = false;
    EXPECT_FALSE(parse_float(in, &oor).has_value()) << in;
    EXPECT_TRUE(oor) << in;
  }
  EXPECT_EQ(parse_float("1.7976931348623157e308"), 1.7976931348623157e308);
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
  EXPECT_EQ(fields(" a  b\tc\u00a0d\u3000 "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields(" \u2003 "), V{});
  EXPECT_EQ(fields("one"), V{"one"});
  EXPECT_EQ(fields("\xff" "a \xff"), (V{"\xff" "a", "\xff"}));
  EXPECT_EQ(space_len_at("a\u3000", 1), 3u);
  EXPECT_EQ(space_len_at("a\u3000", 0), 0u);
  EXPECT_EQ(space_len_at("a", 5), 0u);
}

TEST(Utf8, ValidRejectsWhatGoRejects) {
  for (std::string ok : {""s, "abc"s, "é€😀"s, "\U0010ffff"s, "\xef\xbf\xbd"s, "\x00"s}) {
    EXPECT_TRUE(valid_utf8(ok)) << quote(ok);
  }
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
  EXPECT_EQ(decode_utf8("\xff", 0), (P{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8("\xe2\x82", 0), (P{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8("€", 1), (P{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8("\xed\xa0\x80", 0), (P{0xFFFD, 1}));
  EXPECT_EQ(decode_utf8("a", 1), (P{0xFFFD, 0}));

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
  const Case cases[] = {
      {"abc", 10, "abc"}, {"abc", 3, "abc"}, {"abc", 0, ""},     {"héllo", 2, "h"},
      {"héllo", 3, "hé"}, {"€", 1, ""},      {"€", 2, ""},       {"€x", 3, "€"},
      {"a😀", 4, "a"},    {"a😀", 5, "a😀"}, {"a…", 3, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(Case, ToLowerSimpleMapping) {
  struct Case {
    std::string in, want;
  };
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
