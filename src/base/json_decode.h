// Reading JSON into plain records, with the rules of Go's encoding/json: a table of fields per
// record (ObjectReader), keys matched exactly or without regard to case, the last of repeated keys
// winning, Go's type errors naming the field path, and a strict mode that refuses unknown keys.
//
// Records are filled while the text is read (json_reader.h), in one pass: a member that matches no
// field is checked and skipped, never built, and a strict read stops at its first refusal (the
// rest is then only checked). What a read costs is what the record keeps, not what the text
// holds. As Go checks the whole text before decoding, a syntax error anywhere is the result, over
// any other error met before it; unlike Go, a target may then hold what was read before the error
// was found (every caller drops its target on an error).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_value.h"

namespace hv::json {

enum class Mode {
  kLenient,  // members that match no field are ignored
  kStrict,   // they fail: json: unknown field "x"
};

// One reading run: the reader over the source, the mode, and the path of fields being read, so
// that errors name the field as Go does:
//   json: cannot unmarshal string into Go struct field unitPayload.messages.role of type int64
//
// A field's function gets its member's value as read so far (a Value: a scalar whole, an array or
// object only by its kind) and this Decoder, through which it reads the contents with the
// functions below. Whatever of the value it leaves unread is skipped when it returns; an array or
// object is read at most once.
class Decoder {
 public:
  explicit Decoder(std::string_view source, Mode mode = Mode::kLenient) : reader_(source), mode_(mode) {}

  bool strict() const { return mode_ == Mode::kStrict; }
  std::string_view source() const { return reader_.text(); }
  // How far reading has got in the source.
  size_t offset() const { return reader_.offset(); }

  // A type error for a value of kind `what` ("string", "number 1.5", ...) read into `type`.
  Error type_error(std::string_view what, std::string_view type) const;
  // The same, naming the value's kind.
  Error type_error(const Value& v, std::string_view type) const;

 private:
  friend struct DecoderSteps;
  Reader reader_;
  Mode mode_;
  Error syntax_;                        // ends the reading, and is its result
  bool stopped_ = false;                // strict: an error was met; the rest is only checked
  std::string_view record_;             // innermost record being read
  std::vector<std::string_view> path_;  // field keys from the outermost record down
};

using ReadFn = std::function<Error(Value&, Decoder&)>;

// A member held undecoded: its value's exact source bytes. A JSON null arrives as the text "null"
// with `present` set, as Go's json.RawMessage does; callers that treat null as absent test for it.
struct Raw {
  std::string text;
  bool present = false;
};

// Reads one value into a target. A JSON null leaves the target unchanged; a value of another kind
// than the target's is a type error. Integers accept only integer literals in range; `int` is
// checked against its own range.
Error read(Value& v, Decoder& d, std::string* out);  // takes v's text
Error read(Value& v, Decoder& d, int64_t* out);
Error read(Value& v, Decoder& d, int* out);
Error read(Value& v, Decoder& d, double* out);
Error read(Value& v, Decoder& d, bool* out);
Error read(Value& v, Decoder& d, Raw* out);
// Replaces the list; after an element that fails, the rest are checked but not kept.
Error read(Value& v, Decoder& d, std::vector<std::string>* out);

// Reads a value as Go reads one into `any`, and keeps nothing of it: every number in it must fit a
// double (the first that does not is a type error into float64).
Error read_any(Value& v, Decoder& d);

// The number of elements of the array v, counted ahead of reading them by a second pass over the
// text that keeps nothing (0 for anything else): for a list to be sized once, not grown.
size_t count_items(const Value& v, const Decoder& d);

// An array read element by element through `each`; null does nothing; another kind is a type error
// naming `type` (for example "[]executor.Message"). An element's error does not stop the others
// (but a strict read stops); the first one is returned.
Error read_array(Value& v, Decoder& d, std::string_view type, const ReadFn& each);
// An object read as a map: `each` gets every member in order (a repeated key comes again, so
// assigning keeps the last). Null does nothing; another kind is a type error naming `type`.
Error read_map(Value& v, Decoder& d, std::string_view type,
               const std::function<Error(const std::string& key, Value&, Decoder&)>& each);

// Reads an object into a record through a table of fields:
//
//   State s;
//   json::ObjectReader r("State");
//   r.field("node_id", &s.node_id).field("claimed", &s.claimed);
//   Error err = json::unmarshal(text, r);
//
// A member's key picks the field with exactly that key, else the first field whose key is equal
// without regard to case (Go's EqualFold); when several members pick one field the last one wins.
// A member that picks no field is skipped, or an error in strict mode. A null object reads as
// nothing; a value that is not an object is a type error. Errors do not stop the reading of the
// other members (as in Go) unless the read is strict; the first one in input order is returned.
class ObjectReader {
 public:
  // `name` is the record's name in error texts.
  explicit ObjectReader(std::string name = "") : name_(std::move(name)) {}

  template <class T>
  ObjectReader& field(std::string key, T* out) {
    return field(std::move(key), ReadFn([out](Value& v, Decoder& d) { return json::read(v, d, out); }));
  }
  // A field read by the caller (lists and maps of records, nested records, checks of its own).
  // It is called for every matching member, null included.
  ObjectReader& field(std::string key, ReadFn fn);

  Error read(Value& v, Decoder& d) const;

 private:
  struct Field {
    std::string key;
    ReadFn fn;
  };
  const Field* match(std::string_view key) const;

  std::string name_;
  std::vector<Field> fields_;
};

// Go's json.Unmarshal: the whole text is one value with only white space around it, read by `fn`.
Error unmarshal(std::string_view text, const ReadFn& fn, Mode mode = Mode::kLenient);
Error unmarshal(std::string_view text, const ObjectReader& r, Mode mode = Mode::kLenient);
template <class T>
Error unmarshal(std::string_view text, T* out, Mode mode = Mode::kLenient) {
  return unmarshal(text, ReadFn([out](Value& v, Decoder& d) { return read(v, d, out); }), mode);
}
// As Go's json.Decoder reads one value: only the first value of the text is read (and checked);
// `end`, when given, gets the offset just after it when there is no error.
Error unmarshal_first(std::string_view text, const ReadFn& fn, Mode mode, size_t* end);

}  // namespace hv::json
