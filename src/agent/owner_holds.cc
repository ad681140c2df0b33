#include "agent/owner_holds.h"

#include "agent/battery_hold.h"
#include "agent/work_hours.h"

namespace hv::agent {

Result<std::vector<Hold>> owner_holds(const Options& opts) {
  (void)opts;
  std::vector<Hold> holds;

  // The battery and the working hours (agent/battery_hold.cc, agent/work_hours.cc).
  for (Result<std::optional<Hold>> (*make)() : {battery_hold, work_hours_hold}) {
    Result<std::optional<Hold>> hold = make();
    if (!hold) return fail(hold.error());
    if (*hold) holds.push_back(std::move(**hold));
  }

  return holds;
}

}  // namespace hv::agent
