// Reading parsed JSON into plain records, with the rules of Go's encoding/json: a table of fields
// per record (ObjectReader), keys matched exactly or without regard to case, Go's type errors
// naming the field path, and a strict mode that refuses unknown keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

}  // namespace hv::json
