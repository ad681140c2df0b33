/*
 * Checks how doubles are turned into text in four forms, and how text is turned back into int64
 * and double, each against literal expected values. The formatters are compared as strings, so
 * sign, digit count and exponent width must match exactly. The parsers return an empty optional on
 * failure, and parse_float also sets an out-of-range flag, which tells a malformed number from one
 * too large for a double.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace hv {
namespace {

// The exponent form starts at 1e6 and below 0.0001, with at least two exponent digits: 123456
// stays as it is, 1234567 becomes 1.234567e+06.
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

// Here the exponent starts only at 1e21 and below 0.000001, and a one-digit exponent is not
// padded: 1e-7, not 1e-07.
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

// 0.125 is exact in binary, so it is a true tie and goes to the even digit, 0.12. 2.675 is stored
// slightly below its decimal value, so it is no tie and gives 2.67.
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
  // The last three inputs are well formed but do not fit: the first two lie one past each end of
  // the range.
  for (const char* in : {"", "-", "+", "1.0", " 1", "1 ", "0x10", "1_000", "--1",
                         "9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
    EXPECT_FALSE(parse_int64(in).has_value()) << in;
  }
}

// Underscores may separate digits, so 1_23.50_0_0e+1_2 reads as 123.5e12. A hex exponent is a
// power of two: 0X1.8P1 is 1.5 * 2 = 3. Underflow is no error, and 1e-400 gives 0.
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
    // Starts true so that the check below proves a successful parse clears the flag.
    bool oor = true;
    auto got = parse_float(c.in, &oor);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_FALSE(oor) << c.in;
  }
  // Equality cannot check these: -0 equals 0, and NaN differs even from itself.
  EXPECT_TRUE(std::signbit(*parse_float("-0")));
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
}

TEST(Numbers, ParseFloatSyntaxErrors) {
  for (const char* in : {"", "abc", "1e", "1e+", "1.2.3", "0x1", "0x", "0x1.8", "_1", "1_", "1__0",
                         "1_.5", "-_1", "+nan", "-nan", "infin", "infinityx", "nanx", "1.5x",
                         " 1", "1 ", "--1", ".", "e5", "1e_5", "1d", "0b101"}) {
    // Set beforehand again, since a syntax error must clear the flag too.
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
  // The largest finite double still parses, while 1.7976931348623159e308 above rounds past it.
  EXPECT_EQ(parse_float("1.7976931348623157e308"), 1.7976931348623157e308);
}

}  // namespace
}  // namespace hv
