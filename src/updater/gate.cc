// The one gate between an update and the process's end: a swap and restart happen only while the
// agent is not stopping, and a stop waits for a swap that has begun. Beside it, the hold between
// an update and the work loop: from the update's idle check to its restart no work begins.
#include <condition_variable>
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

struct WorkHold {
  std::mutex mu;
  std::condition_variable cv;
  bool working = false;  // between begin_work and end_work
  bool held = false;     // between a successful hold_work and release_work
};

WorkHold& work_hold() {
  static WorkHold h;
  return h;
}

hv::Error stopped_error(const Context& ctx) {
  hv::Error cause = ctx.err();
  return cause ? cause : err_canceled();
}

}  // namespace

hv::Error begin_work(const Context& ctx) {
  WorkHold& h = work_hold();
  uint64_t id = ctx.on_done([&h] {
    std::lock_guard lock(h.mu);  // so that the wake cannot fall between the test and the wait below
    h.cv.notify_all();
  });
  hv::Error err;
  {
    std::unique_lock lock(h.mu);
    h.cv.wait(lock, [&] { return !h.held || ctx.done(); });
    if (ctx.done()) {
      err = stopped_error(ctx);
    } else {
      h.working = true;
    }
  }
  if (id != 0) ctx.remove_on_done(id);
  return err;
}

void end_work() {
  WorkHold& h = work_hold();
  std::lock_guard lock(h.mu);
  h.working = false;
}

bool hold_work() {
  WorkHold& h = work_hold();
  std::lock_guard lock(h.mu);
  if (h.working) return false;
  h.held = true;
  return true;
}

void release_work() {
  WorkHold& h = work_hold();
  {
    std::lock_guard lock(h.mu);
    h.held = false;
  }
  h.cv.notify_all();
}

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
