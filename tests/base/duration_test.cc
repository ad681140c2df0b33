/*
 * Pins the text form of durations to Go's rules in both directions: formatting, parsing,
 * rejection, and the round trip between them. The tables go up to both ends of the 64-bit
 * nanosecond range, where the negative side reaches one further than the positive.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace hv {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Below a second a single unit carries the fraction; from a second up the form is hours, minutes
// and seconds, with zero parts kept after the first, so 900s is "15m0s". The lowest value has no
// positive counterpart in int64_t, so it cannot simply be negated before formatting.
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

// Units may come in any order, and a number needs digits on just one side of the point. Whole
// numbers must stay integers: 9007199254740993 is 2^53 + 1, which a double cannot hold. The long
// run of threes falls a tiny part of a nanosecond short of 20 minutes and must not be cut down to
// the nanosecond below.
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

// A bare number is refused unless it is zero. Range is checked on the sum as well as on each part:
// in "9223372036854ms775us808ns" each part fits, but the total is one nanosecond too many.
TEST(Duration, RejectsWhatGoRejects) {
  for (const char* in : {"", "3", "-", "+", "s", ".", "-.", ".s", "+.s", "1d", "1.5", "5s3",
                         "\x85\x85", "\xff" "ff", "1 s", " 1s", "1sec", "1S",
                         "9223372036854775808ns", "9223372036854775.808us",
                         "9223372036854ms775us808ns", "-9223372036854775809ns",
                         "3000000h", "99999999999999999999999ns"}) {
    EXPECT_FALSE(parse_duration(in).has_value()) << in;
  }
}

// 1500ns is written with the micro sign, so the parser has to accept what the formatter writes.
TEST(Duration, RoundTripsThroughItsText) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{62500000000}, int64_t{9900000000123},
                     std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    auto back = parse_duration(format_duration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace hv
