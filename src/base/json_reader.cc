/*
 * Reads JSON with one forward cursor, pos_, and an explicit stack of the containers still open, so
 * nesting costs no recursion. Reading a scalar takes it whole, while reading an array or object
 * only steps past its opening bracket and pushes a frame. next() then moves to the following
 * element or member, whose value must be read before next() is called again; close() and skip()
 * run that same cycle without keeping the values. The internal readers return false and leave the
 * error in err_, which the calls built on them hand on.
 */
#include "base/json_reader.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace hv::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Go shows the offending byte as the character with that code ('x', '\n', 'ÿ' for 0xff).
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  append_utf8(one, c);
  std::string q = quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error syntax_error(std::string text, size_t offset) { return Error::typed(SyntaxError{offset}, std::move(text)); }

}  // namespace

// ---- Errors; texts and offsets as Go's scanner gives them ----

bool Reader::fail_invalid(unsigned char c, std::string_view context) {
  // The offset reported is pos_, so a caller must leave pos_ on the offending byte; the false
  // return lets it fail in one statement.
  err_ = syntax_error("invalid character " + quote_char(c) + " " + std::string(context), pos_);
  return false;
}

bool Reader::fail_end() {
  err_ = syntax_error("unexpected end of JSON input", pos_);
  return false;
}

void Reader::skip_space() {
  while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
}

// ---- Values ----

bool Reader::read_value(Value* v, bool decode) {
  skip_space();
  if (pos_ >= s_.size()) return fail_end();
  char c = s_[pos_];
  size_t begin = pos_;
  Kind kind;
  bool ok = true;
  switch (c) {
    case '{':
    case '[':
      // With 10000 containers open the next one is refused, while pos_ still rests on its bracket
      // for the error.
      if (stack_.size() >= kMaxDepth) return fail_invalid(c, "exceeded max depth");
      stack_.push_back(Frame{pos_, c == '{', false});
      ++pos_;
      if (v) {
        v->kind = c == '{' ? Kind::kObject : Kind::kArray;
        v->boolean = false;
        v->text.clear();
        v->begin = begin;
        // Unknown until the closing bracket is read; read_first() sets it after close(0).
        v->end = 0;
      }
      return true;
    case '"':
      kind = Kind::kString;
      ok = read_string(v && decode ? &v->text : nullptr);
      if (v && !decode) v->text.clear();
      break;
    case 't':
      kind = Kind::kBool;
      ok = read_literal("true");
      break;
    case 'f':
      kind = Kind::kBool;
      ok = read_literal("false");
      break;
    case 'n':
      kind = Kind::kNull;
      ok = read_literal("null");
      break;
    default:
      if (c != '-' && !is_digit(c)) return fail_invalid(c, "looking for beginning of value");
      kind = Kind::kNumber;
      ok = read_number();
      if (ok && v) v->text.assign(s_.substr(begin, pos_ - begin));
  }
  if (!ok) return false;
  if (v) {
    v->kind = kind;
    v->boolean = c == 't';
    if (kind != Kind::kString && kind != Kind::kNumber) v->text.clear();
    v->begin = begin;
    v->end = pos_;
  }
  return true;
}

// Moves the innermost container on by one: either consumes its closing bracket and pops it (more =
// false), or stops where the next value must start, past any comma, key and colon (more = true).
// The stack must not be empty.
bool Reader::step(std::string* key, bool& more) {
  Frame& top = stack_.back();
  const char close = top.object ? '}' : ']';
  skip_space();
  if (pos_ >= s_.size()) return fail_end();
  char c = s_[pos_];
  if (c == close) {
    ++pos_;
    stack_.pop_back();
    more = false;
    return true;
  }
  // A trailing comma fails later: in [1,] the value reader meets ']', and in {"a":1,} the key
  // check below meets '}'.
  if (top.started) {
    if (c != ',') return fail_invalid(c, top.object ? "after object key:value pair" : "after array element");
    ++pos_;
    if (top.object) skip_space();
  }
  top.started = true;
  more = true;
  if (!top.object) return true;
  if (pos_ >= s_.size()) return fail_end();
  if (s_[pos_] != '"') return fail_invalid(s_[pos_], "looking for beginning of object key string");
  if (!read_string(key)) return false;
  skip_space();
  if (pos_ >= s_.size()) return fail_end();
  if (s_[pos_] != ':') return fail_invalid(s_[pos_], "after object key");
  ++pos_;
  return true;
}

