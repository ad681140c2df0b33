/*
 * Turns C++ source text into tokens and searches them for calls to the functions listed in
 * kLogFunctions, recording for each the path, the line, the message argument and the format
 * strings it can yield. Every file is tokenised before the search starts, since a message may come
 * from a helper defined in another file. Arguments are split by bracket matching, then resolved as
 * a literal, an sprintf of one, or a helper that returns those; a message that fits none of these
 * is still recorded, with its formats left empty. Matching goes by token text alone, without types
 * or overloads.
 */
#include "docs/log_points.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace hv::docs {

namespace {

// kOther covers punctuation, numbers and character literals. Bracket matching has to check the
// kind as well as the text, because a string literal whose value is "(" has the same text as a
// real bracket.
struct Token {
  enum Kind { kIdent, kString, kOther } kind;
  std::string text;  // a string literal's value, escapes decoded
  int line;
};

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Enough of C++'s lexical rules for finding calls and reading their string literals: comments,
// preprocessor lines, character literals and raw strings are skipped or read whole, so that a
// "logf(" inside any of them is not taken for a call.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    bool line_start = true;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        line_start = true;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
        continue;
      }
      // Leading blanks leave line_start set, so an indented # still opens a directive, while a #
      // after another token on the line is ordinary punctuation.
      if (line_start && c == '#') {
        skip_directive();
        continue;
      }
      line_start = false;
      if (starts("//")) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (starts("/*")) {
        size_t end = s_.find("*/", i_ + 2);
        end = end == std::string_view::npos ? s_.size() : end + 2;
        count_lines(i_, end);
        i_ = end;
      } else if (ident_start(c)) {
        size_t b = i_;
        while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
        std::string word(s_.substr(b, i_ - b));
        // The prefix belongs to the literal and yields no identifier token. For u8R"(x)" the word
        // is u8R, its last letter picks the raw reader, and i_ already stands on the quote that
        // both readers expect.
        if (i_ < s_.size() && s_[i_] == '"' && is_string_prefix(word)) {
          out.push_back(word.back() == 'R' ? raw_string() : string_literal());
        } else if (i_ < s_.size() && s_[i_] == '\'' && is_string_prefix(word)) {
          skip_quoted('\'');
        } else {
          out.push_back({Token::kIdent, std::move(word), line_});
        }
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        // Digit separators are read as part of the number; otherwise the quote in 1'000 would open
        // a character literal and swallow the code after it.
        size_t b = i_;
        while (i_ < s_.size() && (ident_char(s_[i_]) || s_[i_] == '.' || s_[i_] == '\'')) ++i_;
        out.push_back({Token::kOther, std::string(s_.substr(b, i_ - b)), line_});
      } else if (c == '"') {
        out.push_back(string_literal());
      } else if (c == '\'') {
        int line = line_;
        skip_quoted('\'');
        // A fixed text stands in for the character, so that '(' or ',' cannot upset bracket
        // matching or argument splitting, while the argument still counts as present.
        out.push_back({Token::kOther, "'c'", line});
      } else if (starts("::") || starts("->")) {
        // Kept as one token so that a qualifier or member access can be recognised from a single
        // neighbouring token; other operators come out one character at a time.
        out.push_back({Token::kOther, std::string(s_.substr(i_, 2)), line_});
        i_ += 2;
      } else {
        out.push_back({Token::kOther, std::string(1, c), line_});
        ++i_;
      }
    }
    return out;
  }

 private:
  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  static bool is_string_prefix(const std::string& w) {
    return w == "R" || w == "u8" || w == "u" || w == "U" || w == "L" || w == "u8R" || w == "uR" || w == "UR" ||
           w == "LR";
  }

  void count_lines(size_t from, size_t to) { line_ += static_cast<int>(std::count(s_.begin() + from, s_.begin() + to, '\n')); }

  // A backslash before the newline continues the directive, so a macro of several lines is skipped
  // whole. The last newline is left for run(), which counts it and sets line_start again.
  void skip_directive() {
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        ++line_;
        ++i_;
      }
      ++i_;
    }
  }

  void skip_quoted(char q) {
    for (++i_; i_ < s_.size() && s_[i_] != q && s_[i_] != '\n'; ++i_) {
      if (s_[i_] == '\\') ++i_;
    }
    ++i_;
  }

  Token string_literal() {
    Token t{Token::kString, "", line_};
    for (++i_; i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\n'; ++i_) {
      char c = s_[i_];
      if (c != '\\' || i_ + 1 >= s_.size()) {
        t.text += c;
        continue;
      }
      char e = s_[++i_];
      switch (e) {
        case 'n': t.text += '\n'; break;
        case 't': t.text += '\t'; break;
        case 'r': t.text += '\r'; break;
        case '0': t.text += '\0'; break;
        default: t.text += e; break;  // \" \\ \' \?; other escapes do not occur in log texts
      }
    }
    ++i_;
    return t;
  }

  // Escapes mean nothing here; only the delimiter ends the text. In R"x(a"b)x" the part between
  // quote and bracket is x, so the search is for )x" and the value is a"b. A literal that is never
  // closed runs to the end of the input. The token keeps the line on which the literal opened.
  Token raw_string() {
    Token t{Token::kString, "", line_};
    size_t open = s_.find('(', i_);
    std::string close = ")" + std::string(s_.substr(i_ + 1, open - i_ - 1)) + "\"";
    size_t end = s_.find(close, open);
    if (end == std::string_view::npos) end = s_.size();
    t.text = std::string(s_.substr(open + 1, end - open - 1));
    count_lines(i_, std::min(end, s_.size()));
    i_ = std::min(end + close.size(), s_.size());
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
};

