#include "base/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/text.h"

namespace hv {
namespace {

// Shortest round-trip digits of a finite double: digits without leading or trailing zeros and
// the position of the decimal point relative to them (value = 0.digits * 10^dp). Zero has none.
struct Digits {
  char d[24];
  int nd = 0;
  int dp = 0;
  bool neg = false;
};

Digits shortest(double v) {
  Digits out;
  out.neg = std::signbit(v);
  if (v == 0) return out;
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d[out.nd++] = s[i];
  }
  while (out.nd > 1 && out.d[out.nd - 1] == '0') --out.nd;
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  out.dp = exp + 1;
  return out;
}

// -d.ddde±dd with every digit of x.
std::string fmt_e(const Digits& x) {
  std::string out;
  if (x.neg) out += '-';
  out += x.nd ? x.d[0] : '0';
  if (x.nd > 1) {
    out += '.';
    out.append(x.d + 1, static_cast<size_t>(x.nd - 1));
  }
  out += 'e';
  int exp = x.nd ? x.dp - 1 : 0;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// -ddd.ddd with every digit of x and no exponent.
std::string fmt_f(const Digits& x) {
  std::string out;
  if (x.neg) out += '-';
  if (x.dp > 0) {
    int m = std::min(x.nd, x.dp);
    out.append(x.d, static_cast<size_t>(m));
    out.append(static_cast<size_t>(x.dp - m), '0');
  } else {
    out += '0';
  }
  int frac = std::max(x.nd - x.dp, 0);
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; ++i) {
      int j = x.dp + i;
      out += (j >= 0 && j < x.nd) ? x.d[j] : '0';
    }
  }
  return out;
}

std::optional<std::string> non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the common prefix of s and the lower-case word, ignoring the case of s.
size_t prefix_fold(std::string_view s, std::string_view word) {
  size_t n = std::min(s.size(), word.size());
  for (size_t i = 0; i < n; ++i) {
    if (lower_ascii(s[i]) != word[i]) return i;
  }
  return n;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscores_ok(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower_ascii(s[1]) == 'b' || lower_ascii(s[1]) == 'o' || lower_ascii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower_ascii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lower_ascii(s[i]);
    if (is_digit(c) || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The number syntax of the standard float parser: sign, decimal or 0x-hex digits with one
// optional point and underscores between digits, then an exponent (e, or p which hex requires).
// Fills `clean` with the text minus sign, prefix and underscores, and `lead` with the power of
// the base of the first non-zero digit (its decimal or binary order of magnitude).
bool scan_float(std::string_view s, bool* neg, bool* hex, std::string* clean, long* lead) {
  size_t i = 0;
  bool underscores = false;
  *neg = false;
  *hex = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    *neg = s[i] == '-';
    ++i;
  }
  if (i + 2 < s.size() && s[i] == '0' && lower_ascii(s[i + 1]) == 'x') {
    *hex = true;
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  long nd = 0, dp = 0;  // significant digits seen, their count before the point
  for (; i < s.size(); ++i) {
    char c = lower_ascii(s[i]);
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
    } else if (is_digit(c) || (*hex && c >= 'a' && c <= 'f')) {
      sawdigits = true;
      if (c == '0' && nd == 0) {
        --dp;  // leading zeros only move the point
      } else {
        ++nd;
      }
    } else {
      break;
    }
    *clean += c;
  }
  if (!sawdigits) return false;
  if (!sawdot) dp = nd;
  long exp = 0;
  char exp_char = *hex ? 'p' : 'e';
  if (i < s.size() && lower_ascii(s[i]) == exp_char) {
    *clean += exp_char;
    ++i;
    if (i >= s.size()) return false;
    int esign = 1;
    if (s[i] == '+' || s[i] == '-') {
      esign = s[i] == '-' ? -1 : 1;
      *clean += s[i];
      ++i;
    }
    if (i >= s.size() || !is_digit(s[i])) return false;
    for (; i < s.size() && (is_digit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
      *clean += s[i];
    }
    exp *= esign;
  } else if (*hex) {
    return false;
  }
  if (i != s.size()) return false;
  if (underscores && !underscores_ok(s)) return false;
  *lead = *hex ? (dp * 4 + exp) : (dp + exp);
  return true;
}

}  // namespace

std::string format_float_v(double v) {
  if (auto s = non_finite(v)) return *s;
  Digits x = shortest(v);
  int exp = x.dp - 1;
  // The shortest %g form switches to an exponent at 10^6, as Go's strconv 'g' with precision -1.
  if (x.nd > 0 && (exp < -4 || exp >= 6)) return fmt_e(x);
  return fmt_f(x);
}

std::string format_float_json(double v) {
  if (auto s = non_finite(v)) return *s;
  double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return fmt_f(shortest(v));
  std::string s = fmt_e(shortest(v));
  // A negative exponent loses its padding zero: 1e-07 is written 1e-7.
  size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

std::string format_float_plain(double v) {
  if (auto s = non_finite(v)) return *s;
  return fmt_f(shortest(v));
}

std::string format_fixed(double v, int decimals) {
  if (auto s = non_finite(v)) return *s;
  decimals = std::clamp(decimals, 0, 1100);
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, v);
  return out;
}

std::optional<int64_t> parse_int64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t limit = neg ? (1ULL << 63) : (1ULL << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<double> parse_float(std::string_view s, bool* out_of_range) {
  if (out_of_range) *out_of_range = false;
  // inf and infinity, with or without a sign, and nan without one, in any letter case.
  {
    std::string_view r = s;
    double sign = 1;
    if (!r.empty() && (r[0] == '+' || r[0] == '-')) {
      sign = r[0] == '-' ? -1 : 1;
      r.remove_prefix(1);
    } else if (r.size() == 3 && prefix_fold(r, "nan") == 3) {
      return std::nan("");
    }
    if ((r.size() == 3 || r.size() == 8) && prefix_fold(r, "infinity") == r.size()) {
      return sign * HUGE_VAL;
    }
  }
  bool neg = false, hex = false;
  std::string clean;
  long lead = 0;
  if (!scan_float(s, &neg, &hex, &clean, &lead)) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                             hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != clean.data() + clean.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero without complaint; too large is the range error.
    if (lead <= 0) {
      v = 0;
    } else {
      if (out_of_range) *out_of_range = true;
      return std::nullopt;
    }
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  if (std::isinf(v)) {
    if (out_of_range) *out_of_range = true;
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace hv