bool Reader::read_literal(std::string_view word) {
  // read_value() has matched the first letter, so comparing starts at index 1; trux fails at
  // offset 3, expecting 'e'.
  ++pos_;
  for (size_t i = 1; i < word.size(); ++i, ++pos_) {
    // Inside a literal the end of input reads as a blank, as Go's scanner does at EOF.
    char c = pos_ < s_.size() ? s_[pos_] : ' ';
    if (c != word[i]) {
      return fail_invalid(c, "in literal " + std::string(word) + " (expecting " + quote_char(word[i]) + ")");
    }
  }
  return true;
}

bool Reader::read_number() {
  // As in literals, the end of input reads as a blank.
  auto peek = [&] { return pos_ < s_.size() ? s_[pos_] : ' '; };
  auto digits = [&] {
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  };
  if (peek() == '-') {
    ++pos_;
    if (!is_digit(peek())) return fail_invalid(peek(), "in numeric literal");
  }
  // A leading zero ends the integer part: 012 is read as 0, and 12 is left for the caller to
  // reject.
  if (peek() == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return fail_invalid(peek(), "after decimal point in numeric literal");
    digits();
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) return fail_invalid(peek(), "in exponent of numeric literal");
    digits();
  }
  return true;
}

// ---- The calls ----

Error Reader::value(Value& v, bool decode) {
  if (!read_value(&v, decode)) return err_;
  return {};
}

// Returns false both at the end of the innermost container and when none is open. After value()
// opens a nested container, the steps go through that one first.
Result<bool> Reader::next(std::string* key) {
  bool more = false;
  if (stack_.empty()) return false;
  if (!step(key, more)) return fail(err_);
  return more;
}

// Gives the 1-based stack position of the container that began at `begin`. With containers begun
// at 0 and 5, open_depth(5) is 2: close(2) keeps both open, close(1) finishes the inner one.
size_t Reader::open_depth(size_t begin) const {
  for (size_t i = stack_.size(); i > 0; --i) {
    if (stack_[i - 1].begin == begin) return i;
    if (stack_[i - 1].begin < begin) break;  // inner ones begin later
  }
  return 0;
}

Error Reader::close(size_t depth) {
  while (stack_.size() > depth) {
    bool more = false;
    if (!step(nullptr, more)) return err_;
    // A nested container read here lands on stack_ and raises its size, so this same loop closes
    // it too.
    if (more && !read_value(nullptr, false)) return err_;
  }
  return {};
}

Error Reader::skip() {
  size_t depth = stack_.size();
  if (!read_value(nullptr, false)) return err_;
  return close(depth);
}

Error Reader::end() {
  skip_space();
  if (pos_ < s_.size()) {
    return syntax_error(
        "invalid character " + quote_char(static_cast<unsigned char>(s_[pos_])) + " after top-level value", pos_);
  }
  return {};
}

namespace {

// The first value of a text read whole, `end` set for an array or object too.
Result<Value> read_first(Reader& r) {
  Value v;
  if (Error e = r.value(v)) return fail(e);
  if (v.is_container()) {
    if (Error e = r.close(0)) return fail(e);
    v.end = r.offset();
  }
  return v;
}

}  // namespace

// The offset is taken before any trailing space: the text 12 34 gives 2 here, whereas parse()
// fails on it at offset 3.
Result<FirstValue> parse_first(std::string_view text) {
  Reader r(text);
  Result<Value> v = read_first(r);
  if (!v) return fail(v.error());
  return FirstValue{std::move(*v), r.offset()};
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  Result<Value> v = read_first(r);
  if (!v) return v;
  if (Error e = r.end()) return fail(e);
  return v;
}

bool only_space(std::string_view s) {
  for (char c : s) {
    if (!is_space(c)) return false;
  }
  return true;
}

}  // namespace hv::json
