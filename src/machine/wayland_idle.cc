/*
 * Measures how long a Wayland seat has gone without input by asking the compositor for an idle
 * notification and timing its idled and resumed events. idle_seconds() connects when needed, makes
 * a round trip so that events already sent are dispatched, and works out its answer from idled_
 * and since_, which the listeners set. wait_for_input() reads the same connection but leaves
 * connecting and dropping to idle_seconds(). A hang closes the connection and puts off the next
 * attempt; after other losses the next call may connect at once.
 */
#include "machine/wayland_idle.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/context.h"
#include "base/context_fd.h"
#include "base/files.h"
#include "base/format.h"
#include "ext-idle-notify-v1-client-protocol.h"
#include "machine/probes.h"

namespace hv::machine {
namespace {

// libwayland-client reports connection trouble on standard error, which is the agent's log; the
// source reports it in its own errors instead.
void quiet_wayland_log(const char* /*fmt*/, va_list /*args*/) {}

// Either unconnected (display_ null), connected with a notification (note_ set), or connected with
// missing_ saying why there is none. No lock guards this state, so calls must not overlap.
class WaylandIdle : public IdleSource {
 public:
  // The threshold goes to the compositor in whole milliseconds: 300 s becomes 300000, and a
  // negative one becomes 0.
  WaylandIdle(std::string display, const IdleTuning& tuning)
      : display_name_(std::move(display)),
        name_("ext-idle-notify-v1 on Wayland display " + display_name_),
        timeout_ms_(static_cast<uint32_t>(std::clamp(std::llround(tuning.threshold_seconds * 1000.0), 0LL,
                                                     static_cast<long long>(std::numeric_limits<uint32_t>::max())))),
        call_timeout_(tuning.call_timeout),
        retry_after_(tuning.retry_after) {
    // The handler is set for the whole process, not for this display alone.
    wl_log_set_handler_client(quiet_wayland_log);
  }
  ~WaylandIdle() override { drop(false); }
  WaylandIdle(const WaylandIdle&) = delete;
  WaylandIdle& operator=(const WaylandIdle&) = delete;

  const std::string& name() const override { return name_; }

  Result<double> idle_seconds() override {
    auto failed = [](const Error& cause) { return fail(errorf("%w: %w", err_no_idle_source(), cause)); };
    // drop(false) leaves retry_at_ alone, so this same call goes on to connect again.
    if (display_ != nullptr && (wl_display_get_error(display_) != 0 || withdrawn_)) drop(false);
    if (display_ == nullptr && Clock::now() < retry_at_) return failed(last_hang_);

    // One deadline covers connect()'s round trip and the one below, so the two together get a
    // single timeout.
    Clock::time_point deadline = deadline_after(call_timeout_);
    if (display_ == nullptr) {
      if (Error err = connect(deadline)) return failed(err);
    }
    if (note_ == nullptr) return failed(missing_);
    if (Error err = roundtrip(deadline)) return failed(err);

    double threshold = timeout_ms_ / 1000.0;
    double since = std::chrono::duration<double>(Clock::now() - since_).count();
    // The timeout had already run when idled came: with 300 s and the event read 20 s ago, the
    // answer is 320. An event read late makes the answer too short, not too long.
    if (idled_) return threshold + since;
    // Input before the timeout brings no event, so `since` is just an upper bound here: after an
    // hour of typing it may be 3600 s. The cap turns that into 299.999 for a 300 s threshold, so a
    // seat not reported idle stays below it.
    return std::min(since, std::max(0.0, threshold - 0.001));
  }

  bool signals_input() const override { return true; }

