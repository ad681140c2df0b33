// Who keeps the desktop from going idle: a film, a video call or a presentation asks the desktop
// not to blank the screen instead of sending input. Each desktop keeps its own record of these
// requests, and the agent reads every record it finds:
//   - GNOME's session manager (org.gnome.SessionManager on the session bus), which also takes the
//     org.freedesktop.ScreenSaver and portal requests there: IsInhibited with the idle flag, and
//     the inhibitor objects for who asked and why;
//   - KDE's power management (org.kde.Solid.PowerManagement.PolicyAgent on the session bus), to
//     which KDE's org.freedesktop.ScreenSaver service hands its requests (that interface has no
//     call that lists them);
//   - logind's idle inhibitors (org.freedesktop.login1 on the system bus), as systemd-inhibit
//     --what=idle takes them.
// The session bus answers are kept until the desktop signals a change (or the connection is made
// anew), so that a look between changes sends nothing; logind signals none and is asked each time.
// Every call is bounded in time, and a desktop that is not there, or does not answer, counts as
// one without inhibitors.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "machine/session_bus.h"

namespace hv::machine {

struct IdleInhibitor {
  std::string who;  // the program as the desktop names it ("org.mozilla.firefox"), or empty
  std::string why;  // its reason ("Playing video"), or empty
};

// "idle inhibited by WHO (WHY)", with WHO and WHY cut short and their unprintable characters
// replaced: they are other programs' words, bound for the log.
std::string inhibitor_words(const IdleInhibitor& inhibitor);

class IdleInhibitors {
 public:
  // Either bus may be null (no session bus, or no system bus to ask).
  IdleInhibitors(std::shared_ptr<SessionBus> session, std::shared_ptr<SessionBus> system);

  // The first idle inhibitor any desktop reports, or nullopt. Thread-safe.
  std::optional<IdleInhibitor> first();

 private:
  struct Cached {
    uint64_t seen = 0;
    std::optional<IdleInhibitor> answer;
  };
  std::optional<IdleInhibitor> gnome();
  std::optional<IdleInhibitor> kde();
  std::optional<IdleInhibitor> logind();

  std::mutex mu_;
  std::shared_ptr<SessionBus> session_;
  std::shared_ptr<SessionBus> system_;
  std::optional<Cached> gnome_;
  std::optional<Cached> kde_;
};

// The session bus from DBUS_SESSION_BUS_ADDRESS and the system bus from DBUS_SYSTEM_BUS_ADDRESS
// (unix:path=/run/dbus/system_bus_socket when unset). Nothing connects before the first look.
std::shared_ptr<IdleInhibitors> idle_inhibitors_from_env(std::chrono::milliseconds call_timeout,
                                                         std::chrono::milliseconds retry_after);

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, or the standard socket.
std::string system_bus_address();

}  // namespace hv::machine
