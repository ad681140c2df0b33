#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <system_error>

namespace hv {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kReplacement = 0xFFFD;

struct Range {
  char32_t lo, hi;
};

bool in_ranges(const Range* begin, const Range* end, char32_t c) {
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const Range& r) { return v < r.lo; });
  return it != begin && c <= std::prev(it)->hi;
}

// Code points that are not letters, marks, numbers, punctuation or symbols (nor ASCII space):
// controls, the other spaces, format characters, surrogates, private use, noncharacters, and the
// wholly unassigned planes. Other unassigned code points count as printable.
constexpr Range kNonPrint[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool is_print(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF on every plane
  return !in_ranges(std::begin(kNonPrint), std::end(kNonPrint), c);
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Simple lower-case mapping. A pair range maps every other code point (from lo on) to the next.
struct Shift {
  char32_t lo, hi;
  int32_t delta;
};
constexpr Shift kLowerShift[] = {
    {0x0041, 0x005A, 32},   {0x00C0, 0x00D6, 32},   {0x00D8, 0x00DE, 32},
    {0x0130, 0x0130, -199}, {0x0178, 0x0178, -121}, {0x0388, 0x038A, 37},
    {0x0386, 0x0386, 38},   {0x038C, 0x038C, 64},   {0x038E, 0x038F, 63},
    {0x0391, 0x03A1, 32},   {0x03A3, 0x03AB, 32},   {0x03CF, 0x03CF, 8},
    {0x037F, 0x037F, 116},  {0x03F4, 0x03F4, -60},  {0x03F9, 0x03F9, -7},
    {0x03FD, 0x03FF, -130}, {0x0400, 0x040F, 80},   {0x0410, 0x042F, 32},
    {0x04C0, 0x04C0, 15},   {0x0531, 0x0556, 48},   {0x1E9E, 0x1E9E, -7615},
    {0x2126, 0x2126, -7517}, {0x212A, 0x212A, -8383}, {0x212B, 0x212B, -8262},
    {0x2160, 0x216F, 16},   {0x24B6, 0x24CF, 26},   {0xFF21, 0xFF3A, 32},
    {0x01C4, 0x01C4, 2},    {0x01C5, 0x01C5, 1},    {0x01C7, 0x01C7, 2},
    {0x01C8, 0x01C8, 1},    {0x01CA, 0x01CA, 2},    {0x01CB, 0x01CB, 1},
    {0x01F1, 0x01F1, 2},    {0x01F2, 0x01F2, 1},
};
constexpr Range kLowerPairs[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017E},
    {0x01CD, 0x01DC}, {0x01DE, 0x01EF}, {0x01F4, 0x01F5}, {0x01F8, 0x021F}, {0x0222, 0x0233},
    {0x0370, 0x0373}, {0x0376, 0x0377}, {0x03D8, 0x03EF}, {0x03F7, 0x03F8}, {0x03FA, 0x03FB},
    {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04C1, 0x04CE}, {0x04D0, 0x052F}, {0x1E00, 0x1E95},
    {0x1EA0, 0x1EFF}, {0xA640, 0xA66D},
};

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  for (const Shift& s : kLowerShift) {
    if (c >= s.lo && c <= s.hi) return static_cast<char32_t>(static_cast<int32_t>(c) + s.delta);
  }
  for (const Range& r : kLowerPairs) {
    if (c >= r.lo && c <= r.hi) return ((c - r.lo) % 2 == 0) ? c + 1 : c;
  }
  return c;
}

// One representative per simple case-folding orbit: the lower-case form, except for the letters
// whose orbit holds more than an upper/lower pair.
char32_t fold(char32_t c) {
  switch (c) {
    case 0x00B5: return 0x03BC;  // micro sign, mu
    case 0x017F: return 's';     // long s
    case 0x0130: return 0x0130;  // dotted capital I folds only to itself
    case 0x0345: case 0x1FBE: return 0x03B9;
    case 0x03C2: return 0x03C3;
    case 0x03D0: return 0x03B2;
    case 0x03D1: return 0x03B8;
    case 0x03D5: return 0x03C6;
    case 0x03D6: return 0x03C0;
    case 0x03F0: return 0x03BA;
    case 0x03F1: return 0x03C1;
    case 0x03F5: return 0x03B5;
    case 0x1C80: return 0x0432;
    case 0x1C81: return 0x0434;
    case 0x1C82: return 0x043E;
    case 0x1C83: return 0x0441;
    case 0x1C84: case 0x1C85: return 0x0442;
    case 0x1C86: return 0x044A;
    case 0x1C87: return 0x0463;
    case 0x1C88: return 0xA64B;
    case 0x1E9B: return 0x1E61;
    default: return lower(c);
  }
}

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
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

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

void append_hex_escape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = decode_utf8(s, i);
    if (c == kReplacement && n == 1) {
      append_hex_escape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += n;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (is_print(c)) {
      out.append(s.substr(i, n));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || c == 0x7F) {
            append_hex_escape(out, 'x', c, 2);
          } else if (c < 0x10000) {
            append_hex_escape(out, 'u', c, 4);
          } else {
            append_hex_escape(out, 'U', c, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Writes the fraction of v with prec digits, trailing zeros (and then the point) left out, in
// front of *end, and returns v without those digits.
uint64_t put_frac(char* buf, int* end, uint64_t v, int prec) {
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
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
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
    if (!pre && !post) return std::nullopt;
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

size_t space_len_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto [c, n] = decode_utf8(s, pos);
  if (c == kReplacement && n == 1) return 0;
  return is_space(c) ? n : 0;
}

std::string_view trim_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = space_len_at(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // Every white-space character is one, two or three bytes long.
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (space_len_at(s, s.size() - n) == n) {
        s.remove_suffix(n);
        more = true;
        break;
      }
    }
  }
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = space_len_at(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    i += decode_utf8(s, i).second;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [c, n] = decode_utf8(s, i);
    if (c == kReplacement && n == 1) return false;
    i += n;
  }
  return true;
}

std::string_view cut_utf8(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kReplacement, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1};
  }
  if (s.size() - pos < len) return {kReplacement, 1};
  if (byte(1) < lo || byte(1) > hi) return {kReplacement, 1};
  for (size_t i = 2; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kReplacement, 1};
  }
  char32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (byte(i) & 0x3F);
  return {c, len};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += lower_ascii(static_cast<char>(b));
      ++i;
      continue;
    }
    auto [c, n] = decode_utf8(s, i);
    append_utf8(out, lower(c));  // an invalid byte becomes U+FFFD
    i += n;
  }
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, na] = decode_utf8(a, i);
    auto [cb, nb] = decode_utf8(b, j);
    i += na;
    j += nb;
    if (ca == cb) continue;
    if (fold(ca) != fold(cb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string hex_lower(const unsigned char* data, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

bool has_prefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool has_suffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool has_prefix_fold_ascii(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(s[i]) != lower_ascii(prefix[i])) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace hv
