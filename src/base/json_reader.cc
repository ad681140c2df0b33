#include "base/json_reader.h"

#include "base/quote.h"
#include "base/utf8.h"

namespace hv::json {
namespace {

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
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  append_utf8(one, c);
  std::string q = quote(one);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error syntax_error(std::string text, size_t offset) { return Error::typed(SyntaxError{offset}, std::move(text)); }

// A parser that keeps its open containers on an explicit stack instead of recursing, so that depth
// costs heap, not machine stack. Error texts and the order of the checks follow Go's scanner.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<FirstValue> first() {
    FirstValue out;
    if (Error e = value(out.value)) return fail(e);
    out.end = pos_;
    return out;
  }

 private:
  Error invalid(unsigned char c, std::string_view context) const {
    return syntax_error("invalid character " + quote_char(c) + " " + std::string(context), pos_);
  }
  Error unexpected_end() const { return syntax_error("unexpected end of JSON input", pos_); }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  // Inside numbers and literals the end of input reads as a blank, as Go's scanner does at EOF.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : ' '; }

  Error value(Value& root) {
    std::vector<Value*> open;  // containers not yet closed, outermost first
    Value* slot = &root;       // where the next value goes
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) return unexpected_end();
      char c = s_[pos_];
      slot->begin = pos_;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) return invalid(c, "exceeded max depth");
        slot->kind = c == '{' ? Value::Kind::kObject : Value::Kind::kArray;
        ++pos_;
        open.push_back(slot);
        skip_space();
        if (pos_ >= s_.size()) return unexpected_end();
        if (s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          slot->end = pos_;
          open.pop_back();
        } else {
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
    Member& m = container.members.emplace_back();
    if (Error e = string(m.key)) return e;
    skip_space();
    if (pos_ >= s_.size()) return unexpected_end();
    if (s_[pos_] != ':') return invalid(s_[pos_], "after object key");
    ++pos_;
    slot = &m.value;
    return {};
  }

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
    v.end = pos_;
    return e;
  }

  Error literal(std::string_view word) {
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (peek() != word[i]) {
        return invalid(peek(), "in literal " + std::string(word) + " (expecting " + quote_char(word[i]) + ")");
      }
    }
    return {};
  }

  Error number(std::string& out) {
    size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (!is_digit(peek())) return invalid(peek(), "in numeric literal");
    }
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
          for (size_t i = 1; i <= 4; ++i) {
            char h = pos_ + i < s_.size() ? s_[pos_ + i] : ' ';
            if (hex_value(h) < 0) {
              pos_ += i;
              return invalid(h, "in \\u hexadecimal character escape");
            }
          }
          char32_t r = static_cast<char32_t>(u4(pos_ + 1));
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


}  // namespace

Result<FirstValue> parse_first(std::string_view text) { return Parser(text).first(); }

Result<Value> parse(std::string_view text) {
  Result<FirstValue> r = parse_first(text);
  if (!r) return fail(r.error());
  size_t i = r->end;
  while (i < text.size() && is_space(text[i])) ++i;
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

}  // namespace hv::json
