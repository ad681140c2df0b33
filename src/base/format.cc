/*
 * Expands printf-style text into a string or an Error. Both public functions run the same scanner,
 * format_into, which walks the text once and takes arguments strictly left to right. A mismatch
 * does not stop it: a "%!" mark goes into the output where the problem was met, and scanning goes
 * on if text remains.
 */
#include "base/format.h"

#include <cstdio>

#include "base/duration.h"
#include "base/numbers.h"
#include "base/quote.h"
#include "base/text.h"

namespace hv {
namespace {

std::string default_text(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::kText:
      return std::string(a.text);
    case FmtArg::kInt:
      return std::to_string(a.i);
    case FmtArg::kUint:
      return std::to_string(a.u);
    case FmtArg::kFloat:
      return format_float_v(a.f);
    case FmtArg::kBool:
      return a.b ? "true" : "false";
    case FmtArg::kError:
      // Both a null pointer and an Error that tests false print as "<nil>", so the text is read
      // only from a set error.
      return a.err && *a.err ? a.err->text() : "<nil>";
    case FmtArg::kDuration:
      return format_duration(Duration(a.i));
  }
  return {};
}

std::string bad_verb(char verb, const FmtArg& a) { return std::string("%!") + verb + "(" + default_text(a) + ")"; }

// Formats into `out`; when `causes` is given, %w arguments are collected there.
void format_into(std::string& out, std::string_view fmt, const std::vector<FmtArg>& args,
                 std::vector<Error>* causes) {
  // Index of the next unused argument. Only a verb that finds an argument advances it; "%%" does
  // not.
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // -1 means no precision was written, which %f turns into 6 digits. "%.2f" gives 2, and "%.f"
    // gives 0. Other verbs accept a precision and ignore it.
    int precision = -1;
    if (fmt[i] == '.') {
      precision = 0;
      while (++i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision = precision * 10 + (fmt[i] - '0');
      if (i >= fmt.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    char verb = fmt[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v':
        out += default_text(a);
        break;
      case 'w':
        if (a.kind == FmtArg::kError) {
          out += default_text(a);
          // Stores a copy of the Error, since the argument only points at the caller's. An unset
          // error still prints "<nil>" but adds no cause.
          if (causes && a.err && *a.err) causes->push_back(*a.err);
        } else {
          out += bad_verb('w', a);
        }
        break;
      case 'q':
        if (a.kind == FmtArg::kText || a.kind == FmtArg::kError) {
          out += quote(default_text(a));
        } else {
          out += bad_verb('q', a);
        }
        break;
      case 'd':
        if (a.kind == FmtArg::kInt || a.kind == FmtArg::kUint) {
          out += default_text(a);
        } else if (a.kind == FmtArg::kDuration) {
          // The raw nanosecond count, unlike %s and %v: 1 ms prints as 1000000.
          out += std::to_string(a.i);
        } else {
          out += bad_verb('d', a);
        }
        break;
      case 'f':
        if (a.kind == FmtArg::kFloat) {
          out += format_fixed(a.f, precision < 0 ? 6 : precision);
        } else if (a.kind == FmtArg::kInt) {
          out += format_fixed(static_cast<double>(a.i), precision < 0 ? 6 : precision);
        } else {
          out += bad_verb('f', a);
        }
        break;
      case 'x':
        if (a.kind == FmtArg::kText) {
          out += hex_lower(a.text);
        } else if (a.kind == FmtArg::kInt || a.kind == FmtArg::kUint) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx",
                        static_cast<unsigned long long>(a.kind == FmtArg::kInt ? static_cast<uint64_t>(a.i) : a.u));
          out += buf;
        } else {
          out += bad_verb('x', a);
        }
        break;
      default:
        // Flags and widths land here too: "%5d" with 7 gives "%!5(7)d", the "d" being copied as
        // plain text.
        out += bad_verb(verb, a);
    }
  }
  // Leftover arguments are listed at the end: "%d" with 1, 2, 3 gives "1%!(EXTRA 2, 3)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += default_text(args[k]);
    }
    out += ")";
  }
}

}  // namespace

namespace fmt_detail {
// Must stay non-constexpr, because check_format relies on a call to it failing constant
// evaluation.
void format_does_not_match_its_arguments(const char* why) { (void)why; }
}  // namespace fmt_detail

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  // With no cause list, %w only prints the error's text.
  format_into(out, fmt, args, nullptr);
  return out;
}

Error verrorf(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string text;
  std::vector<Error> causes;
  format_into(text, fmt, args, &causes);
  return Error::make(std::move(text), std::move(causes));
}

}  // namespace hv