using Tokens = std::vector<Token>;

// The index of the bracket that closes the one at `open`, or tokens.size().
size_t closing(const Tokens& t, size_t open) {
  // The three bracket kinds share one depth, which relies on the source being balanced. From the
  // "(" of f(a[1]) the depth goes 1, 2, 1, 0, and the bracket that brings it to 0 is the match.
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (t[i].kind != Token::kOther) continue;
    const std::string& p = t[i].text;
    if (p == "(" || p == "[" || p == "{") ++depth;
    if ((p == ")" || p == "]" || p == "}") && --depth == 0) return i;
  }
  return t.size();
}

// The arguments of the call whose "(" is at `open`, split at the commas of its own level.
std::vector<Tokens> arguments(const Tokens& t, size_t open) {
  size_t close = closing(t, open);
  std::vector<Tokens> args(1);
  int depth = 0;
  for (size_t i = open + 1; i < close; ++i) {
    const std::string& p = t[i].text;
    if (t[i].kind == Token::kOther) {
      if (p == "(" || p == "[" || p == "{") ++depth;
      if (p == ")" || p == "]" || p == "}") --depth;
      if (p == "," && depth == 0) {
        args.emplace_back();
        continue;
      }
    }
    args.back().push_back(t[i]);
  }
  // The list starts with one entry, so f() leaves a single empty one; dropping it gives a call
  // without arguments the size 0.
  if (args.size() == 1 && args[0].empty()) args.clear();
  return args;
}

// A space goes only between two words that would otherwise run together: a + b comes out as a+b,
// but new T keeps its space. Looking at text[0] is allowed for an empty literal too, where
// std::string gives the null character.
std::string joined(const Tokens& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    bool word = t[i].kind == Token::kIdent || std::isdigit(static_cast<unsigned char>(t[i].text[0]));
    bool prev_word = i > 0 && (t[i - 1].kind == Token::kIdent || std::isdigit(static_cast<unsigned char>(t[i - 1].text[0])));
    if (word && prev_word) out += ' ';
    out += t[i].kind == Token::kString ? "\"" + t[i].text + "\"" : t[i].text;
  }
  return out;
}

// Where an argument starts with a (possibly qualified) name followed by "(" and ends with its
// ")", the position of the name; npos otherwise.
size_t whole_call(const Tokens& a) {
  size_t i = 0;
  if (!a.empty() && a[0].text == "::") i = 1;
  while (i + 2 < a.size() && a[i].kind == Token::kIdent && a[i + 1].text == "::") i += 2;
  if (i + 1 >= a.size() || a[i].kind != Token::kIdent || a[i + 1].text != "(") return std::string::npos;
  // The call must span the whole argument. hv::f(x) gives 2, the index of f, but in f(x) + y the
  // bracket closes at index 3 while the last token is at 5, so the result is npos.
  return closing(a, i + 1) == a.size() - 1 ? i : std::string::npos;
}

class Reader {
 public:
  explicit Reader(const std::vector<SourceFile>& files) {
    for (const SourceFile& f : files) tokens_.push_back(Lexer(f.text).run());
  }

  const Tokens& tokens(size_t file) const { return tokens_[file]; }

