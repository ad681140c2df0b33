/*
 * Produces JSON text by appending to one buffer, out_, and can lay out existing text over indented
 * lines. Between calls the writer relies on comma_, which says whether the next item needs a comma
 * in front, and err_, which keeps the first failure until finish() reports it. It does not track
 * nesting, so the caller must pair each begin with its end and call key() before each value in an
 * object.
 */
#include "base/json_write.h"

#include <cmath>

#include "base/json_reader.h"
#include "base/numbers.h"
#include "base/utf8.h"

namespace hv::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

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
    // Length 1 marks a byte that is not valid UTF-8; a real U+FFFD takes three bytes and is copied
    // as it is.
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

// Runs before each key and value. For {"a":1,"b":2} begin_object() clears comma_, key("a") writes
// no comma and clears it again, the 1 sets it, and so key("b") writes one.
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
  // The finished object is itself an item of its parent, so a following sibling needs a comma,
  // even after an empty object.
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

// Appended unchecked and unquoted, so digits must already be a valid JSON number.
Writer& Writer::integer_text(const std::string& digits) {
  before_value();
  out_ += digits;
  return *this;
}

Writer& Writer::number(double v) {
  // Must come ahead of before_value(): null() calls that itself, and a second call would write a
  // second comma.
  if (std::isnan(v) || std::isinf(v)) {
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
  // Checked before anything is appended, so a failure leaves no partial text, and the loop below
  // can rely on quotes being balanced.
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
      // Two here and one from the loop step over the three bytes E2 80 A8 or E2 80 A9.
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
  if (err_) return fail(err_);
  return out_;
}

// Expects valid JSON, as brackets are counted but not matched. White space outside strings is
// dropped and laid out anew, two spaces a level.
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
    // Settled before the switch: in [[1]] the second bracket first gets its own indented line,
    // then sets need_indent again for its contents.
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
        // need_indent still set means nothing came since the opening bracket, so depth was not
        // raised and must not be lowered.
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
