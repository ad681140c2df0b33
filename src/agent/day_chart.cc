/*
 * Adds up seconds per activity in a ring of 24 hour slots and draws each slot as the activity with
 * the most seconds. A note closes the span of the activity before it, so time is counted only once
 * the next note or a render arrives.
 */
#include "agent/day_chart.h"

#include <algorithm>

namespace hv::agent {
namespace {

constexpr int64_t kHour = 3600;

// Rounds down before 1970 too: -1 gives -3600 / 3600 = -1, where plain division would give hour 0.
int64_t hour_index(int64_t t) { return t >= 0 ? t / kHour : (t - kHour + 1) / kHour; }

const char* glyph(DayActivity a) {
  switch (a) {
    case DayActivity::kWorking: return "█";
    case DayActivity::kStandingDown: return "▒";
    case DayActivity::kPaused: return "P";
    case DayActivity::kIdle: return "░";
    case DayActivity::kNone: break;
  }
  return " ";
}

}  // namespace

void DayChart::add(int64_t from, int64_t to, DayActivity what) {
  if (what == DayActivity::kNone || to <= from) return;
  from = std::max(from, to - kHours * kHour);  // older time falls off the chart anyway
  while (from < to) {
    int64_t h = hour_index(from);
    int64_t end = std::min(to, (h + 1) * kHour);
    size_t slot = static_cast<size_t>(((h % kHours) + kHours) % kHours);
    // The slot still holds an older hour, such as the same one yesterday, whose seconds must not
    // mix with this one's.
    if (hour_of_[slot] != h) {
      seconds_[slot] = {};
      hour_of_[slot] = h;
    }
    seconds_[slot][static_cast<size_t>(what)] += end - from;
    from = end;
  }
}

void DayChart::note(int64_t now, DayActivity what) {
  // A wall clock set back counts nothing for the time in between.
  if (current_ != DayActivity::kNone && now > since_) add(since_, now, current_);
  since_ = now;
  current_ = what;
}

std::string DayChart::render(int64_t now) const {
  // Counts the running activity up to `now` on a copy, so that rendering leaves the chart
  // unchanged.
  DayChart c = *this;
  c.note(now, current_);
  std::string out;
  int64_t last = hour_index(now);
  for (int64_t h = last - kHours + 1; h <= last; ++h) {
    size_t slot = static_cast<size_t>(((h % kHours) + kHours) % kHours);
    DayActivity best = DayActivity::kNone;
    int64_t most = 0;
    if (c.hour_of_[slot] == h) {
      for (size_t a = 1; a < kActivities; ++a) {
        if (c.seconds_[slot][a] > most) {
          most = c.seconds_[slot][a];
          best = static_cast<DayActivity>(a);
        }
      }
    }
    out += glyph(best);
  }
  return out;
}

}  // namespace hv::agent
