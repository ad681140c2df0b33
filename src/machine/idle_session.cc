// Which idle sources a session offers, and in which order.
#include <cstdlib>

#include "base/text.h"
#include "base/environment.h"
#include "machine/idle_source.h"
#include "machine/probes.h"
#include "machine/session_bus.h"
#include "machine/wayland_idle.h"

namespace hv::machine {
namespace {


// xprintidle on DISPLAY, through idle_seconds() exactly as on an X11 session of old.
class XprintidleSource : public IdleSource {
 public:
  explicit XprintidleSource(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  Result<double> idle_seconds() override { return machine::idle_seconds(); }

 private:
  std::string name_;
};

// Whether XDG_CURRENT_DESKTOP (a colon-separated list) names GNOME.
bool gnome_desktop(std::string_view desktop) {
  for (size_t start = 0; start <= desktop.size();) {
    size_t colon = desktop.find(':', start);
    if (colon == std::string_view::npos) colon = desktop.size();
    if (desktop.substr(start, colon - start) == "GNOME") return true;
    start = colon + 1;
  }
  return false;
}

}  // namespace

Session session_from_env() {
  return Session{get_env("WAYLAND_DISPLAY"), get_env("DISPLAY"), get_env("DBUS_SESSION_BUS_ADDRESS"),
                 get_env("XDG_SESSION_TYPE"), get_env("XDG_CURRENT_DESKTOP")};
}

std::vector<std::unique_ptr<IdleSource>> session_idle_sources(const Session& s, const IdleTuning& tuning) {
  std::vector<std::unique_ptr<IdleSource>> out;
  bool wayland = !s.wayland_display.empty() || s.session_type == "wayland";
  // An X11 session: xprintidle alone, as the agent always did there.
  if (!wayland && !s.x_display.empty()) {
    out.push_back(std::make_unique<XprintidleSource>("xprintidle on X display " + s.x_display));
    return out;
  }

  std::shared_ptr<SessionBus> bus;
  if (!s.bus_address.empty()) bus = std::make_shared<SessionBus>(s.bus_address, tuning.call_timeout, tuning.retry_after);
  // Mutter's own counter is exact, where the protocol only tells crossings of the threshold; the
  // desktop hint puts it first on GNOME, and after the protocol elsewhere, where it is seldom there.
  bool gnome = gnome_desktop(s.desktop);
  if (bus && gnome) out.push_back(mutter_idle_source(bus));
  if (!s.wayland_display.empty()) out.push_back(wayland_idle_source(s.wayland_display, tuning));
  if (bus && !gnome) out.push_back(mutter_idle_source(bus));
  if (bus) out.push_back(screensaver_idle_source(bus));
  if (wayland && !s.x_display.empty()) {
    out.push_back(std::make_unique<XprintidleSource>("xprintidle on Xwayland display " + s.x_display +
                                                     " (sees input to X11 windows only)"));
  }
  return out;
}

std::string why_no_idle_source() {
  // A session has a source as soon as it has any of the three.
  return "no WAYLAND_DISPLAY, DISPLAY or DBUS_SESSION_BUS_ADDRESS";
}

}  // namespace hv::machine
