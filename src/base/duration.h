// Durations in Go's text form, as the options take them and the log prints them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

// Compact duration form: "0s", "850ms", "1.5µs", "1m2.5s", "15m0s", "2h45m0s", "-1.5s".
std::string format_duration(std::chrono::nanoseconds d);

// Parses "300ms", "-1.5h", "2h45m", "1µs", "1us", "0". Units ns us µs μs ms s m h; a bare "0".
// nullopt on a syntax error or overflow.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s);

}  // namespace hv
