#include "agent/work_hours.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/clock.h"
#include "base/environment.h"
#include "base/format.h"
#include "base/unicode.h"

namespace hv::agent {
namespace {

// A week has room for a few dozen windows that mean something; each costs every look a few mktime
// calls, so a longer list is refused rather than slowing the checks.
constexpr size_t kMaxWindows = 64;

// How far ahead a change is told: the windows repeat every week.
constexpr std::time_t kWeekSeconds = 7 * 24 * 3600;

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// What is wrong with a value and where: a byte offset into it and the part found there.
struct Bad {
  size_t at = 0;
  std::string_view part;
  std::string why;
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The text between `from` and `to` of `s` with blanks cut at both ends, and the offset of its start.
std::pair<size_t, std::string_view> trimmed(std::string_view s, size_t from, size_t to) {
  while (from < to && is_space(s[from])) ++from;
  while (to > from && is_space(s[to - 1])) --to;
  return {from, s.substr(from, to - from)};
}

std::optional<int> day_number(std::string_view word) {
  if (word.size() != 3) return std::nullopt;
  for (size_t d = 0; d < kDayNames.size(); ++d) {
    bool same = true;
    for (size_t i = 0; i < 3; ++i) {
      same = same && std::tolower(static_cast<unsigned char>(word[i])) ==
                         std::tolower(static_cast<unsigned char>(kDayNames[d][i]));
    }
    if (same) return static_cast<int>(d);
  }
  return std::nullopt;
}

// "Mon" or "Mon-Fri" (a range may wrap the week: "Fri-Mon") at offset `at` of the value.
std::expected<unsigned, Bad> parse_days(std::string_view days, size_t at) {
  size_t dash = days.find('-');
  std::string_view first = days.substr(0, dash);
  std::optional<int> from = day_number(first);
  if (!from) return std::unexpected(Bad{at, first, "want a day as Mon, Tue, Wed, Thu, Fri, Sat or Sun"});
  int to = *from;
  if (dash != std::string_view::npos) {
    std::string_view last = days.substr(dash + 1);
    std::optional<int> d = day_number(last);
    if (!d) return std::unexpected(Bad{at + dash + 1, last, "want a day as Mon, Tue, Wed, Thu, Fri, Sat or Sun"});
    to = *d;
  }
  unsigned mask = 0;
  for (int d = *from;; d = (d + 1) % 7) {
    mask |= 1u << d;
    if (d == to) break;
  }
  return mask;
}

// "HH:MM" (or "H:MM") as minutes after midnight; 24:00 only as an end.
std::expected<int, Bad> parse_time(std::string_view t, size_t at, bool end) {
  size_t colon = t.find(':');
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3 ||
      !digits(t.substr(0, colon)) || !digits(t.substr(colon + 1))) {
    return std::unexpected(Bad{at, t.substr(0, t.find_first_of(" \t")), "want a time as HH:MM"});
  }
  int hour = std::stoi(std::string(t.substr(0, colon)));
  int minute = std::stoi(std::string(t.substr(colon + 1)));
  if (hour == 24 && end) {
    if (minute != 0) return std::unexpected(Bad{at, t, "past the end of the day, want at most 24:00"});
    return 24 * 60;
  }
  if (hour > 23) return std::unexpected(Bad{at, t, end ? "hour out of range, want 00 to 24" : "hour out of range, want 00 to 23"});
  if (minute > 59) return std::unexpected(Bad{at + colon + 1, t.substr(colon + 1), "minute out of range, want 00 to 59"});
  return hour * 60 + minute;
}

// One window, `w` at offset `at` of the value, blanks cut.
std::expected<WorkWindow, Bad> parse_window(std::string_view value, size_t from, size_t to) {
  auto [at, w] = trimmed(value, from, to);
  if (w.empty()) return std::unexpected(Bad{from, w, "empty window, want [DAYS] HH:MM-HH:MM"});
  WorkWindow window;
  size_t times_from = at;
  if (std::isalpha(static_cast<unsigned char>(w[0]))) {
    size_t blank = w.find_first_of(" \t");
    std::string_view days = w.substr(0, blank);
    std::expected<unsigned, Bad> mask = parse_days(days, at);
    if (!mask) return std::unexpected(mask.error());
    window.days = *mask;
    if (blank == std::string_view::npos) {
      return std::unexpected(Bad{at, w, "no hours after the days, want [DAYS] HH:MM-HH:MM"});
    }
    times_from = at + blank;
  }
  auto [times_at, times] = trimmed(value, times_from, at + w.size());
  size_t dash = times.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(Bad{times_at, times, "want hours as HH:MM-HH:MM"});
  }
  auto [start_at, start_text] = trimmed(value, times_at, times_at + dash);
  auto [end_at, end_text] = trimmed(value, times_at + dash + 1, times_at + times.size());
  std::expected<int, Bad> start = parse_time(start_text, start_at, false);
  if (!start) return std::unexpected(start.error());
  std::expected<int, Bad> end = parse_time(end_text, end_at, true);
  if (!end) return std::unexpected(end.error());
  if (*start == *end) {
    return std::unexpected(Bad{times_at, times, "the window is empty (00:00-24:00 is a whole day)"});
  }
  window.start = *start;
  window.end = *end;
  return window;
}

// The instant of `minutes` after the midnight that starts day `mday` of the month `tm` is in (days
// out of range roll over into the next or last month, as mktime does), by the local rules.
std::time_t local_instant(const std::tm& day, int mday, int minutes) {
  std::tm t{};
  t.tm_year = day.tm_year;
  t.tm_mon = day.tm_mon;
  t.tm_mday = mday;
  t.tm_hour = minutes / 60;
  t.tm_min = minutes % 60;
  t.tm_isdst = -1;  // whichever offset the zone's rules give that wall time
  return std::mktime(&t);
}

std::string local_text(std::time_t t) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return sprintf("%d", static_cast<int64_t>(t));
  std::array<char, 64> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), "%a %Y-%m-%d %H:%M %Z", &tm);
  return std::string(buf.data(), n);
}

}  // namespace

