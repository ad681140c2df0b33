// The idle source of a Wayland compositor that offers ext-idle-notify-v1 (KDE Plasma, Sway and
// the other wlroots compositors, niri, COSMIC, Hyprland).
//
// The protocol tells no idle time, only crossings of one threshold: a notification made with the
// agent's idle threshold is "idled" once the seat has seen no input for that long, and "resumed"
// at the next input. The time since the last input is read from that: while idled, the threshold
// plus the time since the idled event; otherwise the time since the notification was made or last
// resumed, but always short of the threshold, since the compositor has not found the seat idle
// for that long. (Events are read when the source is asked, so both times come out a little short,
// which errs towards "in use".)
//
// Every call is one round trip to the compositor, bounded by the call timeout: it delivers the
// events sent so far and shows that the compositor still answers. A hung compositor counts as
// gone; a lost connection is made again at the next call.
#pragma once

#include <memory>
#include <string>

#include "machine/idle_source.h"

namespace hv::machine {

// `display` is WAYLAND_DISPLAY's value: a socket name below XDG_RUNTIME_DIR, or an absolute path.
std::unique_ptr<IdleSource> wayland_idle_source(std::string display, const IdleTuning& tuning);

}  // namespace hv::machine
