// Numbers in and out of text as Go's strconv and fmt write and read them: the shortest digits that
// read back to the same double, fixed decimals, and whole-text integer and float parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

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

}  // namespace hv
