// The working hours as HV_WORK_HOURS gives them: what parses is a list of windows within the day,
// and every instant is either inside one or outside with the next opening after it; what does not
// parse says where.
#include <ctime>
#include <string>

#include "agent/work_hours.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::Result<hv::agent::WorkHours> h = hv::agent::parse_work_hours(hv::fuzz::bytes(data, size));
  if (!h) {
    FUZZ_CHECK(h.error().text().find(": at column ") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(!h->windows.empty());
  for (const hv::agent::WorkWindow& w : h->windows) {
    FUZZ_CHECK(w.days != 0 && w.days <= 0x7f);
    FUZZ_CHECK(w.start >= 0 && w.start < 24 * 60);
    FUZZ_CHECK(w.end >= 0 && w.end <= 24 * 60 && w.end != w.start);
  }
  // A Monday and a Sunday, in whatever zone the process has.
  for (std::time_t now : {std::time_t{1797613200}, std::time_t{1774745400}}) {
    hv::agent::HoursState s = hv::agent::work_hours_at(*h, now);
    if (s.change) FUZZ_CHECK(*s.change > now && *s.change - now <= 7 * 24 * 3600);
    FUZZ_CHECK(!hv::agent::hours_words(s).empty());
  }
  return 0;
}