  // Reads the compositor's events as they come, until a "resumed" (the seat's first input after
  // it went idle). Sends nothing, so a hung compositor only looks quiet here; the next
  // idle_seconds() round trip finds it out.
  bool wait_for_input(const Context& ctx, Clock::time_point deadline) override {
    // Without a usable connection the time is still waited out, so that a caller in a loop does
    // not spin.
    auto rest = [&] {
      ctx.wait_for(std::max(Clock::duration::zero(), deadline - Clock::now()));
      return false;
    };
    if (display_ == nullptr || note_ == nullptr || wl_display_get_error(display_) != 0) return rest();
    ContextFd woken(ctx);
    // A count, not idled_, is compared: a resumed and a new idled dispatched together would leave
    // idled_ true and hide the input.
    const uint64_t before = resumes_;
    const int fd = wl_display_get_fd(display_);
    for (;;) {
      if (wl_display_dispatch_pending(display_) < 0) return rest();
      if (resumes_ != before) return true;
      if (ctx.done()) return false;
      if (wl_display_prepare_read(display_) != 0) continue;  // more events queued: dispatch them first
      (void)wl_display_flush(display_);  // nothing is queued after a round trip; a failure shows in the read
      // From here a read is announced to libwayland, and each path must end it with
      // wl_display_read_events or wl_display_cancel_read; one left open would block a later read.
      Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        wl_display_cancel_read(display_);
        return false;
      }
      std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {woken.fd(), POLLIN, 0}}};
      // Rounded up, since 0.4 ms cut to 0 would make poll spin until the deadline. Longer waits go
      // in slices: 150 s left is polled as 60, 60 and 30.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      int n = ::poll(p.data(), p.size(), static_cast<int>(std::min<int64_t>(ms, 60000)));
      if (n > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        // The display keeps its error, by which the next idle_seconds() knows to drop it.
        if (wl_display_read_events(display_) < 0) return rest();
      } else {
        wl_display_cancel_read(display_);
        if (n < 0 && errno != EINTR) return rest();
      }
    }
  }

 private:
  Error connect(Clock::time_point deadline) {
    // Cleared so that a stale value is not reported as the cause.
    errno = 0;
    display_ = wl_display_connect(display_name_.c_str());
    if (display_ == nullptr) {
      int e = errno;
      return errorf("connect to %s: %s", display_name_, e != 0 ? errno_text(e) : "no such display");
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    if (Error err = roundtrip(deadline)) {
      // Needed where roundtrip() could not even create its callback; after its other failures it
      // has dropped already, and a second drop changes nothing.
      drop(false);
      return err;
    }
    if (notifier_ == nullptr) {
      // Not a failure of connect(): the connection stays, and idle_seconds() answers with
      // missing_.
      missing_ = Error::make("the compositor offers no ext_idle_notifier_v1");
    } else if (seat_ == nullptr) {
      missing_ = Error::make("the compositor offers no wl_seat");
    } else {
      // The kind that honours the desktop's idle inhibitors (a video playing, a call, a
      // presentation): while one is on, the seat never counts as idle and the agent stays off the
      // GPU. Version 2's get_input_idle_notification would look at input alone.
      note_ = ext_idle_notifier_v1_get_idle_notification(notifier_, timeout_ms_, seat_);
      ext_idle_notification_v1_add_listener(note_, &kNotificationListener, this);
      idled_ = false;
      since_ = Clock::now();  // the compositor counts the timeout from here
    }
    return {};
  }

  // A wl_display.sync answered, all events before it dispatched; or the deadline.
  Error roundtrip(Clock::time_point deadline) {
    bool done = false;
    wl_callback* cb = wl_display_sync(display_);
    if (cb == nullptr) return lost();
    wl_callback_add_listener(cb, &kSyncListener, &done);
    bool hung = false;
    Error err = pump(deadline, done, hung);
    // The callback points at `done` on this stack frame, so an unanswered one must go before
    // returning, and before drop() disconnects its display. An answered one was destroyed by
    // on_sync_done.
    if (!done) wl_callback_destroy(cb);
    if (hung) {
      last_hang_ = errorf("the compositor did not answer within %s; not asked again for %s", call_timeout_,
                          retry_after_);
      drop(true);
    } else if (err) {
      drop(false);
    }
    return err;
  }

  Error pump(Clock::time_point deadline, const bool& done, bool& hung) {
    int fd = wl_display_get_fd(display_);
    while (!done) {
      if (wl_display_dispatch_pending(display_) < 0) return lost();
      // The dispatch above may have set `done` through the caller's variable; polling then would
      // wait for an answer already read.
      if (done) break;
      if (wl_display_prepare_read(display_) != 0) continue;  // more events queued: dispatch them first
      int flushed = wl_display_flush(display_);
      if (flushed < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return lost();
      }
      Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        wl_display_cancel_read(display_);
        hung = true;
        return errorf("no answer within %s", call_timeout_);
      }
      // EAGAIN means the socket is full: POLLOUT wakes the poll once there is room, and the next
      // turn flushes the rest.
      pollfd p{fd, static_cast<short>(POLLIN | (flushed < 0 ? POLLOUT : 0)), 0};
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 60000)));
      if (n > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (wl_display_read_events(display_) < 0) return lost();
      } else {
        wl_display_cancel_read(display_);
        if (n < 0 && errno != EINTR) return errorf("poll: %s", errno_text(errno));
      }
    }
    return {};
  }

  // Must run before drop(), which discards the display and the error it holds.
  Error lost() {
    int e = display_ != nullptr ? wl_display_get_error(display_) : 0;
    if (e == EPROTO) return Error::make("connection lost: protocol error");
    return errorf("connection lost: %s", e != 0 ? errno_text(e) : "closed by the compositor");
  }

  // Proxies go before the display they belong to. Nulling the pointers makes a repeated call
  // harmless; idled_ and since_ are left for connect() to reset.
  void drop(bool hung) {
    if (note_ != nullptr) ext_idle_notification_v1_destroy(note_);
    if (notifier_ != nullptr) ext_idle_notifier_v1_destroy(notifier_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    // Closes the socket without waiting to flush what the destroys queued.
    if (display_ != nullptr) wl_display_disconnect(display_);
    note_ = nullptr;
    notifier_ = nullptr;
    seat_ = nullptr;
    registry_ = nullptr;
    display_ = nullptr;
    seat_name_ = notifier_name_ = 0;
    withdrawn_ = false;
    missing_ = {};
    if (hung) retry_at_ = deadline_after(retry_after_);
  }

  // Takes the first seat and the first notifier announced; input on further seats is not seen.
  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t /*version*/) {
    auto* self = static_cast<WaylandIdle*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat_ == nullptr) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
      self->seat_name_ = name;
    } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 && self->notifier_ == nullptr) {
      self->notifier_ =
          static_cast<ext_idle_notifier_v1*>(wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
      self->notifier_name_ = name;
    }
  }

  static void on_global_remove(void* data, wl_registry* /*registry*/, uint32_t name) {
    auto* self = static_cast<WaylandIdle*>(data);
    // Only marked here, as this runs inside the display's own dispatch, where disconnecting would
    // free it in use. Name 0 stands for nothing bound.
    if (name != 0 && (name == self->seat_name_ || name == self->notifier_name_)) self->withdrawn_ = true;
  }

  static void on_idled(void* data, ext_idle_notification_v1* /*note*/) {
    auto* self = static_cast<WaylandIdle*>(data);
    self->idled_ = true;
    self->since_ = Clock::now();
  }

  static void on_resumed(void* data, ext_idle_notification_v1* /*note*/) {
    auto* self = static_cast<WaylandIdle*>(data);
    self->idled_ = false;
    self->since_ = Clock::now();
    ++self->resumes_;
  }

  static void on_sync_done(void* data, wl_callback* cb, uint32_t /*serial*/) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(cb);
  }

  // libwayland keeps pointers to these tables, so they must outlive the proxies.
  static constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};
  static constexpr ext_idle_notification_v1_listener kNotificationListener = {on_idled, on_resumed};
  static constexpr wl_callback_listener kSyncListener = {on_sync_done};

  // Declared before name_, whose initializer reads it.
  std::string display_name_;
  std::string name_;
  uint32_t timeout_ms_;
  std::chrono::milliseconds call_timeout_;
  std::chrono::milliseconds retry_after_;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  ext_idle_notifier_v1* notifier_ = nullptr;
  ext_idle_notification_v1* note_ = nullptr;
  uint32_t seat_name_ = 0;
  uint32_t notifier_name_ = 0;
  bool withdrawn_ = false;  // the compositor removed the seat or the notifier
  Error missing_;           // why a connected compositor gives no notification

  bool idled_ = false;
  uint64_t resumes_ = 0;       // "resumed" events read so far
  Clock::time_point since_{};  // the notification made, or its last idled or resumed event

  // Starts at the clock's epoch, so the first call is not held back.
  Clock::time_point retry_at_{};
  Error last_hang_;
};

}  // namespace

// Does not connect yet: an absent compositor shows as an error from idle_seconds().
std::unique_ptr<IdleSource> wayland_idle_source(std::string display, const IdleTuning& tuning) {
  return std::make_unique<WaylandIdle>(std::move(display), tuning);
}

}  // namespace hv::machine
