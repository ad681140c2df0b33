/*
 * Converts between nanosecond counts and Go-style duration text. Formatting fills a fixed buffer
 * from its end towards its start, with the last unit letter first and the sign last, and the
 * helpers move the shared start index down as they write. Parsing reads one number and unit at a
 * time from the left and adds up unsigned magnitudes, so that the most negative int64 can still be
 * represented.
 */
#include "base/duration.h"

#include <cstdint>

namespace hv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction of v with prec digits, trailing zeros (and then the point) left out, in
// front of *end, and returns v without those digits.
uint64_t put_frac(char* buf, int* end, uint64_t v, int prec) {
  // Digits come lowest first, so print stays false through the trailing zeros: v = 1500 with prec
  // 3 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) buf[--*end] = digit;
    v /= 10;
  }
  if (print) buf[--*end] = '.';
  return v;
}

void put_int(char* buf, int* end, uint64_t v) {
  // Runs at least once so that zero still writes a digit, as in "1m0s".
  do {
    buf[--*end] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned is defined even for the smallest int64, whose magnitude 2^63 has no
  // positive int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last one first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = put_frac(buf, &w, u, prec);
    put_int(buf, &w, u);
  } else {
    buf[--w] = 's';
    // Nine digits are the nanoseconds, which leaves whole seconds in u: 62500000000 writes ".5",
    // then "2", and the remaining minute gives "1m2.5s".
    u = put_frac(buf, &w, u, 9);
    put_int(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      put_int(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        put_int(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s) {
  // One more than the largest int64: a magnitude this big is valid only with a minus sign, which
  // is settled at the end.
  constexpr uint64_t kLimit = 1ULL << 63;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap around 64 bits.
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && is_digit(s[i]); ++i) {
        // Digits too fine to hold are read past and dropped, not refused; scale stops growing with
        // f.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" pass, but a point with no digit on either side does not.
    if (!pre && !post) return std::nullopt;
    // A unit runs up to the next digit or point, so "2h 45m" yields the unit "h " and is refused.
    for (i = 0; i < s.size() && s[i] != '.' && !is_digit(s[i]); ++i) {
    }
    if (i == 0) return std::nullopt;
    std::string_view unit_name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (unit_name == "ns") unit = 1;
    else if (unit_name == "us" || unit_name == "\u00B5s" || unit_name == "\u03BCs") unit = 1000;
    else if (unit_name == "ms") unit = 1000000;
    else if (unit_name == "s") unit = 1000000000ULL;
    else if (unit_name == "m") unit = 60ULL * 1000000000ULL;
    else if (unit_name == "h") unit = 3600ULL * 1000000000ULL;
    else return std::nullopt;
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    // For "1.5h", f is 5 and scale 10, so half of the hour's 3600000000000 ns is added to v.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace hv
