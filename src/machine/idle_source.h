// Where the time since the owner's last keyboard or pointer input comes from on a desktop: GNOME's
// Mutter on the session bus, the compositor's ext-idle-notify-v1 Wayland protocol (KDE Plasma,
// Sway and other wlroots compositors, niri, COSMIC, Hyprland), KDE's screensaver service, or
// xprintidle on an X display. Which of them to try, best first, follows from the session the agent
// runs in. A Wayland session lists xprintidle last: through DISPLAY it reaches Xwayland, which
// only sees input aimed at X11 windows.
//
// Each source fails with err_no_idle_source when it has no answer (not there, gone, hung), so that
// its caller can go on to the next. The connected sources keep their connection open between
// calls, bound every call in time, and connect again when the connection drops.
//
// Two of them also tell of input the moment it happens, which is what lets a running unit give the
// machine back at once: the compositor's ext-idle-notify-v1 notification ("resumed") and Mutter's
// user-active watch (WatchFired). KDE's screensaver service and xprintidle have no such signal and
// are only asked.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace hv::machine {

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // What the source is, for the log: "GNOME Mutter IdleMonitor on the session bus".
  virtual const std::string& name() const = 0;
  // Seconds since the last input. Not thread-safe: one caller at a time.
  virtual Result<double> idle_seconds() = 0;

  // Whether the source tells of input as it happens; one that does not is only asked.
  virtual bool signals_input() const { return false; }
  // Waits until the source tells of input (true), or `deadline` passes or `ctx` ends (false). A
  // source without signals, or without a live connection, waits out the time and says false: the
  // next idle_seconds() finds out what is wrong. Not thread-safe, like idle_seconds().
  virtual bool wait_for_input(const Context& ctx, Clock::time_point deadline) {
    ctx.wait_for(std::max(Clock::duration::zero(), deadline - Clock::now()));
    return false;
  }
};

// What the environment says about the desktop session.
struct Session {
  std::string wayland_display;  // WAYLAND_DISPLAY: a socket name below XDG_RUNTIME_DIR, or a path
  std::string x_display;        // DISPLAY
  std::string bus_address;      // DBUS_SESSION_BUS_ADDRESS
  std::string session_type;     // XDG_SESSION_TYPE, a hint: "wayland", "x11", "tty"
  std::string desktop;          // XDG_CURRENT_DESKTOP, a hint: "GNOME", "KDE", "sway", ...
};
Session session_from_env();

// How the connected sources behave.
struct IdleTuning {
  // The agent's idle threshold: the timeout of the ext-idle-notify-v1 notification.
  double threshold_seconds = 0;
  // The most one call may take, connecting included.
  std::chrono::milliseconds call_timeout{500};
  // After a call ran out of time (a hung bus or compositor), no new connection is tried for this
  // long; calls fail at once meanwhile.
  std::chrono::milliseconds retry_after{30000};
};

// The sources this session offers, best first; empty when it has none.
std::vector<std::unique_ptr<IdleSource>> session_idle_sources(const Session& session, const IdleTuning& tuning);

// Why a session without sources has none.
std::string why_no_idle_source();

}  // namespace hv::machine