Result<WorkHours> parse_work_hours(std::string_view value) {
  WorkHours hours;
  size_t from = 0;
  for (;;) {
    size_t comma = value.find(',', from);
    size_t to = comma == std::string_view::npos ? value.size() : comma;
    std::expected<WorkWindow, Bad> w = parse_window(value, from, to);
    if (!w) {
      const Bad& bad = w.error();
      return fail(errorf("invalid value %q: at column %d (%q): %s", value, static_cast<int>(bad.at + 1), bad.part,
                         bad.why));
    }
    if (hours.windows.size() == kMaxWindows) {
      return fail(errorf("invalid value %q: at column %d: more than %d windows", value, static_cast<int>(from + 1),
                         static_cast<int>(kMaxWindows)));
    }
    hours.windows.push_back(*w);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return hours;
}

HoursState work_hours_at(const WorkHours& hours, std::time_t now) {
  std::tm today{};
  if (!localtime_r(&now, &today)) return {};
  // Every window's stretch of time from the day before yesterday to eight days ahead, as instants
  // (a wall time skipped by a daylight-saving change lands where mktime puts it), joined where they
  // touch or overlap: whatever holds now and the next change are among them.
  std::vector<std::pair<std::time_t, std::time_t>> spans;
  for (int k = -2; k <= 8; ++k) {
    std::tm noon{};
    noon.tm_year = today.tm_year;
    noon.tm_mon = today.tm_mon;
    noon.tm_mday = today.tm_mday + k;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    if (std::mktime(&noon) == -1) continue;
    for (const WorkWindow& w : hours.windows) {
      if ((w.days & (1u << noon.tm_wday)) == 0) continue;
      std::time_t start = local_instant(today, today.tm_mday + k, w.start);
      std::time_t end = local_instant(today, today.tm_mday + k + (w.end <= w.start ? 1 : 0), w.end);
      if (start != -1 && end != -1 && end > start) spans.emplace_back(start, end);
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::time_t, std::time_t>> joined;
  for (const auto& s : spans) {
    if (!joined.empty() && s.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, s.second);
    } else {
      joined.push_back(s);
    }
  }
  for (const auto& [start, end] : joined) {
    if (now < start) return {false, start - now <= kWeekSeconds ? std::optional<std::time_t>(start) : std::nullopt};
    if (now < end) return {true, end - now <= kWeekSeconds ? std::optional<std::time_t>(end) : std::nullopt};
  }
  return {};
}

std::string hours_words(const HoursState& state) {
  if (state.inside) {
    return state.change ? "inside working hours until " + local_text(*state.change) : "inside working hours";
  }
  return state.change ? "outside working hours; work resumes at " + local_text(*state.change)
                      : "outside working hours";
}

Result<std::optional<Hold>> work_hours_hold() {
  std::string value(trim_space(get_env("HV_WORK_HOURS")));
  if (value.empty()) return std::optional<Hold>();
  Result<WorkHours> hours = parse_work_hours(value);
  if (!hours) return fail(errorf("HV_WORK_HOURS: %w", hours.error()));
  return std::optional<Hold>(Hold{HoldReason::kHours, false, [hours = std::move(*hours)] {
                                    HoursState state = work_hours_at(hours, wall_seconds());
                                    return HoldLook{!state.inside, hours_words(state)};
                                  }});
}

}  // namespace hv::agent
