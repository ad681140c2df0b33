/*
 * Implements how a JSON value is copied, assigned, destroyed, searched and turned into a number.
 * Copying and destroying keep their pending nodes in a vector, and both assignments lean on them:
 * copy assignment builds a full copy and moves it in, and move assignment swaps the old contents
 * into a temporary whose destructor takes them apart. The number conversions work from the literal
 * text on each call and store nothing.
 */
#include "base/json_value.h"

#include <charconv>
#include <utility>

namespace hv::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void copy_scalars(Value& to, const Value& from) {
  to.kind = from.kind;
  to.boolean = from.boolean;
  to.text = from.text;
  to.begin = from.begin;
  to.end = from.end;
}

// Moves v's children to the worklist, leaving v without any.
void detach_children(Value& v, std::vector<Value>& work) {
  // A vector that was moved from is empty, so clear() below destroys only childless values, whose
  // destructors return at once.
  for (Value& item : v.items) work.push_back(std::move(item));
  for (Member& m : v.members) work.push_back(std::move(m.value));
  v.items.clear();
  v.members.clear();
}

}  // namespace

Value::Value(const Value& other) {
  copy_scalars(*this, other);
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    // Each container is sized once, so the pointers taken into it stay valid.
    to->items.resize(from->items.size());
    // A queued pair already has its scalars copied and lacks only its children.
    for (size_t i = 0; i < from->items.size(); ++i) {
      copy_scalars(to->items[i], from->items[i]);
      work.emplace_back(&to->items[i], &from->items[i]);
    }
    to->members.resize(from->members.size());
    for (size_t i = 0; i < from->members.size(); ++i) {
      to->members[i].key = from->members[i].key;
      copy_scalars(to->members[i].value, from->members[i].value);
      work.emplace_back(&to->members[i].value, &from->members[i].value);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// For v = std::move(v.items[0]) the old tree ends up in taken and is destroyed on return; a
// self-move gets its own contents swapped back.
Value& Value::operator=(Value&& other) noexcept {
  Value taken(std::move(other));  // first: `other` may live inside *this
  std::swap(kind, taken.kind);
  std::swap(boolean, taken.boolean);
  std::swap(text, taken.text);
  std::swap(items, taken.items);
  std::swap(members, taken.members);
  std::swap(begin, taken.begin);
  std::swap(end, taken.end);
  return *this;
}

Value::~Value() {
  // This also stops the recursion: the values destroyed by the loop below have no children by then
  // and return here.
  if (items.empty() && members.empty()) return;
  std::vector<Value> work;
  detach_children(*this, work);
  while (!work.empty()) {
    // Taken out of the vector first, since detach_children() pushes to it and may reallocate.
    Value v = std::move(work.back());
    work.pop_back();
    detach_children(v, work);
  }  // v goes with no children left
}

// The pointer returned lies inside members and goes stale when that vector is changed or
// destroyed.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::optional<int64_t> Value::to_int64() const {
  if (!is_number() || text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t n = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // 9223372036854775807 converts, while 9223372036854775808 is out of range and gives nullopt.
  auto r = std::from_chars(first, last, n);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return n;
}

std::optional<double> Value::to_double() const {
  if (!is_number()) return std::nullopt;
  double d = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc() && r.ptr == last) return d;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range either way: too large fails, too small is zero (as Go's ParseFloat). The decimal
  // exponent of the leading non-zero digit tells which.
  bool negative = text[0] == '-';
  size_t i = negative ? 1 : 0;
  int64_t lead = 0;  // exponent of the leading non-zero digit, before the written exponent
  int64_t int_digits = 0;
  bool found = false;
  for (; i < text.size() && is_digit(text[i]); ++i, ++int_digits) {
    if (!found && text[i] != '0') {
      found = true;
      lead = int_digits;
    }
  }
  int64_t frac_pos = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      ++frac_pos;
      if (!found && text[i] != '0') {
        found = true;
        lead = int_digits + frac_pos - 1;
      }
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    for (; i < text.size(); ++i) {
      // Growth stops once exp reaches 2^40, so a very long exponent cannot overflow int64.
      if (exp < int64_t{1} << 40) exp = exp * 10 + (text[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  // 123e400 has int_digits 3 and lead 0, so 3 - 1 - 0 + 400 = 402: too large, nullopt. 0.001e-400
  // has int_digits 1 and lead 3, so 1 - 1 - 3 - 400 = -403: zero, with the literal's sign kept.
  // The sign of the sum is enough, as from_chars has already ruled out everything that fits.
  int64_t magnitude = int_digits - 1 - lead + exp;
  if (found && magnitude >= 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "value";
}

}  // namespace hv::json
