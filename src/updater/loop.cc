// The update task: make sure the agent can replace its executable at all, then run a cycle two
// minutes after start and every six hours after the end of the previous one.
#include "base/files.h"
#include "base/format.h"
#include "updater/internal.h"

namespace hv::updater {

namespace {

void tell(const Settings& s, Phase phase) {
  if (s.on_phase) s.on_phase(phase);
}

}  // namespace

void run(const Context& ctx, Settings s) {
  if (!s.busy) s.busy = [] { return false; };
  if (s.channel.empty()) s.channel = "stable";

  auto exe = resolve_exe(s);
  hv::Error err = exe ? writable_check(path_dir(*exe)) : exe.error();
  if (err) {
    say(s, sprintf("selfupdate: DISABLED — %v; this install can never auto-update (update it via its package "
                   "manager, or reinstall to an agent-writable path)",
                   err),
        Severity::kWarning);
    tell(s, Phase::kUnavailable);
    return;
  }

  tell(s, Phase::kWaiting);
  if (sleep_for(ctx, s.first_wait)) return;
  for (;;) {
    tell(s, Phase::kChecking);
    hv::Error cycle = check_once(ctx, s);
    if (cycle) say(s, sprintf("selfupdate: %v", cycle), Severity::kWarning);
    if (ctx.done()) return;
    if (s.on_cycle) s.on_cycle(cycle);
    tell(s, Phase::kWaiting);
    if (sleep_for(ctx, s.interval)) return;
  }
}

}  // namespace hv::updater
