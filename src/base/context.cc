#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.h"

namespace hv {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Where this context is registered, so that ending it early also unregisters it.
  std::shared_ptr<ContextState> parent;
  uint64_t parent_id = 0;
  bool timer_armed = false;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>>::iterator timer_it;
};

// Never destroyed, like the timer thread that ends contexts with them.
const Error& err_canceled() {
  static const auto* canceled = new Error(Error::make("context canceled"));
  return *canceled;
}

const Error& err_deadline_exceeded() {
  static const auto* exceeded = new Error(Error::make("context deadline exceeded"));
  return *exceeded;
}

bool is_context_error(const Error& err) { return is(err, err_canceled()) || is(err, err_deadline_exceeded()); }

namespace {

void end_context(const std::shared_ptr<ContextState>& s, const Error& err);

// One thread for every deadline in the process. It is never destroyed, so that contexts ended
// during process exit find it intact.
class Timers {
 public:
  static Timers& get() {
    static Timers* t = new Timers();
    return *t;
  }

  // An error when the thread cannot start; the next deadline tries again.
  Error arm(const std::shared_ptr<ContextState>& s, Clock::time_point when) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      Result<std::thread> t = start_thread("deadline timer", [this] { loop(); });
      if (!t) return t.error();
      t->detach();
      started_ = true;
    }
    s->timer_it = entries_.emplace(when, s);
    s->timer_armed = true;
    publish_locked();
    // The thread wakes by itself at wake_at_ and looks again; only an earlier deadline needs it
    // now (or one on a clock other than the one it waits on). A deadline that ended early stays
    // its wake-up time, so that a run of short-lived contexts (one per unit, one per request)
    // costs the thread no wake-up at all.
    if (when < wake_at_ || &time_source() != waits_on_) {
      poked_ = true;
      time_source().notify_all(cv_);
    }
    return {};
  }

  // Returns once no thread uses a time source it read before the present one was installed: the
  // timer thread and arm()/disarm() read it only with mu_ held, or wait on it registered (as a
  // waiter a fake clock wakes and lets go of before it goes).
  void quiesce() { std::lock_guard<std::mutex> lock(mu_); }

  // Called with s->mu not held.
  void disarm(ContextState& s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (s.timer_armed) {
      entries_.erase(s.timer_it);
      s.timer_armed = false;
      publish_locked();
    }
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      TimeSource& source = time_source();
      waits_on_ = &source;
      poked_ = false;
      publish_locked();
      if (entries_.empty()) {
        wake_at_ = Clock::time_point::max();
        (void)source.wait_until(cv_, lock, wake_at_, [this] { return poked_; }, WaitRole::kTimer);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be erased while the lock is released during the wait.
      const Clock::time_point when = first->first;
      if (source.now() < when) {
        wake_at_ = when;
        (void)source.wait_until(cv_, lock, when, [this] { return poked_; }, WaitRole::kTimer);
        continue;
      }
      std::shared_ptr<ContextState> s = first->second.lock();
      if (s) s->timer_armed = false;
      entries_.erase(first);
      if (!s) continue;
      // Running until the callbacks have: a fake clock holds its time still until then.
      running_ = true;
      publish_locked();
      lock.unlock();
      end_context(s, err_deadline_exceeded());
      lock.lock();
      running_ = false;
    }
  }

  // Tells the time source the next deadline; a fake clock moves on no further than it.
  void publish_locked() {
    time_source().timer_next(entries_.empty() ? Clock::time_point::max() : entries_.begin()->first, running_);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // When the thread will look at entries_ next by itself (max: only when woken).
  Clock::time_point wake_at_ = Clock::time_point::max();
  // The time source the thread waits on, and whether arm() asked it to look again before its time.
  TimeSource* waits_on_ = nullptr;
  bool poked_ = false;
  bool running_ = false;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> entries_;
};

}  // namespace

void quiesce_deadline_timer() { Timers::get().quiesce(); }

