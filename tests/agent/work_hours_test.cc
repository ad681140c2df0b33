// The working hours: the values HV_WORK_HOURS takes and the ones it refuses (saying where), and
// where an instant stands in Europe/Berlin's local time, across midnight and both daylight-saving
// changes, with the hold driven by the fake clock.
#include "agent/work_hours.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "support/scoped_env.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using hv::testing::ScopedEnv;
using testing::LogCapture;

// An instant given in UTC.
std::time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// The local time is Berlin's: CET (UTC+1) in winter; CEST (UTC+2) from 2026-03-29 01:00 UTC (02:00
// CET becomes 03:00 CEST) to 2026-10-25 01:00 UTC (03:00 CEST becomes 02:00 CET).
class WorkHoursTest : public ::testing::Test {
 protected:
  WorkHoursTest() { ::tzset(); }
  ~WorkHoursTest() override {
    tz_.reset();
    ::tzset();
  }
  std::unique_ptr<ScopedEnv> tz_ = std::make_unique<ScopedEnv>("TZ", "Europe/Berlin");
};

constexpr unsigned kEveryDay = 0x7f;
constexpr unsigned kMonToFri = 0x3e;
constexpr unsigned kWeekend = 0x41;

TEST(WorkHoursParse, WindowsDaysAndTimes) {
  struct Case {
    const char* value;
    std::vector<WorkWindow> want;
  } cases[] = {
      {"22:00-07:00", {{kEveryDay, 22 * 60, 7 * 60}}},
      {"Mon-Fri 18:00-08:00, Sat-Sun 00:00-24:00", {{kMonToFri, 18 * 60, 8 * 60}, {kWeekend, 0, 24 * 60}}},
      {"  fri-MON 9:00 - 17:30 ,sun 23:59-00:00", {{0x63, 9 * 60, 17 * 60 + 30}, {0x01, 23 * 60 + 59, 0}}},
      {"Wed 00:00-24:00", {{0x08, 0, 24 * 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<WorkHours> h = parse_work_hours(c.value);
    ASSERT_TRUE(h) << h.error().text();
    ASSERT_EQ(h->windows.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(h->windows[i].days, c.want[i].days) << i;
      EXPECT_EQ(h->windows[i].start, c.want[i].start) << i;
      EXPECT_EQ(h->windows[i].end, c.want[i].end) << i;
    }
  }
}

TEST(WorkHoursParse, MalformedValuesSayWhere) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"22:00", R"(at column 1 ("22:00"): want hours as HH:MM-HH:MM)"},
      {"Mon-Fri 18:00-8:00x", R"(at column 15 ("8:00x"): want a time as HH:MM)"},
      {"Mon-Fri 18:00-08:00, Sat 25:00-26:00", R"(at column 26 ("25:00"): hour out of range, want 00 to 23)"},
      {"Mon-Fry 18:00-08:00", R"(at column 5 ("Fry"): want a day as Mon, Tue, Wed, Thu, Fri, Sat or Sun)"},
      {"Weekdays 18:00-08:00", R"(at column 1 ("Weekdays"): want a day as Mon, Tue, Wed, Thu, Fri, Sat or Sun)"},
      {"Mon", R"(at column 1 ("Mon"): no hours after the days, want [DAYS] HH:MM-HH:MM)"},
      {"Mon-Fri 18:00-08:00,", R"(at column 21 (""): empty window, want [DAYS] HH:MM-HH:MM)"},
      {"22:00-07:00,,Sat 00:00-24:00", R"(at column 13 (""): empty window, want [DAYS] HH:MM-HH:MM)"},
      {"Sat 08:00-08:00", R"(at column 5 ("08:00-08:00"): the window is empty (00:00-24:00 is a whole day))"},
      {"00:00-00:00", R"(at column 1 ("00:00-00:00"): the window is empty (00:00-24:00 is a whole day))"},
      {"24:00-08:00", R"(at column 1 ("24:00"): hour out of range, want 00 to 23)"},
      {"22:00-24:30", R"(at column 7 ("24:30"): past the end of the day, want at most 24:00)"},
      {"22:60-07:00", R"(at column 4 ("60"): minute out of range, want 00 to 59)"},
      {"22:00-7", R"(at column 7 ("7"): want a time as HH:MM)"},
      {"-22:00-07:00", R"(at column 1 (""): want a time as HH:MM)"},
      {"Mon-Fri 18:00-08:00; Sat-Sun 00:00-24:00", R"(at column 15 ("08:00;"): want a time as HH:MM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<WorkHours> h = parse_work_hours(c.value);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), sprintf("invalid value %q: %s", std::string(c.value), std::string(c.error)));
  }
  // A list too long to mean anything is refused where it grows past 64 windows.
  std::string many;
  for (int i = 0; i < 65; ++i) many += "Mon 01:00-02:00,";
  many.pop_back();
  Result<WorkHours> h = parse_work_hours(many);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), sprintf("invalid value %q: at column 1025: more than 64 windows", many));
  // Through the setting, the way the agent's fatal line reads.
  MapEnvironment env(MapEnvironment::Vars{{"HV_WORK_HOURS", " Mon-Fri 18:00-8:00x "}});
  ScopedEnvironment scope(env);
  Result<std::optional<Hold>> hold = work_hours_hold();
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().text(),
            R"(HV_WORK_HOURS: invalid value "Mon-Fri 18:00-8:00x": at column 15 ("8:00x"): want a time as HH:MM)");
}

