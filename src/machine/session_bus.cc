#include "machine/session_bus.h"

#include <systemd/sd-bus.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/context_fd.h"

#include "base/files.h"
#include "base/format.h"
#include "machine/probes.h"

namespace hv::machine {
namespace {

uint64_t usec(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<uint64_t>(us) : 0;
}

std::string errno_of(int r) { return errno_text(r < 0 ? -r : r); }

std::string method_text(const BusMethod& m) { return m.interface + "." + m.member; }

// Where a call's reply lands; the callback is sd-bus's.
struct Pending {
  sd_bus_message* reply = nullptr;
  ~Pending() {
    if (reply != nullptr) sd_bus_message_unref(reply);
  }
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
  auto* p = static_cast<Pending*>(userdata);
  if (p->reply == nullptr) p->reply = sd_bus_message_ref(m);
  return 0;
}

// What an error reply says, or an empty error for a method return.
Error reply_error(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e == nullptr || !sd_bus_error_is_set(e)) return {};
  if (e->message != nullptr && *e->message != '\0') return Error::make(sprintf("%s: %s", e->name, e->message));
  return Error::make(e->name);
}

// The unsigned number a reply carries.
Result<uint64_t> read_number(sd_bus_message* reply) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(reply, &type, &contents);
  if (r > 0 && type == 't') {
    uint64_t v = 0;
    if (sd_bus_message_read_basic(reply, 't', &v) > 0) return v;
  } else if (r > 0 && type == 'u') {
    uint32_t v = 0;
    if (sd_bus_message_read_basic(reply, 'u', &v) > 0) return v;
  }
  const char* sig = sd_bus_message_get_signature(reply, 1);
  return fail(errorf("reply of signature %q, not a number", sig != nullptr ? sig : ""));
}

class BusIdleSource : public IdleSource {
 public:
  BusIdleSource(std::string name, std::shared_ptr<SessionBus> bus, std::vector<BusMethod> methods)
      : name_(std::move(name)), bus_(std::move(bus)), methods_(std::move(methods)) {}

  const std::string& name() const override { return name_; }

  Result<double> idle_seconds() override {
    Error first;  // the later paths' errors say less: after a hang they are "not asked again"
    for (const BusMethod& m : methods_) {
      Result<uint64_t> ms = bus_->call_number(m);
      if (ms) return static_cast<double>(*ms) / 1000.0;
      if (!first) first = ms.error();
    }
    if (!first) first = errorf("%w: no method to call", err_no_idle_source());
    return fail(first);
  }

 private:
  std::string name_;
  std::shared_ptr<SessionBus> bus_;
  std::vector<BusMethod> methods_;
};

class MutterIdle : public IdleSource {
 public:
  explicit MutterIdle(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {
    bus_->record({kInterface, "WatchFired"});
  }

  const std::string& name() const override { return name_; }

  Result<double> idle_seconds() override {
    Result<uint64_t> ms = bus_->call_number(method("GetIdletime"));
    if (!ms) return fail(ms.error());
    return static_cast<double>(*ms) / 1000.0;
  }

  bool signals_input() const override { return true; }

  bool wait_for_input(const Context& ctx, Clock::time_point deadline) override {
    // Mutter drops a watch when it fires, and every watch of a connection when it closes.
    if (!watch_ || watch_connection_ != bus_->connections()) {
      Result<uint64_t> id = bus_->call_number(method("AddUserActiveWatch"));
      if (!id) {
        watch_.reset();
        ctx.wait_for(std::max(Clock::duration::zero(), deadline - Clock::now()));
        return false;  // the next idle_seconds() tells what is wrong
      }
      watch_ = static_cast<uint32_t>(*id);
      watch_connection_ = bus_->connections();
    }
    if (!bus_->wait_for_signal(ctx, deadline, *watch_)) return false;
    watch_.reset();
    return true;
  }

 private:
  static constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";
  static BusMethod method(const char* member) {
    return {kInterface, "/org/gnome/Mutter/IdleMonitor/Core", kInterface, member};
  }

  std::string name_ = "GNOME Mutter IdleMonitor on the session bus";
  std::shared_ptr<SessionBus> bus_;
  std::optional<uint32_t> watch_;  // the armed user-active watch
  uint64_t watch_connection_ = 0;  // the connection it was made on
};

}  // namespace

void BusMessageUnref::operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }

