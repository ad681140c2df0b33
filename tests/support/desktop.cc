/*
 * Runs dbus-daemon, mutter and hv-idle-compositor as children and hands each one back only after
 * it has shown that it serves. The bus and the compositor show it by a line in their output file,
 * mutter by answering an idle query, so a bus has to be up before mutter is started with its
 * address. A program that never gets ready has its output put in the error, and the half-built
 * object, going out of scope, takes its child down with it.
 */
#include "support/desktop.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/process.h"
#include "support/agent_proc.h"

namespace hv::testing {

using namespace std::chrono_literals;

Result<std::unique_ptr<TestBus>> TestBus::start(const std::string& runtime_dir, const std::string& name) {
  std::unique_ptr<TestBus> b(new TestBus());
  b->address_ = "unix:path=" + runtime_dir + "/" + name;
  auto p = ChildProc::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + b->address_,
                             "--print-address=1"},
                            {}, runtime_dir + "/dbus-daemon-" + name + ".out");
  if (!p) return fail(p.error());
  b->proc_ = std::move(*p);
  // --print-address=1 makes the daemon write its address to standard output, hence into the file
  // searched here.
  if (!b->proc_->wait_for_out(b->address_)) return fail(errorf("dbus-daemon did not start: %s", b->proc_->out()));
  return b;
}

// dbus-send counts too, since start() can tell that mutter is ready only by asking through it.
bool TestMutter::installed() { return look_path("mutter").has_value() && look_path("dbus-send").has_value(); }

Result<std::unique_ptr<TestMutter>> TestMutter::start(const std::string& runtime_dir, const std::string& bus_address,
                                                      const std::string& wayland_name) {
  std::unique_ptr<TestMutter> m(new TestMutter());
  m->bus_address_ = bus_address;
  // The empty DISPLAY and WAYLAND_DISPLAY are unset in the child, so it does not see the desktop
  // session the tests may be running in.
  auto p = ChildProc::start({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "800x600",
                             "--wayland-display", wayland_name},
                            {{"XDG_RUNTIME_DIR", runtime_dir},
                             {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                             {"MUTTER_DEBUG_RESET_IDLETIME", "1"},
                             {"GSETTINGS_BACKEND", "memory"},
                             {"DISPLAY", ""},
                             {"WAYLAND_DISPLAY", ""}},
                            runtime_dir + "/mutter.out");
  if (!p) return fail(p.error());
  m->proc_ = std::move(*p);
  // Queries fail until the idle monitor is on the bus, so failure here means try again; a mutter
  // that has exited ends the loop early.
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    if (m->idle_ms()) return m;
    if (m->proc_->exited()) break;
    std::this_thread::sleep_for(100ms);
  }
  return fail(errorf("mutter's idle monitor did not answer: %s", m->proc_->out()));
}

namespace {

Result<std::string> dbus_send(const std::string& address, const std::string& method) {
  std::string out;
  std::string err;
  Command cmd;
  cmd.argv = {"dbus-send",
              "--bus=" + address,
              "--print-reply",
              "--reply-timeout=5000",
              "--dest=org.gnome.Mutter.IdleMonitor",
              "/org/gnome/Mutter/IdleMonitor/Core",
              "org.gnome.Mutter.IdleMonitor." + method};
  cmd.out = Output::to([&out](std::string_view chunk) { out.append(chunk); });
  cmd.err = Output::to([&err](std::string_view chunk) { err.append(chunk); });
  // dbus-send gives up on a missing reply after 5 s by itself; the 10 s bound the whole process,
  // connecting included.
  auto [ctx, cancel] = with_timeout(Context::background(), 10s);
  RunResult r = run(ctx, cmd);
  if (r.err) return fail(errorf("dbus-send %s: %w: %s", method, r.err, err));
  return out;
}

}  // namespace

Result<uint64_t> TestMutter::idle_ms() const {
  Result<std::string> out = dbus_send(bus_address_, "GetIdletime");
  if (!out) return fail(out.error());
  size_t at = out->find("uint64 ");
  if (at == std::string::npos) return fail(errorf("no uint64 in %q", *out));
  // Skips the 7 characters of "uint64 " and keeps the digits after it: "uint64 1234" and a newline
  // give "1234".
  std::string digits = out->substr(at + 7);
  digits = digits.substr(0, digits.find_first_not_of("0123456789"));
  std::optional<int64_t> v = parse_int64(digits);
  if (!v) return fail(errorf("bad number in %q", *out));
  return static_cast<uint64_t>(*v);
}

Error TestMutter::reset_idle() const {
  Result<std::string> out = dbus_send(bus_address_, "ResetIdletime");
  return out ? Error() : out.error();
}

Result<std::unique_ptr<TestCompositor>> TestCompositor::start(const std::string& runtime_dir,
                                                              const std::string& wayland_name, bool with_notifier) {
  std::unique_ptr<TestCompositor> c(new TestCompositor());
  std::vector<std::string> argv = {HV_IDLE_COMPOSITOR_BIN, wayland_name};
  if (!with_notifier) argv.push_back("--no-idle-notifier");
  auto p = ChildProc::start(argv, {{"XDG_RUNTIME_DIR", runtime_dir}}, runtime_dir + "/" + wayland_name + ".out");
  if (!p) return fail(p.error());
  c->proc_ = std::move(*p);
  if (!c->proc_->wait_for_out("ready\n")) return fail(errorf("hv-idle-compositor did not start: %s", c->proc_->out()));
  return c;
}

void TestCompositor::input() {
  proc_->signal(SIGUSR1);
  // The output file keeps the lines of earlier presses, so the third call has to wait for three of
  // them, not for one.
  proc_->wait_for_out("input\n", ++inputs_);
}

}  // namespace hv::testing
