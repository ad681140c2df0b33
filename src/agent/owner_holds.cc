#include "agent/owner_holds.h"

namespace hv::agent {

Result<std::vector<Hold>> owner_holds(const Options& opts) {
  (void)opts;
  std::vector<Hold> holds;
  return holds;
}

}  // namespace hv::agent
