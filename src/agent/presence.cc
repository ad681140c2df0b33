#include "agent/presence.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "machine/probes.h"

namespace hv::agent {
namespace {

constexpr Clock::duration kWatchPeriod = std::chrono::seconds(1);

// The user-input half of a verdict. A machine without an idle source counts as unattended.
Verdict inputVerdict(double idleThreshold, const Probes& probes) {
  Result<double> idle = probes.idleSeconds();
  if (!idle) {
    if (is(idle.error(), machine::ErrNoIdleSource())) return {};
    return {false, sprintf("idle time unreadable: %v", idle.error())};
  }
  if (idleThreshold > *idle) return {false, sprintf("input %.0fs ago", *idle)};
  return {};
}

// The GPU half. A machine without a usable NVIDIA GPU counts as having an idle one.
Verdict gpuVerdict(const Probes& probes) {
  Result<bool> busy = probes.gpuBusy();
  if (!busy) {
    if (is(busy.error(), machine::ErrNoGPU())) return {};
    return {false, sprintf("gpu state unreadable: %v", busy.error())};
  }
  if (*busy) return {false, "gpu busy"};
  return {};
}

}  // namespace

const Probes& realProbes() {
  static const Probes probes{machine::IdleSeconds, machine::GPUBusy};
  return probes;
}

Verdict machineIsFree(double idleThreshold, const Probes& probes) {
  if (Verdict v = inputVerdict(idleThreshold, probes); !v.free) return v;
  return gpuVerdict(probes);
}

void watchPresence(const Context& ctx, const std::function<void(const std::string&)>& standDown,
                   double idleThreshold, const Probes& probes) {
  // Ticks fall on a one-second grid from the start; ticks missed during a slow verdict collapse
  // into one, which is taken at once.
  Clock::time_point tick = Clock::now() + kWatchPeriod;
  for (;;) {
    if (ctx.wait_for(std::max(Clock::duration::zero(), tick - Clock::now())) || ctx.done()) return;
    // Only user input: during a unit the GPU is busy with our own inference, not the owner's.
    Verdict v = inputVerdict(idleThreshold, probes);
    if (!v.free) {
      standDown(v.reason);
      return;
    }
    Clock::time_point now = Clock::now();
    tick += kWatchPeriod;
    if (tick <= now) tick += (now - tick) / kWatchPeriod * kWatchPeriod;
  }
}

}  // namespace hv::agent
