// Desktop programs for the tests of the idle sources, each a real program run as a child of the test:
// a session bus (dbus-daemon), GNOME's compositor (mutter, headless, on that bus), and
// hv-idle-compositor (tools/idle-compositor), a minimal compositor offering ext-idle-notify-v1.
// Each lives in a runtime directory of the test's (XDG_RUNTIME_DIR, mode 0700) and is killed and
// reaped at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/child_proc.h"

namespace hv::testing {

// A private bus: dbus-daemon with the session bus's configuration listening on `runtime_dir`/`name`
// (a second one plays the system bus).
class TestBus {
 public:
  static Result<std::unique_ptr<TestBus>> start(const std::string& runtime_dir, const std::string& name = "bus");
  const std::string& address() const { return address_; }
  ChildProc& proc() { return *proc_; }

 private:
  std::string address_;
  std::unique_ptr<ChildProc> proc_;
};

// mutter --headless --wayland --no-x11 on a bus, with its ResetIdletime debugging method on, which
// stands in for a key press. Tests skip when it is not installed.
class TestMutter {
 public:
  static bool installed();
  // Waits until its idle monitor answers on the bus.
  static Result<std::unique_ptr<TestMutter>> start(const std::string& runtime_dir, const std::string& bus_address,
                                                  const std::string& wayland_name);
  // org.gnome.Mutter.IdleMonitor's GetIdletime and ResetIdletime, through dbus-send.
  Result<uint64_t> idle_ms() const;
  Error reset_idle() const;
  ChildProc& proc() { return *proc_; }

 private:
  std::string bus_address_;
  std::unique_ptr<ChildProc> proc_;
};

// hv-idle-compositor listening on `wayland_name` in `runtime_dir`.
class TestCompositor {
 public:
  static Result<std::unique_ptr<TestCompositor>> start(const std::string& runtime_dir, const std::string& wayland_name,
                                                      bool with_notifier = true);
  // One key press: waits until the compositor has handled it.
  void input();
  ChildProc& proc() { return *proc_; }

 private:
  int inputs_ = 0;
  std::unique_ptr<ChildProc> proc_;
};

}  // namespace hv::testing