// sd-bus's callbacks for the watches; they run within sd_bus_process, on the connection's thread.
struct BusWatchHooks {
  static int on_signal(sd_bus_message* /*m*/, void* userdata, sd_bus_error* /*ret_error*/) {
    ++static_cast<SessionBus*>(userdata)->changes_;
    return 0;
  }
  static int on_installed(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    // A watch the bus refused sends no signals: every look must then ask afresh.
    if (reply_error(m)) static_cast<SessionBus*>(userdata)->watch_failed_ = true;
    return 0;
  }
};

struct SessionBus::Recorded {
  static constexpr size_t kKept = 16;

  BusSignal kind;
  std::vector<uint32_t> values;  // of the signals not taken yet, oldest first

  bool take(uint32_t value) {
    auto at = std::find(values.begin(), values.end(), value);
    if (at == values.end()) return false;
    values.erase(at);
    return true;
  }

  // The connection's filter: every message it reads passes here first. A signal addressed to this
  // connection comes without a match rule (Mutter sends WatchFired to the watch's owner alone).
  static int on_message(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* self = static_cast<Recorded*>(userdata);
    if (sd_bus_message_is_signal(m, self->kind.interface.c_str(), self->kind.member.c_str()) <= 0) return 0;
    uint32_t v = 0;
    if (sd_bus_message_read_basic(m, 'u', &v) <= 0) return 0;
    if (self->values.size() >= kKept) self->values.erase(self->values.begin());
    self->values.push_back(v);
    return 0;
  }
};

SessionBus::SessionBus(std::string address, std::chrono::milliseconds call_timeout,
                       std::chrono::milliseconds retry_after, std::string what)
    : address_(std::move(address)), call_timeout_(call_timeout), retry_after_(retry_after), what_(std::move(what)) {}

SessionBus::~SessionBus() { drop(false); }

void SessionBus::drop(bool hung) {
  // Closed without a flush: a flush would wait on a hung peer.
  if (bus_ != nullptr) {
    bus_ = sd_bus_close_unref(bus_);
    ++changes_;
  }
  if (hung) retry_at_ = deadline_after(retry_after_);
}

void SessionBus::watch(std::string rule) {
  watches_.push_back(std::move(rule));
  drop(false);  // the next call connects again, with the watch in place before it asks
}

uint64_t SessionBus::changes() {
  if (bus_ == nullptr || watch_failed_) return ++changes_;
  int r = 0;
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (r < 0 || sd_bus_is_open(bus_) <= 0) drop(false);
  return changes_;
}

uint64_t SessionBus::sd_timeout() const {
  // sd-bus's own limit, on the Hello and on each call, comes well after the deadline, which alone
  // decides: a call cut off by sd-bus would look like an answer from a live bus.
  return usec(call_timeout_) * 2 + usec(std::chrono::seconds(1));
}

Error SessionBus::connect() {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return errorf("connect to the %s: %s", what_, errno_of(r));
  // The handshake and the bus's Hello run within the first call, under its deadline.
  if ((r = sd_bus_set_address(bus, address_.c_str())) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
      (r = sd_bus_set_method_call_timeout(bus, sd_timeout())) < 0 ||
      (r = sd_bus_start(bus)) < 0 ||
      (recorded_ && (r = sd_bus_add_filter(bus, nullptr, Recorded::on_message, recorded_.get())) < 0)) {
    sd_bus_close_unref(bus);
    return errorf("connect to the %s at %s: %s", what_, address_, errno_of(r));
  }
  // The watches go out before any call: the bus handles one connection's messages in order, so a
  // change after an answer is always signalled.
  watch_failed_ = false;
  for (const std::string& rule : watches_) {
    if (sd_bus_add_match_async(bus, nullptr, rule.c_str(), BusWatchHooks::on_signal, BusWatchHooks::on_installed,
                               this) < 0) {
      watch_failed_ = true;
    }
  }
  bus_ = bus;
  ++changes_;
  ++connections_;
  if (recorded_) recorded_->values.clear();
  return {};
}

void SessionBus::record(BusSignal s) { recorded_ = std::make_unique<Recorded>(Recorded{std::move(s), {}}); }

