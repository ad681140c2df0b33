// A JSON value as the reader hands it over: its kind, a scalar's content and where it lies in the
// text. Arrays and objects are never built into a tree: their contents are read element by
// element (json_decode.h) or skipped, so that what a text costs to read does not depend on how
// many values it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// Go's word for a kind in its error texts: "object", "array", "string", "number", "bool", "null".
std::string_view kind_name(Kind kind);

// One value as read. A scalar is whole: a number keeps its literal text; a string is decoded (a
// byte that is not valid UTF-8 and a lone surrogate escape each become U+FFFD). An array or object
// is only its kind. [begin, end) is the value's byte span in the text; `end` stays 0 while an array
// or object is being read element by element.
struct Value {
  using Kind = json::Kind;

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // kNumber: the literal as written; kString: the decoded text
  size_t begin = 0;
  size_t end = 0;

  bool is_null() const { return kind == Kind::kNull; }
  bool is_bool() const { return kind == Kind::kBool; }
  bool is_number() const { return kind == Kind::kNumber; }
  bool is_string() const { return kind == Kind::kString; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_object() const { return kind == Kind::kObject; }
  bool is_container() const { return kind == Kind::kArray || kind == Kind::kObject; }

  // An integer literal that fits int64 ("1.0" and "1e2" do not); nullopt otherwise.
  std::optional<int64_t> to_int64() const;
  // A number that fits a double (a literal too small for one gives 0); nullopt otherwise.
  std::optional<double> to_double() const;
  // The value's source bytes.
  std::string_view raw(std::string_view source) const { return source.substr(begin, end - begin); }
};

// The same conversions on a number literal as written (valid JSON number syntax).
std::optional<int64_t> literal_int64(std::string_view literal);
std::optional<double> literal_double(std::string_view literal);
// Whether literal_double() has a value, mostly without converting.
bool literal_fits_double(std::string_view literal);

inline std::optional<int64_t> Value::to_int64() const {
  return is_number() ? literal_int64(text) : std::nullopt;
}
inline std::optional<double> Value::to_double() const {
  return is_number() ? literal_double(text) : std::nullopt;
}

}  // namespace hv::json
