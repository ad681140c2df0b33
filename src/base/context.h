// The stop context: a cancellable value, possibly with a deadline, derived in a tree. Ending a
// context ends every context derived from it. It can be waited for from any thread, and callbacks
// registered with on_done() run the moment it ends, so that blocking work (an HTTP transfer, a
// child process) can be interrupted at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace hv {

// "context canceled" and "context deadline exceeded": the two ways a context ends.
const Error& err_canceled();
const Error& err_deadline_exceeded();
// Whether err is, or wraps, either of the two.
bool is_context_error(const Error& err);

struct ContextState;

class Context {
 public:
  // A context that never ends. Also what a default-constructed Context is.
  Context();
  static Context background() { return Context(); }

  bool done() const;
  // Empty while live; err_canceled() or err_deadline_exceeded() once ended.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or `d` has passed; returns whether it ended.
  bool wait_for(Clock::duration d) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has), on the
  // thread that ends it. Returns an id for remove_on_done; 0 when `fn` has already run.
  uint64_t on_done(std::function<void()> fn) const;
  // Removes a callback that has not run yet.
  void remove_on_done(uint64_t id) const;

  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  const std::shared_ptr<ContextState>& state() const { return state_; }

 private:
  std::shared_ptr<ContextState> state_;
};

// Ends its context with err_canceled() when called (again and again is harmless), and on destruction,
// so that a derived context never outlives the scope that made it.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  CancelFunc(CancelFunc&&) = default;
  CancelFunc& operator=(CancelFunc&& o) {
    if (this != &o) {
      (*this)();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc() { (*this)(); }
  void operator()() const;

 private:
  std::shared_ptr<ContextState> state_;
};

// t + d, held at the clock's first or last instant instead of wrapping around. Durations come from
// outside (the command line takes up to 2^63-1 ns, about 292 years) and a deadline that wrapped
// into the past would end its wait at once.
Clock::time_point saturating_add(Clock::time_point t, Clock::duration d);
// The instant d from now, saturated: every deadline made from a duration goes through here.
Clock::time_point deadline_after(Clock::duration d);

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point deadline);
// A deadline at Clock::time_point::max() never comes; a timeout that long saturates to it.
std::pair<Context, CancelFunc> with_timeout(const Context& parent, Clock::duration timeout);

// The context-aware sleep: a duration of zero or less returns ctx.err() at once; otherwise waits
// for the duration (then no error) or for the end of the context (then its error).
Error sleep_for(const Context& ctx, Clock::duration d);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (call before any other thread starts, so that
// every thread inherits the mask) and starts a thread that waits for them and cancels the returned
// context at the first one; later signals are absorbed. SIGHUP is left out when it is ignored at the
// call (a program started under nohup), and stays ignored. Children started through base/process get
// the default mask back. An error when that thread cannot start.
Result<std::pair<Context, CancelFunc>> signal_context(const Context& parent);

}  // namespace hv
