// A parsed JSON value: a small DOM that keeps every member of an object (duplicates too, in order)
// and the byte span of every value, so that a record can hold a member undecoded, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace hv::json
