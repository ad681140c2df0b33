#include "agent/presence.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "agent/idle_monitor.h"
#include "base/format.h"
#include "machine/idle_source.h"
#include "machine/probes.h"

namespace hv::agent {
namespace {

constexpr Clock::duration kWatchPeriod = std::chrono::seconds(1);

// The user-input half of a verdict. A machine without an idle source counts as unattended.
Verdict input_verdict(double idle_threshold, const Probes& probes) {
  Result<double> idle = probes.idle_seconds();
  if (!idle) {
    if (is(idle.error(), machine::err_no_idle_source())) return {};
    return {false, sprintf("idle time unreadable: %v", idle.error())};
  }
  if (idle_threshold > *idle) return {false, sprintf("input %.0fs ago", *idle)};
  return {};
}

// The GPU half. A machine without a usable NVIDIA GPU counts as having an idle one.
Verdict gpu_verdict(const Probes& probes) {
  Result<bool> busy = probes.gpu_busy();
  if (!busy) {
    if (is(busy.error(), machine::err_no_gpu())) return {};
    return {false, sprintf("gpu state unreadable: %v", busy.error()), true};
  }
  if (*busy) return {false, "gpu busy", true};
  return {};
}

}  // namespace

const Probes& real_probes() {
  static const Probes kProbes{machine::idle_seconds, machine::gpu_busy};
  return kProbes;
}

Probes session_probes(double idle_threshold) {
  // Nothing connects before the first verdict: a --headless agent never asks.
  machine::IdleTuning tuning;
  tuning.threshold_seconds = idle_threshold;
  auto monitor = std::make_shared<IdleMonitor>(machine::session_idle_sources(machine::session_from_env(), tuning),
                                               machine::why_no_idle_source());
  return Probes{[monitor] { return monitor->idle_seconds(); }, machine::gpu_busy, nullptr,
                [monitor](const Context& ctx, Clock::time_point deadline) {
                  return monitor->wait_for_input(ctx, deadline);
                }};
}

Verdict machine_is_free(double idle_threshold, const Probes& probes) {
  if (Verdict v = input_verdict(idle_threshold, probes); !v.free) return v;
  return gpu_verdict(probes);
}

std::optional<std::string> first_hold(const Probes& probes, bool headless) {
  if (!probes.holds) return std::nullopt;
  return probes.holds->first_holding(headless);
}

void watch_presence(const Context& ctx, const std::function<void(const std::string&)>& stand_down,
                   double idle_threshold, const Probes& probes, bool headless) {
  // Ticks fall on a one-second grid from the start; ticks missed during a slow verdict collapse
  // into one, which is taken at once.
  Clock::time_point tick = deadline_after(kWatchPeriod);
  const bool told = !headless && probes.wait_for_input;
  for (;;) {
    bool input = false;
    if (told) {
      input = probes.wait_for_input(ctx, tick);
    } else {
      ctx.wait_for(std::max(Clock::duration::zero(), tick - Clock::now()));
    }
    if (ctx.done()) return;
    // Only user input: during a unit the GPU is busy with our own inference, not the owner's.
    if (!headless) {
      Verdict v = input_verdict(idle_threshold, probes);
      if (!v.free) {
        stand_down(v.reason);
        return;
      }
    }
    // Told of input that the idle time does not bear out (a signal from before the unit): the
    // holds wait for their second.
    if (input && Clock::now() < tick) continue;
    if (std::optional<std::string> held = first_hold(probes, headless)) {
      stand_down(*held);
      return;
    }
    Clock::time_point now = Clock::now();
    tick += kWatchPeriod;
    if (tick <= now) tick += (now - tick) / kWatchPeriod * kWatchPeriod;
  }
}

}  // namespace hv::agent
