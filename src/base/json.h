// JSON reading and writing with the rules of Go's encoding/json, which the control plane and the
// files on disk are written against.
//
// Reading is two steps: parse() / parse_first() check the syntax of the whole value and build a
// small DOM that keeps every member (duplicates too, in order) and the byte span of every value;
// an ObjectReader then moves an object's members into a plain record, field by field. Keeping the
// spans is what lets a record hold a member undecoded ("raw"), byte for byte as received.
//
// Writing is a Writer that appends compact JSON in the order of the calls, with Go's escaping;
// indent() turns compact JSON into the indented form.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv::json {

struct Member;

// One parsed value. Numbers keep their literal text; strings are decoded (a byte that is not valid
// UTF-8 and a lone surrogate escape each become U+FFFD); objects keep their members in input order,
// duplicates included. [begin, end) is the value's byte span in the parsed text.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;             // kNumber: the literal as written; kString: the decoded text
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject
  size_t begin = 0;
  size_t end = 0;

  // Copying and destroying walk the tree with a heap worklist, not recursion, so that a value
  // nested kMaxDepth deep cannot exhaust a thread's stack.
  Value() = default;
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  bool is_null() const { return kind == Kind::kNull; }
  bool is_bool() const { return kind == Kind::kBool; }
  bool is_number() const { return kind == Kind::kNumber; }
  bool is_string() const { return kind == Kind::kString; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_object() const { return kind == Kind::kObject; }

  // The last member with exactly this key, or nullptr (also for a value that is not an object).
  const Value* find(std::string_view key) const;
  // An integer literal that fits int64 ("1.0" and "1e2" do not); nullopt otherwise.
  std::optional<int64_t> to_int64() const;
  // A number that fits a double (a literal too small for one gives 0); nullopt otherwise.
  std::optional<double> to_double() const;
  // The value's source bytes.
  std::string_view raw(std::string_view source) const { return source.substr(begin, end - begin); }
};

struct Member {
  std::string key;  // decoded like a string value
  Value value;
};

// Go's word for a kind in its error texts: "object", "array", "string", "number", "bool", "null".
std::string_view kind_name(Value::Kind kind);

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

// ---- Reading into records ----

enum class Mode {
  kLenient,  // members that match no field are ignored
  kStrict,   // they fail: json: unknown field "x"
};

// One decoding run: the parsed source (for raw members), the mode, and the path of fields being
// read, so that errors name the field as Go does:
//   json: cannot unmarshal string into Go struct field unitPayload.messages.role of type int64
class Decoder {
 public:
  explicit Decoder(std::string_view source, Mode mode = Mode::kLenient) : source_(source), mode_(mode) {}

  bool strict() const { return mode_ == Mode::kStrict; }
  std::string_view raw(const Value& v) const { return v.raw(source_); }

  // A type error for a value of kind `what` ("string", "number 1.5", ...) read into `type`.
  Error type_error(std::string_view what, std::string_view type) const;
  // The same, naming the value's kind.
  Error type_error(const Value& v, std::string_view type) const;

 private:
  friend class ObjectReader;
  std::string_view source_;
  Mode mode_;
  std::string record_;             // innermost record being read
  std::vector<std::string> path_;  // field keys from the outermost record down
};

// A member held undecoded: its value's exact source bytes. A JSON null arrives as the text "null"
// with `present` set, as Go's json.RawMessage does; callers that treat null as absent test for it.
struct Raw {
  std::string text;
  bool present = false;
};

// Reads one value into a target. A JSON null leaves the target unchanged; a value of another kind
// than the target's is a type error. Integers accept only integer literals in range; `int` is
// checked against its own range. The Value map accepts any object (Go's map[string]any): numbers
// anywhere inside must fit a double; a repeated key keeps its last value.
Error read(const Value& v, Decoder& d, std::string* out);
Error read(const Value& v, Decoder& d, int64_t* out);
Error read(const Value& v, Decoder& d, int* out);
Error read(const Value& v, Decoder& d, double* out);
Error read(const Value& v, Decoder& d, bool* out);
Error read(const Value& v, Decoder& d, Raw* out);
Error read(const Value& v, Decoder& d, std::vector<std::string>* out);  // replaces the list
Error read(const Value& v, Decoder& d, std::map<std::string, Value>* out);

using ReadFn = std::function<Error(const Value&, Decoder&)>;

// An array read element by element through `each`; null does nothing; another kind is a type error
// naming `type` (for example "[]executor.Message"). An element's error does not stop the others;
// the first one is returned.
Error read_array(const Value& v, Decoder& d, std::string_view type, const ReadFn& each);
// An object read as a map: `each` gets every member in order (a repeated key comes again, so
// assigning keeps the last). Null does nothing; another kind is a type error naming `type`.
Error read_map(const Value& v, Decoder& d, std::string_view type,
               const std::function<Error(const std::string& key, const Value&, Decoder&)>& each);

// Reads an object into a record through a table of fields:
//
//   State s;
//   json::ObjectReader r("State");
//   r.field("node_id", &s.node_id).field("claimed", &s.claimed);
//   Error err = json::unmarshal(text, r);
//
// A member's key picks the field with exactly that key, else the first field whose key is equal
// without regard to case (Go's EqualFold); when several members pick one field the last one wins.
// A member that picks no field is ignored, or an error in strict mode. A null object reads as
// nothing; a value that is not an object is a type error. Errors do not stop the reading of the
// other members (as in Go); the first one in input order is returned.
class ObjectReader {
 public:
  // `name` is the record's name in error texts.
  explicit ObjectReader(std::string name = "") : name_(std::move(name)) {}

  template <class T>
  ObjectReader& field(std::string key, T* out) {
    return field(std::move(key), ReadFn([out](const Value& v, Decoder& d) { return json::read(v, d, out); }));
  }
  // A field read by the caller (lists and maps of records, nested records, checks of its own).
  // It is called for every matching member, null included.
  ObjectReader& field(std::string key, ReadFn fn);

  Error read(const Value& v, Decoder& d) const;

 private:
  struct Field {
    std::string key;
    ReadFn fn;
  };
  const Field* match(std::string_view key) const;

  std::string name_;
  std::vector<Field> fields_;
};

// Go's json.Unmarshal: parses the whole text, then reads the value into the target.
Error unmarshal(std::string_view text, const ObjectReader& r, Mode mode = Mode::kLenient);
template <class T>
Error unmarshal(std::string_view text, T* out, Mode mode = Mode::kLenient) {
  Result<Value> v = parse(text);
  if (!v) return v.error();
  Decoder d(text, mode);
  return read(*v, d, out);
}

// ---- Writing ----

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
