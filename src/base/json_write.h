// Writing JSON as Go's encoding/json does: a Writer that appends compact JSON in the order of the
// calls, with Go's escaping, and indent() for the indented form.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv::json {

// Appends s as a JSON string with Go's escaping: \" \\ \n \r \t, other control characters and
// <, >, & as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, each byte that is not valid UTF-8
// as \ufffd; everything else as it is.
void append_string(std::string& out, std::string_view s);
std::string encode_string(std::string_view s);

// Compact JSON, written in the order of the calls. Commas are placed by the writer; the caller
// pairs begin/end calls and gives a key before each value inside an object.
//
//   json::Writer w;
//   w.begin_object().member("unit_id", id).member("attempt", attempt).end_object();
//   Result<std::string> body = w.finish();
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& integer(T v) {
    return integer_text(std::to_string(v));
  }
  // The shortest form that reads back the same ("32", "0.1", "1e+21", "1e-7"). Infinities and NaN
  // cannot be written: the writer keeps "json: unsupported value: +Inf" (or -Inf, NaN) as its error.
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Already-encoded JSON (such as a Raw member), written compactly with the same escaping as strings
  // get; text that is not one JSON value becomes the writer's error.
  Writer& raw(std::string_view json);
  // A list of strings; an empty list is [], never null.
  Writer& strings(const std::vector<std::string>& list);

  // A key and its value.
  Writer& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  Writer& member(std::string_view k, const char* v) { return key(k).string(v); }
  Writer& member(std::string_view k, const std::string& v) { return key(k).string(v); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& member(std::string_view k, T v) {
    return key(k).integer(v);
  }
  Writer& member(std::string_view k, double v) { return key(k).number(v); }
  Writer& member(std::string_view k, bool v) { return key(k).boolean(v); }
  Writer& member(std::string_view k, const std::vector<std::string>& v) { return key(k).strings(v); }
  // As member(), but left out when the value is empty, zero or false (Go's omitempty).
  template <class T>
  Writer& member_omitempty(std::string_view k, const T& v) {
    if (is_empty(v)) return *this;
    return member(k, v);
  }

  // The first error met while writing, if any.
  const Error& error() const { return err_; }
  // The text written so far, or the writer's error.
  Result<std::string> finish() const;

 private:
  Writer& integer_text(const std::string& digits);
  void before_value();
  static bool is_empty(std::string_view v) { return v.empty(); }
  static bool is_empty(const char* v) { return *v == '\0'; }
  static bool is_empty(const std::string& v) { return v.empty(); }
  static bool is_empty(double v) { return v == 0; }
  static bool is_empty(bool v) { return !v; }
  template <std::integral T>
  static bool is_empty(T v) {
    return v == 0;
  }
  static bool is_empty(const std::vector<std::string>& v) { return v.empty(); }

  std::string out_;
  bool comma_ = false;
  Error err_;
};

// Go's json.Indent with no prefix and a two-space indent, for valid JSON: each element and member
// on its own line, "key": value, an empty object or array kept as {} or [].
std::string indent(std::string_view json);

}  // namespace hv::json
