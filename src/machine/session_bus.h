// The session bus through sd-bus: one connection, kept open between calls and opened again when it
// drops, and method calls bounded by a deadline. The connection is driven here (sd_bus_process and
// sd_bus_wait up to the deadline) rather than by sd_bus_call, whose wait for the connection's
// authentication has a fixed limit of its own: a hung bus must hold a caller no longer than the
// call's timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "machine/idle_source.h"

struct sd_bus;
struct sd_bus_message;

namespace hv::machine {

// A method of a bus service that takes no arguments and answers one unsigned number.
struct BusMethod {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
};

// A reply kept past its call; sd-bus's reader functions take it.
struct BusMessageUnref {
  void operator()(sd_bus_message* m) const;
};
using BusReply = std::unique_ptr<sd_bus_message, BusMessageUnref>;

// Writes a call's arguments into the message; returns sd-bus's negative errno on failure.
using BusArgs = std::function<int(sd_bus_message*)>;

// Also the system bus's connection, for logind's questions: `what` names the bus in errors.
// A signal that carries one uint32 first (Mutter's WatchFired: the id of the watch that fired).
struct BusSignal {
  std::string interface;
  std::string member;
};

class SessionBus {
 public:
  SessionBus(std::string address, std::chrono::milliseconds call_timeout, std::chrono::milliseconds retry_after,
             std::string what = "session bus");
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Calls the method (never starting its service by activation) and returns the number it answers
  // (a uint32 or uint64). Errors are worded "call org.x.Y.Z: ..." and carry err_no_idle_source.
  Result<uint64_t> call_number(const BusMethod& m);

  // Calls the method with the arguments `args` writes (never starting its service) and returns
  // the reply, read from its start. Errors are worded "call org.x.Y.Z: ..." (an error reply as
  // "org.freedesktop.DBus.Error.Name: message").
  Result<BusReply> call(const BusMethod& m, const BusArgs& args = {});

  // Signals matching `rule` (a D-Bus match rule) count as changes, on this connection and on every
  // one made after it.
  void watch(std::string rule);
  // A number that moves on whenever a watched signal arrived or the connection was made anew (or
  // its watches could not be set up): an answer read while it stood still is still good. Reads
  // what the bus sent without waiting for more.
  uint64_t changes();
  // The same number as it stands, without reading the bus: taken right after a call, it marks the
  // answer as good until changes() moves past it.
  uint64_t changes_now() const { return changes_; }
  // Keeps the values of the `s` signals addressed to this connection (the last few, so that
  // signals nobody waits for take no room), from the next connection on.
  void record(BusSignal s);
  // Waits until a recorded signal carrying `value` has come (true; it is taken), or `deadline`
  // passes or `ctx` ends (false). Without a live connection it waits out the time.
  bool wait_for_signal(const Context& ctx, Clock::time_point deadline, uint32_t value);
  // Counts the connections made: what was set up on the bus for one (a watch) is gone with it.
  uint64_t connections() const { return connections_; }

 private:
  Error connect();
  uint64_t sd_timeout() const;
  void drop(bool hung);
  // The recorded kind and the values seen, which the connection's filter fills.
  struct Recorded;

  std::string address_;
  std::chrono::milliseconds call_timeout_;
  std::chrono::milliseconds retry_after_;
  sd_bus* bus_ = nullptr;
  Clock::time_point retry_at_{};
  Error last_hang_;  // why no connection is tried before retry_at_
  std::string what_;
  std::vector<std::string> watches_;
  uint64_t changes_ = 0;
  bool watch_failed_ = false;  // a watch that could not be set up: every look asks afresh

  friend struct BusWatchHooks;
  uint64_t connections_ = 0;
  std::unique_ptr<Recorded> recorded_;
};

// An idle source that asks one bus method for milliseconds since the last input, trying the
// object paths in order (KDE registers its screensaver under two).
std::unique_ptr<IdleSource> bus_idle_source(std::string name, std::shared_ptr<SessionBus> bus,
                                            std::vector<BusMethod> methods);

// GNOME's Mutter: org.gnome.Mutter.IdleMonitor, GetIdletime (uint64 milliseconds). It tells of
// input as it happens: a user-active watch (AddUserActiveWatch) fires WatchFired at the next input,
// once; the source keeps one armed while it is waited on.
std::unique_ptr<IdleSource> mutter_idle_source(std::shared_ptr<SessionBus> bus);
// KDE's screensaver service: org.freedesktop.ScreenSaver, GetSessionIdleTime (uint32
// milliseconds). Plasma on Wayland answers NotSupported; its compositor offers ext-idle-notify-v1.
std::unique_ptr<IdleSource> screensaver_idle_source(std::shared_ptr<SessionBus> bus);

}  // namespace hv::machine
