// Reading JSON text with the rules of Go's encoding/json, which the control plane and the files on
// disk are written against: parse() / parse_first() check the syntax of a value, with Go's error
// texts, and build its Value.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace hv::json {

// Containers nested deeper than this are refused, so that hostile input cannot exhaust the stack.
inline constexpr size_t kMaxDepth = 10000;

// The payload of every syntax error; as<SyntaxError>(err) finds it. `offset` is the byte where
// the parser stopped.
struct SyntaxError {
  size_t offset = 0;
};

// The first value of a text and the offset just after it.
struct FirstValue {
  Value value;
  size_t end = 0;
};

// Parses the first value of `text` (leading white space allowed) and nothing after it, as Go's
// json.Decoder does. Errors: "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character '[' exceeded max depth", ...
Result<FirstValue> parse_first(std::string_view text);
// The whole text must be one value with only white space around it (Go's json.Unmarshal);
// anything else after the value is "invalid character 'x' after top-level value".
Result<Value> parse(std::string_view text);
// Whether s holds only JSON white space (space, tab, line feed, carriage return).
bool only_space(std::string_view s);

}  // namespace hv::json
