// The hours the owner lets the machine work (HV_WORK_HOURS): one or more weekly windows of the
// machine's local time, "22:00-07:00" or "Mon-Fri 18:00-08:00, Sat-Sun 00:00-24:00". A window that
// crosses midnight belongs to the day it starts; the time zone's rules, daylight saving included,
// are the C library's (TZ, else /etc/localtime).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/holds.h"
#include "base/error.h"

namespace hv::agent {

struct WorkWindow {
  unsigned days = 0x7f;  // bit d for weekday d, 0 = Sunday (as tm_wday)
  int start = 0;         // minutes after midnight, 0..1439
  int end = 0;           // minutes after midnight, 0..1440; before start: on the next day
};

struct WorkHours {
  std::vector<WorkWindow> windows;
};

// Parses a value of HV_WORK_HOURS: windows separated by commas, each an optional day or range of
// days (Mon..Sun, a range may wrap: Fri-Mon) and HH:MM-HH:MM (24:00 as an end). The error says
// where: "at column 9 (\"25:00\"): hour out of range, want 00 to 23".
Result<WorkHours> parse_work_hours(std::string_view value);

// Where `now` stands in the working hours: inside a window, and until when (nullopt: the windows
// leave no gap), or outside, and when the next one opens (nullopt: none within a week).
struct HoursState {
  bool inside = false;
  std::optional<std::time_t> change;
};
HoursState work_hours_at(const WorkHours& hours, std::time_t now);

// In words, for the hold's log lines: "outside working hours; work resumes at Mon 2026-12-21 18:00
// CET", "inside working hours until Tue 2026-12-22 08:00 CET".
std::string hours_words(const HoursState& state);

// The hold of HV_WORK_HOURS: none when it is unset or blank; an error for a malformed value.
Result<std::optional<Hold>> work_hours_hold();

}  // namespace hv::agent
