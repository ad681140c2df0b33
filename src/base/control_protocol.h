// The requests of hv-agentctl to an agent over its control socket: one line of words per
// connection, answered with one JSON object ({"error": "..."} for a refusal), after which the
// agent closes the connection. Shared by both sides so that they cannot drift apart.
//
//   status
//   units N            the last N units, 1 to 100
//   pause [now] [D]    D a positive duration of at most a year ("90m", "2h30m"); none: until resumed
//   resume
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hv::control {

// A request is at most this long, newline included, and must arrive whole within kRequestTime of
// the connection; the answer must be taken within kAnswerTime.
inline constexpr size_t kMaxRequestBytes = 4096;
inline constexpr std::chrono::seconds kRequestTime{2};
inline constexpr std::chrono::seconds kAnswerTime{2};
// The largest answer hv-agentctl reads.
inline constexpr size_t kMaxAnswerBytes = 256 * 1024;
inline constexpr int64_t kMaxUnits = 100;
inline constexpr std::chrono::hours kMaxPause{24 * 366};

enum class Verb { kStatus, kUnits, kPause, kResume };

struct Request {
  Verb verb = Verb::kStatus;
  int64_t units = 0;                  // kUnits
  bool now = false;                   // kPause: abandon a running unit at once
  std::chrono::nanoseconds pause{0};  // kPause: 0 for until resumed
};

// A pause's duration as hv-agentctl and the agent take it: "invalid duration %q" for text that is
// no duration or not above zero, "pause of %s is longer than a year (at most 8784h0m0s)" past the
// limit. A part of a second counts as a whole one.
Result<std::chrono::nanoseconds> parse_pause_duration(std::string_view text);

// One request line, with or without its newline. The error says what is wrong in words fit for
// the answer.
Result<Request> parse_request(std::string_view line);
// The line for a request, newline included.
std::string format_request(const Request& r);

}  // namespace hv::control
