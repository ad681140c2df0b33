// printf-style formatting with the verbs the agent's messages use:
//   %s text (an Error gives its text, a Duration its compact form)   %d integer
//   %q quoted text with Go-style escapes   %v default form (error text, shortest number, bool)
//   %w an Error's text; errorf() also keeps it as a cause   %.Nf fixed decimals   %x lower hex
//   %% a percent sign
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace hv {

using Duration = std::chrono::nanoseconds;

struct FmtArg {
  enum Kind { kText, kInt, kUint, kFloat, kBool, kError, kDuration } kind;
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  const Error* err = nullptr;

  FmtArg(std::string_view s) : kind(kText), text(s) {}
  FmtArg(const std::string& s) : kind(kText), text(s) {}
  FmtArg(const char* s) : kind(kText), text(s) {}
  FmtArg(bool v) : kind(kBool), b(v) {}
  FmtArg(double v) : kind(kFloat), f(v) {}
  FmtArg(float v) : kind(kFloat), f(v) {}
  FmtArg(const Error& e) : kind(kError), err(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind(kDuration), i(std::chrono::duration_cast<Duration>(d).count()) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind = kInt;
      i = v;
    } else {
      kind = kUint;
      u = v;
    }
  }
};

// The kind of FmtArg a type becomes, known at compile time; -1 for a type FmtArg takes by a
// conversion of its own (which the format check then does not judge).
template <class T>
consteval int fmt_kind() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return FmtArg::kBool;
  } else if constexpr (std::is_integral_v<U>) {
    return std::is_signed_v<U> ? FmtArg::kInt : FmtArg::kUint;
  } else if constexpr (std::is_floating_point_v<U>) {
    return FmtArg::kFloat;
  } else if constexpr (std::is_base_of_v<Error, U>) {
    return FmtArg::kError;
  } else if constexpr (requires(U u) { std::chrono::duration_cast<Duration>(u); }) {
    return FmtArg::kDuration;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return FmtArg::kText;
  } else {
    return -1;
  }
}

namespace fmt_detail {
// Called only where a format is wrong: a call in a constant evaluation stops the compilation there,
// and the compiler names this function and the format.
void format_does_not_match_its_arguments(const char* why);

// Whether `verb` takes an argument of `kind` as format_into does, without a %!verb(...) in the text.
consteval bool verb_takes(char verb, int kind) {
  if (kind < 0) return true;
  switch (verb) {
    case 's':
    case 'v':
      return true;
    case 'w':
      return kind == FmtArg::kError;
    case 'q':
      return kind == FmtArg::kText || kind == FmtArg::kError;
    case 'd':
      return kind == FmtArg::kInt || kind == FmtArg::kUint || kind == FmtArg::kDuration;
    case 'f':
      return kind == FmtArg::kFloat || kind == FmtArg::kInt;
    case 'x':
      return kind == FmtArg::kText || kind == FmtArg::kInt || kind == FmtArg::kUint;
    default:
      return false;
  }
}

consteval void check_format(std::string_view fmt, std::initializer_list<int> kinds) {
  const int* next = kinds.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (++i < fmt.size() && fmt[i] == '.') {
      while (++i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      }
    }
    if (i >= fmt.size()) format_does_not_match_its_arguments("a % without a verb at the end");
    if (fmt[i] == '%') continue;
    if (next == kinds.end()) format_does_not_match_its_arguments("more verbs than arguments");
    if (!verb_takes(fmt[i], *next)) format_does_not_match_its_arguments("a verb that does not take its argument");
    ++next;
  }
  if (next != kinds.end()) format_does_not_match_its_arguments("more arguments than verbs");
}
}  // namespace fmt_detail

// A format text checked against the kinds of its arguments when the program is compiled, as
// std::format_string is: a wrong verb, a missing or an extra argument does not compile, so no log
// line or error text can carry a %!d(...). A format known only at run time (a test of the
// formatter's own error marks) goes through runtime_format().
struct RuntimeFormat {
  std::string_view text;
};
inline RuntimeFormat runtime_format(std::string_view text) { return {text}; }

template <class... A>
struct BasicFormat {
  std::string_view text;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormat(const S& s) : text(s) {  // NOLINT(google-explicit-constructor): a literal is the format
    fmt_detail::check_format(text, {fmt_kind<A>()...});
  }
  BasicFormat(RuntimeFormat f) : text(f.text) {}  // NOLINT(google-explicit-constructor)
};
template <class... A>
using Format = BasicFormat<std::type_identity_t<A>...>;

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string sprintf(Format<A...> fmt, const A&... args) {
  return vformat(fmt.text, std::vector<FmtArg>{FmtArg(args)...});
}

// Like sprintf, and every %w argument becomes a cause of the new error, in order.
Error verrorf(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(Format<A...> fmt, const A&... args) {
  return verrorf(fmt.text, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace hv
