// The presence gate: whether the machine's owner is using it, from the idle time and the GPU.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/holds.h"
#include "base/context.h"
#include "base/error.h"

namespace hv::agent {

struct Verdict {
  bool free = true;
  std::string reason;  // empty when free
  bool gpu = false;    // not free because of the GPU alone (busy or unreadable), not user input
};

// The probes a verdict asks; tests replace them.
struct Probes {
  std::function<hv::Result<double>()> idle_seconds;
  std::function<hv::Result<bool>()> gpu_busy;
  // The owner's other reasons and limits (agent/holds.h); none when null.
  std::shared_ptr<Holds> holds = nullptr;
  // Waits until the idle source tells of input (true), or the deadline passes or the context
  // ends (false); null where the idle time can only be asked, and the watcher then just sleeps.
  std::function<bool(const Context&, Clock::time_point)> wait_for_input = nullptr;
};
// xprintidle on DISPLAY and nvidia-smi, each asked afresh every time.
const Probes& real_probes();
// The probes of the desktop session the agent runs in: the idle time from the session's best
// source that answers (see agent/idle_monitor.h and machine/idle_source.h), chosen at the first
// verdict, which logs the choice, and shared by every copy, so that the gate before a poll and the
// watcher during a unit ask the same source. The GPU as in real_probes.
Probes session_probes(double idle_threshold);

// The verdict before a poll: user input first, then the GPU.
Verdict machine_is_free(double idle_threshold, const Probes& probes = real_probes());

// Asks a verdict every second until ctx ends or the machine is in use, then calls stand_down once
// with the reason. While a unit runs the GPU carries the agent's own load, so the watcher judges
// user input (unless `headless`) and the holds only. Between the seconds it waits on the idle
// source, where that tells of input as it happens, and judges the input the moment it is told;
// the holds keep to the seconds.
void watch_presence(const Context& ctx, const std::function<void(const std::string&)>& stand_down,
                   double idle_threshold, const Probes& probes = real_probes(), bool headless = false);

// The holds of `probes` that stand the agent down now (the presence ones unless `headless`): the
// words of the first, or nullopt. Logs their changes.
std::optional<std::string> first_hold(const Probes& probes, bool headless);

}  // namespace hv::agent
