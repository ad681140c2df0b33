// Text helpers: quoting, durations, numbers, UTF-8 cuts and Unicode white space.
// Every length counts bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

// Double-quoted with Go's %q escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes that are not
// valid UTF-8, \uNNNN / \UNNNNNNNN for code points that are not printable; printable ones stay.
std::string quote(std::string_view s);

// Compact duration form: "0s", "850ms", "1.5µs", "1m2.5s", "15m0s", "2h45m0s", "-1.5s".
std::string format_duration(std::chrono::nanoseconds d);

// Parses "300ms", "-1.5h", "2h45m", "1µs", "1us", "0". Units ns us µs μs ms s m h; a bare "0".
// nullopt on a syntax error or overflow.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s);

// %v of a double (Go's %g with the shortest digits): exponent when exp < -4 or >= 6, written
// with a sign and at least two digits ("60", "0.5", "123456", "1e+06", "1e+21", "1e-05").
std::string format_float_v(double v);
// JSON number form (encoding/json): shortest round-trip, exponent when |v| < 1e-6 or >= 1e21,
// a negative exponent without a padding zero ("32", "0.1", "1e+21", "1e-7").
std::string format_float_json(double v);
// Plain decimal, shortest round-trip, never an exponent ("0.7", "1", "0", "0.0000001").
std::string format_float_plain(double v);
// %.Nf with round-half-to-even on the exact binary value (as glibc printf).
std::string format_fixed(double v, int decimals);

// Decimal integer of a whole text (optional sign, digits only). nullopt when not a number or
// out of range.
std::optional<int64_t> parse_int64(std::string_view s);
// Floating-point text as a number option accepts it (Go's strconv.ParseFloat: decimal with
// fraction and exponent, 0x hex with a p exponent, underscores between digits, inf/infinity with
// an optional sign, nan; letter case ignored). Too small a value becomes zero. nullopt on a syntax
// error, and also, with `out_of_range` set, when the magnitude is too large for a double.
std::optional<double> parse_float(std::string_view s, bool* out_of_range = nullptr);

// Unicode white space (the White_Space property) at a position: its byte length, or 0.
size_t space_len_at(std::string_view s, size_t pos);
std::string_view trim_space(std::string_view s);
// Pieces between runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> fields(std::string_view s);

// Whether s is valid UTF-8.
bool valid_utf8(std::string_view s);
// The first n bytes of s, moved back so that no character is split (continuation bytes 10xxxxxx).
std::string_view cut_utf8(std::string_view s, size_t n);
// Decodes one character at pos: its code point and length; an invalid byte gives (0xFFFD, 1).
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t pos);
// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t c);
// Lower case by Unicode simple case mapping (ASCII and the common Latin, Greek, Cyrillic ranges).
std::string to_lower(std::string_view s);
// Unicode simple case-insensitive equality (as Go's strings.EqualFold).
bool equal_fold(std::string_view a, std::string_view b);

std::string hex_lower(const unsigned char* data, size_t n);
inline std::string hex_lower(std::string_view s) {
  return hex_lower(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

bool has_prefix(std::string_view s, std::string_view prefix);
bool has_suffix(std::string_view s, std::string_view suffix);
bool has_prefix_fold_ascii(std::string_view s, std::string_view prefix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace hv
