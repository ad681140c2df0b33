/*
 * Turns one line of text into a Request and back. parse_request checks length and characters
 * first, then splits on spaces and lets the first word decide which arguments may follow; a word
 * left over is an error. format_request writes the line form of a Request.
 */
#include "base/control_protocol.h"

#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"

namespace hv::control {
namespace {

// The words are views into line, valid only as long as its buffer; a run of spaces separates like
// a single one.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Zero and negative durations are refused like unreadable ones. Rounding comes last and goes up,
// so 200 ms becomes 1 s and never an empty pause.
Result<std::chrono::nanoseconds> parse_pause_duration(std::string_view text) {
  std::optional<std::chrono::nanoseconds> d = parse_duration(text);
  if (!d || d->count() <= 0) return fail(errorf("invalid duration %q", text));
  if (*d > kMaxPause) {
    return fail(errorf("pause of %s is longer than a year (at most %s)", format_duration(*d), format_duration(kMaxPause)));
  }
  // A pause is kept to the second; a part of one counts as a whole, so that none is shorter than asked.
  return std::chrono::ceil<std::chrono::seconds>(*d);
}

Result<Request> parse_request(std::string_view line) {
  if (line.size() > kMaxRequestBytes) return fail(Error::make("request too long"));
  // Takes off one newline at most; a second one, or a carriage return, fails the check below.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return fail(Error::make("request is not one line of printable ASCII"));
    }
  }
  std::vector<std::string_view> w = words_of(line);
  if (w.empty()) return fail(Error::make("empty request"));
  Request r;
  std::string_view verb = w[0];
  if (verb == "status" || verb == "resume") {
    if (w.size() != 1) return fail(errorf("%s takes no arguments", verb));
    r.verb = verb == "status" ? Verb::kStatus : Verb::kResume;
    return r;
  }
  if (verb == "units") {
    r.verb = Verb::kUnits;
    if (w.size() != 2) return fail(Error::make("units takes one count"));
    std::optional<int64_t> n = parse_int64(w[1]);
    if (!n || *n < 1 || *n > kMaxUnits) return fail(errorf("invalid unit count %q: want 1 to %d", w[1], kMaxUnits));
    r.units = *n;
    return r;
  }
  if (verb == "pause") {
    r.verb = Verb::kPause;
    // i is the next unread word. "pause now 10s" moves it from 1 to 3, the word count; "pause 10s
    // now" stops at 2 and fails. A bare "pause" passes with r.pause untouched.
    size_t i = 1;
    if (i < w.size() && w[i] == "now") {
      r.now = true;
      ++i;
    }
    if (i < w.size()) {
      Result<std::chrono::nanoseconds> d = parse_pause_duration(w[i]);
      if (!d) return fail(d.error());
      r.pause = *d;
      ++i;
    }
    if (i != w.size()) return fail(Error::make("pause takes [now] and one duration"));
    return r;
  }
  return fail(errorf("unknown request %q", verb));
}

std::string format_request(const Request& r) {
  switch (r.verb) {
    case Verb::kStatus: return "status\n";
    case Verb::kResume: return "resume\n";
    case Verb::kUnits: return sprintf("units %d\n", r.units);
    case Verb::kPause: {
      std::string line = "pause";
      if (r.now) line += " now";
      // A pause of zero is left out of the line; 1.2 s is written as " 2s".
      if (r.pause.count() > 0) line += sprintf(" %ds", std::chrono::ceil<std::chrono::seconds>(r.pause).count());
      return line + "\n";
    }
  }
  return "status\n";
}

}  // namespace hv::control