  // The formats a message argument logs; nullopt when it is not written as one of the forms
  // find_log_points reads. Helpers are followed one level deep.
  std::optional<std::vector<std::string>> formats(const Tokens& a, bool follow_helpers) const {
    // all_of holds for an empty range, so without this check an argument with no tokens would pass
    // as an empty format.
    if (a.empty()) return std::nullopt;
    if (std::all_of(a.begin(), a.end(), [](const Token& t) { return t.kind == Token::kString; })) {
      // The language joins adjacent literals, so "a" "b" is the single format ab.
      std::string s;
      for (const Token& t : a) s += t.text;
      return std::vector<std::string>{s};
    }
    size_t name = whole_call(a);
    if (name == std::string::npos) return std::nullopt;
    if (a[name].text == "sprintf") {
      std::vector<Tokens> args = arguments(a, name + 1);
      if (args.empty()) return std::nullopt;
      // The format must itself be a literal or another sprintf; a helper called in this place is
      // not followed.
      return formats(args[0], false);
    }
    if (!follow_helpers) return std::nullopt;
    return helper_formats(a[name].text);
  }

 private:
  // The formats of the function `name` defined in the sources: every return statement of its
  // body must give a literal or an sprintf of one.
  std::optional<std::vector<std::string>> helper_formats(const std::string& name) const {
    for (const Tokens& t : tokens_) {
      for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i].kind != Token::kIdent || t[i].text != name || t[i + 1].text != "(") continue;
        // What comes after the closing bracket tells a definition from a call or a declaration: a
        // "{" there, after any const or noexcept, starts a body. The first definition found in
        // file order decides the result.
        size_t body = closing(t, i + 1) + 1;
        while (body < t.size() && (t[body].text == "const" || t[body].text == "noexcept")) ++body;
        if (body >= t.size() || t[body].text != "{") continue;
        std::vector<std::string> out;
        size_t end = closing(t, body);
        for (size_t r = body; r < end; ++r) {
          if (t[r].kind != Token::kIdent || t[r].text != "return") continue;
          Tokens expr;
          for (size_t k = r + 1; k < end && t[k].text != ";"; ++k) expr.push_back(t[k]);
          std::optional<std::vector<std::string>> got = formats(expr, false);
          // One return that cannot be read rejects the whole helper, since a partial list would
          // look like a complete one.
          if (!got) return std::nullopt;
          out.insert(out.end(), got->begin(), got->end());
        }
        if (out.empty()) return std::nullopt;
        return out;
      }
    }
    return std::nullopt;
  }

  std::vector<Tokens> tokens_;
};

}  // namespace

std::vector<LogPoint> find_log_points(const std::vector<SourceFile>& files) {
  Reader reader(files);
  std::vector<LogPoint> out;
  for (size_t f = 0; f < files.size(); ++f) {
    const Tokens& t = reader.tokens(f);
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i].kind != Token::kIdent || t[i + 1].text != "(") continue;
      auto fn = std::find_if(std::begin(kLogFunctions), std::end(kLogFunctions),
                             [&](const LogFunction& l) { return l.name == t[i].text; });
      if (fn == std::end(kLogFunctions)) continue;
      if (i > 0) {
        const std::string& prev = t[i - 1].text;
        // A declaration or definition of the entry point, a member of that name, or the C
        // library's float logarithm.
        if (prev == "void" || prev == "." || prev == "->") continue;
        if (prev == "::" && i > 1 && t[i - 2].text == "std") continue;
      }
      std::vector<Tokens> args = arguments(t, i + 1);
      LogPoint p{files[f].path, t[i].line, {}, ""};
      // A call with too few arguments is still recorded, with message and formats both empty.
      // Where only the formats are empty, the message was there but could not be resolved.
      if (fn->message_arg < args.size()) {
        p.message = joined(args[fn->message_arg]);
        if (auto got = reader.formats(args[fn->message_arg], true)) p.formats = std::move(*got);
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<SourceFile> read_agent_sources(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<SourceFile> out;
  // The iterator is built without an error_code, so a missing src directory throws rather than
  // giving an empty list.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(fs::path(root) / "src")) {
    std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    std::string rel = fs::relative(e.path(), root).string();
    if (rel == "src/base/log.h" || rel == "src/base/log.cc") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back({rel, text.str()});
  }
  // Directory iteration has no specified order. Sorting by path fixes the order of the log points,
  // and which definition of a helper is met first, from run to run.
  std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace hv::docs