namespace {

uint64_t add_callback(const std::shared_ptr<ContextState>& s, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->done) {
      uint64_t id = s->next_id++;
      s->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void remove_callback(const std::shared_ptr<ContextState>& s, uint64_t id) {
  if (!s || id == 0) return;
  std::lock_guard<std::mutex> lock(s->mu);
  s->callbacks.erase(id);
}

void end_context(const std::shared_ptr<ContextState>& s, const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<ContextState> parent;
  uint64_t parent_id = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    callbacks.swap(s->callbacks);
    parent.swap(s->parent);
    parent_id = s->parent_id;
  }
  notify_all(s->cv);
  Timers::get().disarm(*s);
  remove_callback(parent, parent_id);
  for (auto& [id, fn] : callbacks) fn();
}

std::shared_ptr<ContextState> derive(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  const auto& p = parent.state();
  if (p) {
    s->deadline = parent.deadline();
    std::weak_ptr<ContextState> weak = s;
    std::weak_ptr<ContextState> weak_parent = p;
    uint64_t id = add_callback(p, [weak, weak_parent] {
      auto child = weak.lock();
      auto par = weak_parent.lock();
      if (child) end_context(child, par ? Context(par).err() : err_canceled());
    });
    std::lock_guard<std::mutex> lock(s->mu);
    if (id != 0 && !s->done) {
      s->parent = p;
      s->parent_id = id;
    }
  }
  return s;
}

}  // namespace

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) {
  Clock::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d > Clock::duration::zero() ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

Clock::time_point deadline_after(Clock::duration d) { return saturating_add(Clock::now(), d); }

Context::Context() = default;

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

Error Context::err() const {
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

void Context::wait() const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    for (;;) (void)wait_until(cv, lock, Clock::time_point::max(), [] { return false; });
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  (void)wait_until(state_->cv, lock, Clock::time_point::max(), [&] { return state_->done; });
}

bool Context::wait_for(Clock::duration d) const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    (void)wait_until(cv, lock, deadline_after(d), [] { return false; });  // nothing else ends it
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return wait_until(state_->cv, lock, deadline_after(d), [&] { return state_->done; });
}

uint64_t Context::on_done(std::function<void()> fn) const {
  if (!state_) return 0;
  return add_callback(state_, std::move(fn));
}

void Context::remove_on_done(uint64_t id) const { remove_callback(state_, id); }

void CancelFunc::operator()() const {
  if (state_) end_context(state_, err_canceled());
}

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  auto s = derive(parent);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.deadline();
  if (parent_deadline && *parent_deadline <= deadline) return with_cancel(parent);
  auto s = derive(parent);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    end_context(s, err_deadline_exceeded());
  } else if (deadline != Clock::time_point::max() && !Context(s).done()) {
    // The clock's last instant is never reached: no timer for it. A deadline nothing would watch
    // ends the context at once with the reason, rather than never.
    if (Error err = Timers::get().arm(s, deadline)) end_context(s, err);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Clock::duration timeout) {
  return with_deadline(parent, deadline_after(timeout));
}

Error sleep_for(const Context& ctx, Clock::duration d) {
  if (d <= Clock::duration::zero()) return ctx.err();
  if (ctx.wait_for(d)) return ctx.err();
  return {};
}

Result<std::pair<Context, CancelFunc>> signal_context(const Context& parent) {
  auto [ctx, cancel] = with_cancel(parent);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The hang-up of the terminal the agent was started from: a program it runs for a unit leads a
  // process group of its own, out of the terminal's reach, and only an orderly stop ends it. Unless
  // whoever started the agent ignored SIGHUP (nohup): then the hang-up is not meant to stop it, and
  // a blocked signal would be queued for sigwait even though ignored, so it stays out of the set.
  struct sigaction hup {};
  if (::sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::weak_ptr<ContextState> weak = ctx.state();
  // The watcher only turns a signal into the end of the context; signals after the first are
  // absorbed while the agent winds down.
  Result<std::thread> watcher = start_thread("signal watcher", [set, weak] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (auto s = weak.lock()) end_context(s, err_canceled());
    }
  });
  if (!watcher) {
    cancel();
    return fail(watcher.error());
  }
  watcher->detach();
  return std::pair{ctx, std::move(cancel)};
}

}  // namespace hv