TEST_F(WorkHoursTest, WhereAnInstantStandsAcrossMidnightAndDaylightSaving) {
  const char* nights = "22:00-07:00";
  const char* evenings = "Mon-Fri 18:00-08:00, Sat-Sun 00:00-24:00";
  struct Case {
    const char* value;
    std::time_t at;
    const char* words;
  } cases[] = {
      // Winter: 22:00 CET is 21:00 UTC.
      {nights, utc(2026, 12, 21, 21, 30), "inside working hours until Tue 2026-12-22 07:00 CET"},
      {nights, utc(2026, 12, 22, 5, 59, 59), "inside working hours until Tue 2026-12-22 07:00 CET"},
      {nights, utc(2026, 12, 22, 6, 0), "outside working hours; work resumes at Tue 2026-12-22 22:00 CET"},
      {nights, utc(2026, 12, 22, 20, 59, 59), "outside working hours; work resumes at Tue 2026-12-22 22:00 CET"},
      // The night the clocks go forward is an hour shorter: 22:00 CET to 07:00 CEST.
      {nights, utc(2026, 3, 28, 21, 0), "inside working hours until Sun 2026-03-29 07:00 CEST"},
      {nights, utc(2026, 3, 29, 4, 59, 59), "inside working hours until Sun 2026-03-29 07:00 CEST"},
      {nights, utc(2026, 3, 29, 5, 0), "outside working hours; work resumes at Sun 2026-03-29 22:00 CEST"},
      // A start in the hour skipped: mktime puts it an hour later.
      {"02:30-04:00", utc(2026, 3, 29, 0, 45), "outside working hours; work resumes at Sun 2026-03-29 03:30 CEST"},
      {"02:30-04:00", utc(2026, 3, 29, 1, 30), "inside working hours until Sun 2026-03-29 04:00 CEST"},
      // The night they go back is an hour longer: 22:00 CEST to 07:00 CET.
      {nights, utc(2026, 10, 24, 19, 59, 59), "outside working hours; work resumes at Sat 2026-10-24 22:00 CEST"},
      {nights, utc(2026, 10, 24, 20, 0), "inside working hours until Sun 2026-10-25 07:00 CET"},
      {nights, utc(2026, 10, 25, 5, 59, 59), "inside working hours until Sun 2026-10-25 07:00 CET"},
      {nights, utc(2026, 10, 25, 6, 0), "outside working hours; work resumes at Sun 2026-10-25 22:00 CET"},
      // Windows that meet are one stretch: Friday evening to Sunday's midnight; Monday's morning is
      // not Sunday's, and a window crossing midnight belongs to the day it starts.
      {evenings, utc(2026, 12, 18, 17, 0), "inside working hours until Mon 2026-12-21 00:00 CET"},
      {evenings, utc(2026, 12, 20, 23, 0), "outside working hours; work resumes at Mon 2026-12-21 18:00 CET"},
      {evenings, utc(2026, 12, 23, 2, 0), "inside working hours until Wed 2026-12-23 08:00 CET"},
      {evenings, utc(2026, 12, 26, 7, 0), "inside working hours until Mon 2026-12-28 00:00 CET"},
      {"Fri 22:00-06:00", utc(2026, 12, 18, 4, 0), "outside working hours; work resumes at Fri 2026-12-18 22:00 CET"},
      {"Fri 22:00-06:00", utc(2026, 12, 19, 4, 0), "inside working hours until Sat 2026-12-19 06:00 CET"},
      // A window once a week: the next one is nearly a week away.
      {"Sat 10:00-12:00", utc(2026, 12, 19, 11, 0), "outside working hours; work resumes at Sat 2026-12-26 10:00 CET"},
      // No gap at all.
      {"00:00-24:00", utc(2026, 3, 29, 1, 0), "inside working hours"},
      {"Mon-Sun 00:00-24:00", utc(2026, 10, 25, 1, 30), "inside working hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " at " + std::to_string(c.at));
    Result<WorkHours> h = parse_work_hours(c.value);
    ASSERT_TRUE(h);
    HoursState s = work_hours_at(*h, c.at);
    EXPECT_EQ(hours_words(s), c.words);
  }
}

// The hold on the fake clock through a night of October's change: one line when the window
// opens, one when it closes ten hours later, and the words say when work may start again.
TEST_F(WorkHoursTest, TheHoldFollowsTheClock) {
  FakeClock clock(WallClock::from_time_t(utc(2026, 10, 24, 19, 59, 59)));
  ScopedTimeSource time(clock);
  MapEnvironment env(MapEnvironment::Vars{{"HV_WORK_HOURS", "22:00-07:00"}});
  ScopedEnvironment scope(env);
  Result<std::optional<Hold>> hold = work_hours_hold();
  ASSERT_TRUE(hold && *hold);
  EXPECT_EQ((*hold)->reason, HoldReason::kHours);
  EXPECT_FALSE((*hold)->presence);
  LogCapture log;
  Holds holds({**hold});
  EXPECT_EQ(holds.first_holding(true), "outside working hours; work resumes at Sat 2026-10-24 22:00 CEST");
  clock.advance(1s);
  EXPECT_EQ(holds.first_holding(true), std::nullopt);
  clock.advance(10h - 1s);
  EXPECT_EQ(holds.first_holding(true), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(holds.first_holding(true), "outside working hours; work resumes at Sun 2026-10-25 22:00 CET");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "standing down: outside working hours; work resumes at Sat 2026-10-24 22:00 CEST",
                             "no longer standing down: inside working hours until Sun 2026-10-25 07:00 CET",
                             "standing down: outside working hours; work resumes at Sun 2026-10-25 22:00 CET",
                         }));
}

TEST(WorkHoursHold, UnsetOrBlankIsNoHold) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
    MapEnvironment env(MapEnvironment::Vars{{"HV_WORK_HOURS", value}});
    ScopedEnvironment scope(env);
    Result<std::optional<Hold>> hold = work_hours_hold();
    ASSERT_TRUE(hold);
    EXPECT_FALSE(*hold);
  }
}

}  // namespace
}  // namespace hv::agent
