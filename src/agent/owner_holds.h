// The owner's reasons and limits this agent watches besides input and a busy GPU (agent/holds.h),
// from its settings and the machine. Read at start, before anything is enrolled or fetched, so that
// a malformed setting ends the agent at once with a line that says where.
#pragma once

#include <vector>

#include "agent/holds.h"
#include "agent/options.h"
#include "base/error.h"

namespace hv::agent {

Result<std::vector<Hold>> owner_holds(const Options& opts);

}  // namespace hv::agent
