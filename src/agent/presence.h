// The presence gate: whether the machine's owner is using it, from the idle time and the GPU.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace hv::agent {

struct Verdict {
  bool free = true;
  std::string reason;  // empty when free
};

// The probes a verdict asks; tests replace them.
struct Probes {
  std::function<hv::Result<double>()> idleSeconds;
  std::function<hv::Result<bool>()> gpuBusy;
};
const Probes& realProbes();

// The verdict before a poll: user input first, then the GPU.
Verdict machineIsFree(double idleThreshold, const Probes& probes = realProbes());

// Asks a verdict every second until ctx ends or the machine is in use, then calls standDown once
// with the reason. While a unit runs the GPU carries the agent's own load, so the watcher judges
// user input only.
void watchPresence(const Context& ctx, const std::function<void(const std::string&)>& standDown,
                   double idleThreshold, const Probes& probes = realProbes());

}  // namespace hv::agent
