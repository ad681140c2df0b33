// The agent's last 24 hours at a glance, for hv-agentctl status: one character per hour of the
// wall clock, the oldest first and the current hour last, showing what took most of that hour:
//   █ working on units   ▒ standing down   P paused by hand   ░ idle (asking for work)   ' ' no record
// Kept in memory: a restart starts a fresh chart.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hv::agent {

enum class DayActivity { kNone, kIdle, kStandingDown, kPaused, kWorking };

class DayChart {
 public:
  static constexpr int64_t kHours = 24;

  // From `now` (Unix seconds) on, the agent does `what`, until the next note.
  void note(int64_t now, DayActivity what);
  // The 24 characters up to and including the hour of `now`.
  std::string render(int64_t now) const;

 private:
  void add(int64_t from, int64_t to, DayActivity what);

  static constexpr size_t kActivities = 5;
  std::array<std::array<int64_t, kActivities>, kHours> seconds_{};  // by hour % 24, by activity
  std::array<int64_t, kHours> hour_of_{};                           // the hour each slot holds
  int64_t since_ = 0;
  DayActivity current_ = DayActivity::kNone;
};

}  // namespace hv::agent
