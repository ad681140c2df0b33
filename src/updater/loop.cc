// The update task: make sure the agent can replace its executable at all, then run a cycle two
// minutes after start and every six hours after the end of the previous one.
#include "base/files.h"
#include "base/format.h"
#include "updater/internal.h"

namespace hv::updater {

void run(const Context& ctx, Settings s) {
  if (!s.busy) s.busy = [] { return false; };
  if (s.channel.empty()) s.channel = "stable";

  auto exe = resolve_exe(s);
  hv::Error err = exe ? writable_check(path_dir(*exe)) : exe.error();
  if (err) {
    say(s, sprintf("selfupdate: DISABLED — %v; this install can never auto-update (update it via its package "
                   "manager, or reinstall to an agent-writable path)",
                   err));
    return;
  }

  if (sleep_for(ctx, s.first_wait)) return;
  for (;;) {
    if (hv::Error cycle = check_once(ctx, s)) say(s, sprintf("selfupdate: %v", cycle));
    if (sleep_for(ctx, s.interval)) return;
  }
}

}  // namespace hv::updater
