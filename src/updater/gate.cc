// The one gate between an update and the process's end: a swap and restart happen only while the
// agent is not stopping, and a stop waits for a swap that has begun.
#include <mutex>

#include "updater/internal.h"

namespace hv::updater {
namespace {

struct Gate {
  std::mutex mu;
  bool closed = false;
};

Gate& gate() {
  static Gate g;
  return g;
}

hv::Error stopped_error(const Context& ctx) {
  hv::Error cause = ctx.err();
  return cause ? cause : err_canceled();
}

}  // namespace

void close_restarts() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  g.closed = true;
}

hv::Error swap_and_restart(const Context& ctx, const std::function<hv::Error()>& swap,
                           const std::function<void()>& restart) {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  if (g.closed || ctx.done()) return stopped_error(ctx);
  if (hv::Error err = swap()) return err;
  // Swapped, but a stop came meanwhile: the new program starts with the next start, and this
  // process ends as the stop says.
  if (ctx.done()) return stopped_error(ctx);
  restart();  // does not return; the gate stays held, so a stop waits for the process to end
  return {};
}

}  // namespace hv::updater
