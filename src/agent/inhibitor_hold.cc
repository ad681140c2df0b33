/*
 * Builds a hold whose look queries the shared inhibitor source anew on each call, reporting the
 * first inhibitor's words or that none is left.
 */
#include "agent/inhibitor_hold.h"

namespace hv::agent {

Hold inhibitor_hold(std::shared_ptr<machine::IdleInhibitors> inhibitors) {
  Hold h;
  h.reason = HoldReason::kInhibitor;
  h.presence = true;
  h.look = [inhibitors = std::move(inhibitors)] {
    if (std::optional<machine::IdleInhibitor> first = inhibitors->first()) {
      return HoldLook{true, machine::inhibitor_words(*first)};
    }
    return HoldLook{false, "idle no longer inhibited"};
  };
  return h;
}

}  // namespace hv::agent
