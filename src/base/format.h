// printf-style formatting with the verbs the agent's messages use:
//   %s text (an Error gives its text, a Duration its compact form)   %d integer
//   %q quoted text with Go-style escapes   %v default form (error text, shortest number, bool)
//   %w an Error's text; errorf() also keeps it as a cause   %.Nf fixed decimals   %x lower hex
//   %% a percent sign
#pragma once

#include <chrono>
#include <cstdint>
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

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  return vformat(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Like sprintf, and every %w argument becomes a cause of the new error, in order.
Error verrorf(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return verrorf(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace hv
