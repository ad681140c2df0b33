// The work loop: wait until the backend's program is there and the machine is free, poll, run
// each leased unit with the busy flag set, and pace with the program, stand-down, poll-interval
// and back-off sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "agent/metrics_board.h"
#include "agent/unit.h"
#include "base/format.h"
#include "base/service_notify.h"

namespace hv::agent {

// Set while a unit runs; the self-update reads it.
std::atomic<bool>& busy_flag();

// The loop's fixed sleeps and the sleep itself. The defaults are the agent's; tests shorten them
// or watch the sleeps through `sleep`.
struct LoopPacing {
  Duration stand_down = std::chrono::seconds(5);
  Duration backoff_start = std::chrono::seconds(3);
  Duration backoff_max = std::chrono::seconds(60);
  // How often a missing backend program is looked for again.
  Duration program_recheck = std::chrono::minutes(1);
  // The agent's own sleep keeps the service manager's watchdog fed (base/service_notify.h).
  std::function<Error(const Context&, Duration)> sleep = [](const Context& ctx, Duration d) {
    return service_notifier().sleep(ctx, d);
  };
};

// Runs until the stop context ends (its error), or with once set until a unit is completed (no
// error). Its states, polls and units go to `metrics` when given.
Error work_loop(const Context& stop, const UnitEnv& env, const LoopPacing& pacing = {},
                MetricsBoard* metrics = nullptr);

}  // namespace hv::agent
