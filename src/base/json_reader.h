// Reading JSON text with the rules of Go's encoding/json, which the control plane and the files on
// disk are written against: Go's syntax, its error texts and where they stop, its decoding of
// strings (bad UTF-8 and lone surrogates become U+FFFD) and its depth limit.
//
// The Reader pulls one value at a time from the text and builds nothing it is not asked for: an
// array or object is opened, then walked element by element, or closed (skipped) whole, checked
// but not kept. Open arrays and objects are a stack of at most kMaxDepth small frames, so reading
// never recurses and costs a few bytes per open level, whatever the text holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace hv::json {

// Containers nested deeper than this are refused, so that hostile input cannot exhaust memory or
// the stack of a reader of it.
inline constexpr size_t kMaxDepth = 10000;

// The payload of every syntax error; as<SyntaxError>(err) finds it. `offset` is the byte where
// reading stopped.
struct SyntaxError {
  size_t offset = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::string_view text() const { return s_; }
  size_t offset() const { return pos_; }
  // Arrays and objects opened and not yet closed.
  size_t depth() const { return stack_.size(); }
  // Where the innermost open array or object begins (its bracket); depth() must not be 0.
  size_t open_begin() const { return stack_.back().begin; }
  // The depth (counted from 1) at which the array or object beginning at `begin` is open, or 0
  // when it is not.
  size_t open_depth(size_t begin) const;

  // Reads the next value (after white space) into `v`: a scalar whole, a string decoded only with
  // `decode` (else checked, and v.text left empty); an array or object only up to its bracket,
  // which makes it the innermost open one.
  Error value(Value& v, bool decode = true);
  // Moves on in the innermost open array or object: true when an element follows, the reader then
  // at its value (for an object past the member's key, decoded into *key when given, and the
  // colon); false when the array or object has ended, and is closed.
  Result<bool> next(std::string* key = nullptr);
  // Reads on, checking everything and keeping nothing, until only `depth` arrays and objects are
  // open.
  Error close(size_t depth);
  // Skips the next value whole, checked as value() checks it.
  Error skip();
  // After the top-level value only white space may follow (Go's json.Unmarshal): "invalid
  // character 'x' after top-level value".
  Error end();

 private:
  struct Frame {
    size_t begin;
    bool object;
    bool started;
  };

  // The steps behind the calls above; each returns false with err_ set on a syntax error.
  bool read_value(Value* v, bool decode);
  bool step(std::string* key, bool& more);
  enum class Scan { kDone, kError, kOutgrown };
  bool read_string(std::string* out);
  template <bool kWrite>
  Scan scan_string(size_t start, bool utf8, char* dst, size_t& len, size_t cap);
  bool read_number();
  bool read_literal(std::string_view word);
  bool fail_invalid(unsigned char c, std::string_view context);
  bool fail_end();
  void skip_space();

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  Error err_;
};

// The first value of a text and the offset just after it.
struct FirstValue {
  Value value;
  size_t end = 0;
};

// Checks the first value of `text` (leading white space allowed) and nothing after it, as Go's
// json.Decoder reads one. Errors: "unexpected end of JSON input", "invalid character 'x' looking
// for beginning of value", "invalid character '[' exceeded max depth", ...
Result<FirstValue> parse_first(std::string_view text);
// The whole text must be one value with only white space around it (Go's json.Unmarshal);
// anything else after the value is "invalid character 'x' after top-level value".
Result<Value> parse(std::string_view text);
// Whether s holds only JSON white space (space, tab, line feed, carriage return).
bool only_space(std::string_view s);

}  // namespace hv::json
