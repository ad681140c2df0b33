#include "base/json_value.h"

#include <charconv>

namespace hv::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> literal_int64(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto r = std::from_chars(first, last, n);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return n;
}

std::optional<double> literal_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double d = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc() && r.ptr == last) return d;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range either way: too large fails, too small is zero (as Go's ParseFloat). The decimal
  // exponent of the leading non-zero digit tells which.
  bool negative = text[0] == '-';
  size_t i = negative ? 1 : 0;
  int64_t lead = 0;  // exponent of the leading non-zero digit, before the written exponent
  int64_t int_digits = 0;
  bool found = false;
  for (; i < text.size() && is_digit(text[i]); ++i, ++int_digits) {
    if (!found && text[i] != '0') {
      found = true;
      lead = int_digits;
    }
  }
  int64_t frac_pos = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      ++frac_pos;
      if (!found && text[i] != '0') {
        found = true;
        lead = int_digits + frac_pos - 1;
      }
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size(); ++i) {
      if (exp < int64_t{1} << 40) exp = exp * 10 + (text[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  int64_t magnitude = int_digits - 1 - lead + exp;
  if (found && magnitude >= 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

bool literal_fits_double(std::string_view text) {
  // Without an exponent, fewer than 309 integer digits are always below the largest double, and
  // nothing is too small (that reads as zero): the common case needs no conversion.
  if (text.find_first_of("eE") == std::string_view::npos) {
    size_t digits = text.find('.');
    if (digits == std::string_view::npos) digits = text.size();
    if (digits <= 308) return true;
  }
  return literal_double(text).has_value();
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

}  // namespace hv::json