bool SessionBus::wait_for_signal(const Context& ctx, Clock::time_point deadline, uint32_t value) {
  auto rest = [&] {
    ctx.wait_for(std::max(Clock::duration::zero(), deadline - Clock::now()));
    return false;
  };
  auto take = [&] { return recorded_ && recorded_->take(value); };
  if (take()) return true;  // read during an earlier call
  if (bus_ == nullptr || sd_bus_is_open(bus_) <= 0) return rest();
  ContextFd woken(ctx);
  for (;;) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return rest();  // the next call finds the connection gone and makes a new one
    if (take()) return true;
    if (r > 0) continue;
    if (ctx.done()) return false;
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    int fd = sd_bus_get_fd(bus_);
    int events = sd_bus_get_events(bus_);
    if (fd < 0 || events < 0) return rest();
    std::array<pollfd, 2> p{{{fd, static_cast<short>(events), 0}, {woken.fd(), POLLIN, 0}}};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (::poll(p.data(), p.size(), static_cast<int>(std::min<int64_t>(ms, 60000))) < 0 && errno != EINTR) {
      return rest();
    }
  }
}

Result<uint64_t> SessionBus::call_number(const BusMethod& m) {
  Result<BusReply> reply = call(m);
  if (!reply) return fail(errorf("%w: %w", err_no_idle_source(), reply.error()));
  Result<uint64_t> v = read_number(reply->get());
  if (!v) return fail(errorf("%w: call %s: %w", err_no_idle_source(), method_text(m), v.error()));
  return *v;
}

Result<BusReply> SessionBus::call(const BusMethod& m, const BusArgs& args) {
  auto failed = [&](const Error& cause) { return fail(errorf("call %s: %w", method_text(m), cause)); };
  if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) drop(false);  // the bus went away since the last call
  if (bus_ == nullptr && Clock::now() < retry_at_) return failed(last_hang_);

  Clock::time_point deadline = deadline_after(call_timeout_);
  if (bus_ == nullptr) {
    if (Error err = connect()) return failed(err);
  }

  sd_bus_message* msg = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &msg, m.destination.c_str(), m.path.c_str(), m.interface.c_str(),
                                         m.member.c_str());
  if (r >= 0) r = sd_bus_message_set_auto_start(msg, 0);  // never start a service just to ask it
  if (r >= 0 && args) r = args(msg);
  Pending pending;
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd_bus_call_async(bus_, &slot, msg, on_reply, &pending, sd_timeout());
  if (msg != nullptr) sd_bus_message_unref(msg);
  if (r < 0) {
    drop(false);
    return failed(errorf("send: %s", errno_of(r)));
  }

  while (pending.reply == nullptr) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) break;
    if (pending.reply != nullptr) break;
    if (r > 0) continue;
    Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    r = sd_bus_wait(bus_, usec(deadline - now));
    if (r < 0) break;
  }
  sd_bus_slot_unref(slot);

  if (pending.reply == nullptr) {
    if (r < 0) {
      drop(false);
      return failed(errorf("connection lost: %s", errno_of(r)));
    }
    last_hang_ = errorf("the %s did not answer within %s; not asked again for %s", what_, call_timeout_,
                        retry_after_);
    drop(true);
    return failed(errorf("no answer within %s", call_timeout_));
  }
  if (sd_bus_is_open(bus_) <= 0) drop(false);
  if (Error err = reply_error(pending.reply)) return failed(err);
  BusReply reply(std::exchange(pending.reply, nullptr));
  if ((r = sd_bus_message_rewind(reply.get(), 1)) < 0) return failed(errorf("read the reply: %s", errno_of(r)));
  return reply;
}

std::unique_ptr<IdleSource> bus_idle_source(std::string name, std::shared_ptr<SessionBus> bus,
                                            std::vector<BusMethod> methods) {
  return std::make_unique<BusIdleSource>(std::move(name), std::move(bus), std::move(methods));
}

std::unique_ptr<IdleSource> mutter_idle_source(std::shared_ptr<SessionBus> bus) {
  return std::make_unique<MutterIdle>(std::move(bus));
}

std::unique_ptr<IdleSource> screensaver_idle_source(std::shared_ptr<SessionBus> bus) {
  const std::string service = "org.freedesktop.ScreenSaver";
  return bus_idle_source(service + " on the session bus", std::move(bus),
                         {{service, "/org/freedesktop/ScreenSaver", service, "GetSessionIdleTime"},
                          {service, "/ScreenSaver", service, "GetSessionIdleTime"}});
}

}  // namespace hv::machine
