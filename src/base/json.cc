/*
 * Converts between JSON text and C++ data. Reading starts in Parser, which builds a tree of Values
 * holding decoded strings, numbers as written and byte offsets; the read functions and
 * ObjectReader then walk that tree and fill the caller's variables, with Decoder carrying the
 * current path for error texts. Reading a mismatched member does not stop the walk: the first
 * error is kept and the rest is still read. Writer goes the other way, appending to one string and
 * deciding on commas from a single flag, so its calls must come in document order. Parsing,
 * copying, searching and destroying Values all use explicit worklists, so nesting depth does not
 * consume machine stack.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/numbers.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace hv::json {
namespace {

// Just the four blanks JSON allows; a vertical tab or form feed between tokens is a syntax error,
// which the standard isspace would let through.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go shows the offending byte as the character with that code ('x', '\n', 'ÿ' for 0xff).
std::string quote_char(unsigned char c) {
  // The two quote characters are handled first because their escaping is the reverse inside single
  // quotes: ' needs a backslash and " does not. For other bytes the double quotes around quote()'s
  // result are cut off and replaced.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  append_utf8(one, c);
  std::string q = quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The offset travels in the typed error, not in the text, so a caller can get at the position
// without parsing the message.
Error syntax_error(std::string text, size_t offset) { return Error::typed(SyntaxError{offset}, std::move(text)); }

// A parser that keeps its open containers on an explicit stack instead of recursing, so that depth
// costs heap, not machine stack. Error texts and the order of the checks follow Go's scanner.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Reads one value and stops right after it. Whatever follows is left unexamined, and out.end
  // tells the caller where it begins; parse() uses that to reject trailing text.
  Result<FirstValue> first() {
    FirstValue out;
    if (Error e = value(out.value)) return fail(e);
    out.end = pos_;
    return out;
  }

 private:
  // The offset reported is the current pos_, so callers must move pos_ onto the offending byte
  // before calling this.
  Error invalid(unsigned char c, std::string_view context) const {
    return syntax_error("invalid character " + quote_char(c) + " " + std::string(context), pos_);
  }
  Error unexpected_end() const { return syntax_error("unexpected end of JSON input", pos_); }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  // Inside numbers and literals the end of input reads as a blank, as Go's scanner does at EOF.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : ' '; }

  // The outer loop reads one value into slot; the inner loop then closes containers until a comma
  // opens another slot or the stack is empty. For [[1],2], after the 1 the inner loop closes the
  // inner array, sees the comma, and breaks out with slot pointing at a new second element.
  Error value(Value& root) {
    // These pointers stay valid although the item vectors grow: an element is only appended to the
    // innermost open container, and by then its earlier children are closed and no longer on this
    // stack. Appending to an outer container while an inner one is open would leave dangling
    // pointers.
    std::vector<Value*> open;  // containers not yet closed, outermost first
    Value* slot = &root;       // where the next value goes
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) return unexpected_end();
      char c = s_[pos_];
      slot->begin = pos_;
      if (c == '{' || c == '[') {
        // Checked before the push, so exactly kMaxDepth containers may be open at once and the
        // next opening bracket is the one reported.
        if (open.size() >= kMaxDepth) return invalid(c, "exceeded max depth");
        slot->kind = c == '{' ? Value::Kind::kObject : Value::Kind::kArray;
        ++pos_;
        open.push_back(slot);
        skip_space();
        if (pos_ >= s_.size()) return unexpected_end();
        // An empty container has to be recognised here, since next_slot would already add an
        // element. It is closed at once and then treated below like any other finished value.
        if (s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          slot->end = pos_;
          open.pop_back();
        } else {
          // The container reference is bound to the object before slot is redirected to its first
          // child, so passing the same pointer for both is fine.
          if (Error e = next_slot(*slot, slot)) return e;
          continue;
        }
      } else if (Error e = scalar(*slot)) {
        return e;
      }
      // A value is complete: close containers or move on to the next element.
      for (;;) {
        if (open.empty()) return {};
        Value& top = *open.back();
        bool object = top.kind == Value::Kind::kObject;
        skip_space();
        if (pos_ >= s_.size()) return unexpected_end();
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          // next_slot expects to stand on the key's quote, whereas for an array the outer loop
          // skips the blanks itself. A trailing comma fails either way: {"a":1,} at the missing
          // key, [1,] at the missing value.
          if (object) skip_space();
          if (Error e = next_slot(top, slot)) return e;
          break;
        }
        if (d == (object ? '}' : ']')) {
          ++pos_;
          top.end = pos_;
          open.pop_back();
          continue;
        }
        return invalid(d, object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // Opens the next element of a container: for an object, reads the key and the colon.
  Error next_slot(Value& container, Value*& slot) {
    if (container.kind == Value::Kind::kArray) {
      slot = &container.items.emplace_back();
      return {};
    }
    if (pos_ >= s_.size()) return unexpected_end();
    if (s_[pos_] != '"') return invalid(s_[pos_], "looking for beginning of object key string");
    // Each member is appended without looking for an earlier one of the same name, so duplicate
    // keys are all kept in document order and the readers decide which one wins.
    Member& m = container.members.emplace_back();
    if (Error e = string(m.key)) return e;
    skip_space();
    if (pos_ >= s_.size()) return unexpected_end();
    if (s_[pos_] != ':') return invalid(s_[pos_], "after object key");
    ++pos_;
    slot = &m.value;
    return {};
  }

  // Chooses the kind from the first byte alone. v must be freshly constructed: null sets no kind
  // and false does not set boolean, so both depend on the defaults.
  Error scalar(Value& v) {
    char c = s_[pos_];
    Error e;
    if (c == '"') {
      v.kind = Value::Kind::kString;
      e = string(v.text);
    } else if (c == '-' || is_digit(c)) {
      v.kind = Value::Kind::kNumber;
      e = number(v.text);
    } else if (c == 't') {
      v.kind = Value::Kind::kBool;
      v.boolean = true;
      e = literal("true");
    } else if (c == 'f') {
      v.kind = Value::Kind::kBool;
      e = literal("false");
    } else if (c == 'n') {
      e = literal("null");
    } else {
      return invalid(c, "looking for beginning of value");
    }
    // Set even after an error, which does no harm because the caller then abandons the tree.
    v.end = pos_;
    return e;
  }

  // The caller has already matched the first letter, so comparison starts at the second. pos_
  // moves along with i, which puts the error on the first wrong byte: for "trux" it is the x at
  // offset 3, expecting 'e'.
  Error literal(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (peek() != word[i]) {
        return invalid(peek(), "in literal " + std::string(word) + " (expecting " + quote_char(word[i]) + ")");
      }
    }
    return {};
  }

  // Checks the grammar but converts nothing; the literal is kept as written, so large integers
  // lose no digits and the range is judged later by the type being read.
  Error number(std::string& out) {
    size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (!is_digit(peek())) return invalid(peek(), "in numeric literal");
    }
    // A leading zero ends the integer part. In "01" the number is just 0, and the 1 is rejected by
    // whoever looks for what follows the value.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return invalid(peek(), "after decimal point in numeric literal");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return invalid(peek(), "in exponent of numeric literal");
      while (is_digit(peek())) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Four hex digits at p, or -1.
  int u4(size_t p) const {
    if (p + 4 > s_.size()) return -1;
    int r = 0;
    for (size_t i = p; i < p + 4; ++i) {
      int h = hex_value(s_[i]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  }

  // A string at pos_ (on its opening quote), checked and decoded as Go's unquote does.
  Error string(std::string& out) {
    ++pos_;
    for (;;) {
      size_t run = pos_;  // copy plain ASCII in runs
      while (pos_ < s_.size()) {
        auto b = static_cast<unsigned char>(s_[pos_]);
        // Stops at everything that needs attention: the closing quote, an escape, a control byte,
        // or the start of a multi-byte sequence. The rest is appended in one piece instead of byte
        // by byte.
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return unexpected_end();
      auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return {};
      }
      if (b < 0x20) return invalid(b, "in string literal");
      if (b >= 0x80) {
        auto [cp, len] = decode_utf8(s_, pos_);
        append_utf8(out, cp);  // an invalid byte decodes as U+FFFD
        pos_ += len;
        continue;
      }
      // An escape.
      if (++pos_ >= s_.size()) return invalid(' ', "in string escape code");
      char e = s_[pos_];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // The digits are checked one by one so that pos_ can be put on the first bad one for the
          // error. After this loop u4 cannot return -1 for the same four bytes.
          for (size_t i = 1; i <= 4; ++i) {
            char h = pos_ + i < s_.size() ? s_[pos_ + i] : ' ';
            if (hex_value(h) < 0) {
              pos_ += i;
              return invalid(h, "in \\u hexadecimal character escape");
            }
          }
          char32_t r = static_cast<char32_t>(u4(pos_ + 1));
          // Leaves pos_ on the last hex digit, not past it, because the shared increment after the
          // switch takes the final step. The jump of 6 over a second escape keeps to the same
          // rule.
          pos_ += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by an escaped low one is a pair; anything else is U+FFFD,
            // and what follows is read on its own.
            int r2 = (r < 0xDC00 && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u')
                         ? u4(pos_ + 3)
                         : -1;
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
              pos_ += 6;
            } else {
              r = 0xFFFD;
            }
          }
          append_utf8(out, r);
          break;
        }
        default:
          return invalid(e, "in string escape code");
      }
      ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Whether every number inside v fits a double, as reading into Go's `any` requires; the first
// literal that does not, or nullptr.
const Value* first_bad_number(const Value& v) {
  std::vector<const Value*> todo{&v};
  while (!todo.empty()) {
    const Value* x = todo.back();
    todo.pop_back();
    if (x->is_number() && !x->to_double()) return x;
    // Children are pushed in reverse because the list is taken from its end; that way they are
    // visited in document order and the number found is the first one in the text.
    for (auto it = x->items.rbegin(); it != x->items.rend(); ++it) todo.push_back(&*it);
    for (auto it = x->members.rbegin(); it != x->members.rend(); ++it) todo.push_back(&it->value);
  }
  return nullptr;
}

// Copies everything except the children, which the copy constructor handles through its own
// worklist.
void copy_scalars(Value& to, const Value& from) {
  to.kind = from.kind;
  to.boolean = from.boolean;
  to.text = from.text;
  to.begin = from.begin;
  to.end = from.end;
}

// Moves v's children to the worklist, leaving v without any.
void detach_children(Value& v, std::vector<Value>& work) {
  // Moving a child out takes its own children along, so the clear() below destroys only empty
  // shells and does not recurse.
  for (Value& item : v.items) work.push_back(std::move(item));
  for (Member& m : v.members) work.push_back(std::move(m.value));
  v.items.clear();
  v.members.clear();
}

}  // namespace

// ---- Values ----

Value::Value(const Value& other) {
  copy_scalars(*this, other);
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    // Each container is sized once, so the pointers taken into it stay valid.
    to->items.resize(from->items.size());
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
  // The full copy is made before *this changes, so assigning a value one of its own descendants
  // works.
  if (this != &other) *this = Value(other);
  return *this;
}

// The old contents end up in taken and are destroyed with it on return, after the new ones are in
// place.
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

// The implicit member destruction would recurse once per nesting level and could exhaust the stack
// on deep input. Instead the children are flattened into a heap list, and each value is stripped
// of its own before it dies.
Value::~Value() {
  // Leaves return here without allocating, and this is also what ends the process for each
  // stripped v below.
  if (items.empty() && members.empty()) return;
  std::vector<Value> work;
  detach_children(*this, work);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    detach_children(v, work);
  }  // v goes with no children left
}

// Searches from the back, so the last of several duplicate keys wins.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Accepts only literals written as integers: 1.0 and 1e3 are refused although their values are
// whole. A literal beyond the int64 range also gives nullopt, never a clamped number.
std::optional<int64_t> Value::to_int64() const {
  if (!is_number() || text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t n = 0;
  const char* first = text.data();
  const char* last = first + text.size();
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
      // Stops accumulating once the exponent reaches 2^40. That keeps it far from int64 overflow
      // however many digits are written, while still being huge enough to decide the case.
      if (exp < int64_t{1} << 40) exp = exp * 10 + (text[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  // The power of ten of the first non-zero digit. 1e400 gives 1 - 1 - 0 + 400 = 400, so it is too
  // large; 0.001e-400 has lead 3 and gives 1 - 1 - 3 - 400 = -403, so it becomes zero.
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

// ---- Parsing ----

Result<FirstValue> parse_first(std::string_view text) { return Parser(text).first(); }

Result<Value> parse(std::string_view text) {
  Result<FirstValue> r = parse_first(text);
  if (!r) return fail(r.error());
  size_t i = r->end;
  while (i < text.size() && is_space(text[i])) ++i;
  // Only blanks may follow the value; the offset in the error counts from the start of the whole
  // text.
  if (i < text.size()) {
    return fail(syntax_error(
        "invalid character " + quote_char(static_cast<unsigned char>(text[i])) + " after top-level value", i));
  }
  return std::move(r->value);
}

bool only_space(std::string_view s) {
  for (char c : s) {
    if (!is_space(c)) return false;
  }
  return true;
}

// ---- Reading ----

Error Decoder::type_error(std::string_view what, std::string_view type) const {
  std::string text = "json: cannot unmarshal " + std::string(what) + " into Go ";
  if (path_.empty()) {
    text += "value";
  } else {
    text += "struct field " + record_ + "." + join_path(path_);
  }
  text += " of type " + std::string(type);
  return Error::make(std::move(text));
}

Error Decoder::type_error(const Value& v, std::string_view type) const { return type_error(kind_name(v.kind), type); }

// As in the other scalar readers, null succeeds and leaves *out as it was, so a default set by the
// caller survives. A value of the wrong kind leaves it untouched too.
Error read(const Value& v, Decoder& d, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return d.type_error(v, "string");
  *out = v.text;
  return {};
}

Error read(const Value& v, Decoder& d, int64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "int64");
  std::optional<int64_t> n = v.to_int64();
  if (!n) return d.type_error("number " + v.text, "int64");
  *out = *n;
  return {};
}

Error read(const Value& v, Decoder& d, int* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "int");
  std::optional<int64_t> n = v.to_int64();
  // Goes through int64 first, so a number too big for int is reported as such and not silently
  // narrowed.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return d.type_error("number " + v.text, "int");
  }
  *out = static_cast<int>(*n);
  return {};
}

Error read(const Value& v, Decoder& d, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return d.type_error(v, "float64");
  std::optional<double> n = v.to_double();
  if (!n) return d.type_error("number " + v.text, "float64");
  *out = *n;
  return {};
}

Error read(const Value& v, Decoder& d, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return d.type_error(v, "bool");
  *out = v.boolean;
  return {};
}

// Unlike the other readers, this one does not skip null: an explicit null sets present, which lets
// the caller tell it from a member that was never there.
Error read(const Value& v, Decoder& d, Raw* out) {
  out->text = d.raw(v);
  out->present = true;
  return {};
}

Error read(const Value& v, Decoder& d, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return d.type_error(v, "[]string");
  // Sized up front so that each element keeps its index even when one fails: ["a",1,"b"] yields
  // "a", "", "b" together with the error for the 1. A null element also becomes "".
  std::vector<std::string> list(v.items.size());
  Error first;
  for (size_t i = 0; i < v.items.size(); ++i) {
    Error e = read(v.items[i], d, &list[i]);
    if (e && !first) first = e;
  }
  *out = std::move(list);
  return first;
}

Error read(const Value& v, Decoder& d, std::map<std::string, Value>* out) {
  // Entries already in *out stay unless a key replaces them, and the last duplicate wins. A value
  // containing a number too large for a double is still stored, along with the error.
  return read_map(v, d, "map[string]interface {}", [out](const std::string& key, const Value& x, Decoder& dec) {
    Error e;
    if (const Value* bad = first_bad_number(x)) e = dec.type_error("number " + bad->text, "float64");
    (*out)[key] = x;
    return e;
  });
}

Error read_array(const Value& v, Decoder& d, std::string_view type, const ReadFn& each) {
  if (v.is_null()) return {};
  if (!v.is_array()) return d.type_error(v, type);
  Error first;
  for (const Value& item : v.items) {
    Error e = each(item, d);
    if (e && !first) first = e;
  }
  return first;
}

Error read_map(const Value& v, Decoder& d, std::string_view type,
               const std::function<Error(const std::string& key, const Value&, Decoder&)>& each) {
  if (v.is_null()) return {};
  if (!v.is_object()) return d.type_error(v, type);
  Error first;
  for (const Member& m : v.members) {
    Error e = each(m.key, m.value, d);
    if (e && !first) first = e;
  }
  return first;
}

ObjectReader& ObjectReader::field(std::string key, ReadFn fn) {
  fields_.push_back(Field{std::move(key), std::move(fn)});
  return *this;
}

// Two passes, so that an exact match is preferred over one differing only in case, regardless of
// the order of registration.
const ObjectReader::Field* ObjectReader::match(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields_) {
    if (equal_fold(f.key, key)) return &f;
  }
  return nullptr;
}

Error ObjectReader::read(const Value& v, Decoder& d) const {
  if (v.is_null()) return {};
  if (!v.is_object()) return d.type_error(v, name_.empty() ? "struct" : name_);
  // A nested record sets its own name for error texts, so the outer one is saved and put back
  // afterwards; otherwise errors in later members of the outer record would carry the inner name.
  std::string outer = std::move(d.record_);
  d.record_ = name_;
  Error first;
  for (const Member& m : v.members) {
    const Field* f = match(m.key);
    if (!f) {
      // In strict mode an unknown member is recorded as an error, but reading goes on, so the
      // known fields are still filled.
      if (d.strict() && !first) first = Error::make("json: unknown field " + quote(m.key));
      continue;
    }
    // Pushed only around the field's own reader and popped whether or not it failed, so the path
    // matches the nesting at the moment an error text is built. The registered key is used, not
    // the spelling in the input.
    d.path_.push_back(f->key);
    Error e = f->fn(m.value, d);
    d.path_.pop_back();
    if (e && !first) first = e;
  }
  d.record_ = std::move(outer);
  return first;
}

// A syntax error anywhere in the text is returned before any field is touched; a type error, by
// contrast, can leave the target partly filled.
Error unmarshal(std::string_view text, const ObjectReader& r, Mode mode) {
  Result<Value> v = parse(text);
  if (!v) return v.error();
  Decoder d(text, mode);
  return r.read(*v, d);
}

// ---- Writing ----

void append_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        out.push_back(static_cast<char>(b));
      } else if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      ++i;
      continue;
    }
    auto [cp, len] = decode_utf8(s, i);
    // The length tells a broken byte from a genuine U+FFFD in the input, which is three bytes long
    // and is copied unchanged.
    if (cp == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string encode_string(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

// Called before every key and every value. The flag means that something precedes at this level:
// opening a container or writing a key clears it, finishing a value sets it. In {"a":1,"b":2} the
// comma therefore comes from key("b"), and none comes between a colon and its value.
void Writer::before_value() {
  if (comma_) out_.push_back(',');
  comma_ = true;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  // Set again because the finished container is itself a value in its parent, and for an empty one
  // the flag is still clear from the opening.
  comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_.push_back(':');
  comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

// The text is appended unquoted and unchecked, so the caller must pass a valid JSON number.
Writer& Writer::integer_text(const std::string& digits) {
  before_value();
  out_ += digits;
  return *this;
}

Writer& Writer::number(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // Only the first error is kept; later ones would hide the cause.
    if (!err_) {
      err_ = Error::make(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    }
    return null();  // keeps the output well formed; finish() reports the error
  }
  before_value();
  out_ += format_float_json(v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  // Parsing first guarantees balanced quotes and valid escapes, which the scan below relies on to
  // know when it is inside a string. On failure null() is written instead, and it places its own
  // comma, so before_value must not have run yet.
  Result<Value> v = parse(json);
  if (!v) {
    if (!err_) err_ = Error::make("json: error calling MarshalJSON for type json.RawMessage: " + v.error().text());
    return null();
  }
  before_value();
  // Compact: drop white space outside strings; inside strings escape as append_string does for
  // <, >, & and U+2028/U+2029, and keep everything else as written.
  static const char kHex[] = "0123456789abcdef";
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (!in_string) {
      if (is_space(c)) continue;
      if (c == '"') in_string = true;
      out_.push_back(c);
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    } else if (c == '<' || c == '>' || c == '&') {
      out_ += "\\u00";
      out_.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out_.push_back(kHex[c & 0xF]);
      continue;
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out_ += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out_.push_back(c);
  }
  return *this;
}

Writer& Writer::strings(const std::vector<std::string>& list) {
  begin_array();
  for (const std::string& s : list) string(s);
  return end_array();
}

Result<std::string> Writer::finish() const {
  // An error recorded at any point withholds the whole text. The result is a copy, and the writer
  // keeps its own.
  if (err_) return fail(err_);
  return out_;
}

// Lays out JSON with two spaces per level, dropping existing blanks outside strings. It does not
// check the input, which must be well formed: depth is only right when the brackets balance.
std::string indent(std::string_view json) {
  std::string out;
  int depth = 0;
  bool need_indent = false;  // delayed after { and [ so that empty ones stay {} and []
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (char c : json) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (is_space(c)) continue;
    // The first token inside a container triggers the postponed line break. In [1] the 1 raises
    // depth to 1 and starts a line; in [] the closing bracket arrives first and nothing is
    // inserted.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Still pending means the container was empty and depth was never raised, so it must not
        // be lowered either.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace hv::json
