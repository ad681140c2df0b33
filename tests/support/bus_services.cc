/*
 * Serves imitations of two D-Bus services to the programs under test and lets the test act on them
 * from its own thread. BusService owns the connection and a thread that alternates between queued
 * tasks, incoming messages and a poll. Method calls from clients reach the static handlers through
 * the vtables, with the fake object as userdata; calls from the test go through on_thread. Both
 * therefore touch the inhibitors and locks on the same thread, which is why those have no mutex. A
 * subclass destructor must call stop() before it releases what the handlers use.
 */
#include "support/bus_services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "base/files.h"
#include "base/format.h"

namespace hv::testing {
namespace {

// Takes an error number of either sign, as sd-bus returns them negative: -2 and 2 give the same
// text.
std::string errno_of(int r) { return errno_text(r < 0 ? -r : r); }

// ---- GNOME's session manager --------------------------------------------------------------------

FakeGnomeSession* gnome(void* userdata) { return static_cast<FakeGnomeSession*>(userdata); }

// The strings read from the message belong to it and last as long as it does; add copies them into
// its own. A negative return makes sd-bus answer the caller with an error.
int gsm_inhibit(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  const char* app = nullptr;
  const char* reason = nullptr;
  uint32_t xid = 0;
  uint32_t flags = 0;
  int r = sd_bus_message_read(m, "susu", &app, &xid, &reason, &flags);
  if (r < 0) return r;
  uint32_t cookie = gnome(userdata)->add(sd_bus_message_get_bus(m), app, reason, flags);
  return sd_bus_reply_method_return(m, "u", cookie);
}

// An unknown cookie still gets a normal empty reply, since remove ignores it.
int gsm_uninhibit(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  uint32_t cookie = 0;
  int r = sd_bus_message_read(m, "u", &cookie);
  if (r < 0) return r;
  gnome(userdata)->remove(sd_bus_message_get_bus(m), cookie);
  return sd_bus_reply_method_return(m, "");
}

int gsm_is_inhibited(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  uint32_t flags = 0;
  int r = sd_bus_message_read(m, "u", &flags);
  if (r < 0) return r;
  ++gnome(userdata)->is_inhibited_calls_;
  bool any = false;
  // One shared bit is enough: an inhibitor with flags 12 answers true to a query for 8 (12 & 8 =
  // 8) and false to a query for 1.
  for (const auto& [cookie, inh] : gnome(userdata)->inhibitors_) any = any || (inh.flags & flags) != 0;
  // sd-bus reads a "b" argument as an int, hence the cast.
  return sd_bus_reply_method_return(m, "b", static_cast<int>(any));
}

// The reply is built by hand because its array has no fixed length. Once a step fails, r stays
// negative and the later steps are skipped, so the single unref at the end serves success and
// failure alike.
int gsm_get_inhibitors(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "o");
  for (const auto& [cookie, inh] : gnome(userdata)->inhibitors_) {
    if (r >= 0) r = sd_bus_message_append(reply, "o", inh.path.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Here userdata is the map entry that add registered with the object, not the session as in the
// handlers above.
const FakeGnomeSession::Inhibitor& inhibitor(void* userdata) {
  return *static_cast<const FakeGnomeSession::Inhibitor*>(userdata);
}
int inh_app_id(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  return sd_bus_reply_method_return(m, "s", inhibitor(userdata).app_id.c_str());
}
int inh_reason(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  return sd_bus_reply_method_return(m, "s", inhibitor(userdata).reason.c_str());
}
int inh_flags(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  return sd_bus_reply_method_return(m, "u", inhibitor(userdata).flags);
}
int inh_xid(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*e*/) {
  return sd_bus_reply_method_return(m, "u", 0u);
}
int inh_client_id(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*e*/) {
  return sd_bus_reply_method_return(m, "o", "/");
}

// The signature strings must agree with what the handlers read and append. sd-bus checks a call's
// arguments against them before the handler runs, and the unprivileged flag lets ordinary callers
// in.
const sd_bus_vtable kGsmManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "susu", "u", gsm_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Uninhibit", "u", "", gsm_uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("IsInhibited", "u", "b", gsm_is_inhibited, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetInhibitors", "", "ao", gsm_get_inhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("InhibitorAdded", "o", 0),
    SD_BUS_SIGNAL("InhibitorRemoved", "o", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kGsmInhibitor[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetAppId", "", "s", inh_app_id, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetReason", "", "s", inh_reason, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetFlags", "", "u", inh_flags, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetToplevelXid", "", "u", inh_xid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetClientId", "", "o", inh_client_id, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// ---- logind -------------------------------------------------------------------------------------

FakeLogind* logind(void* userdata) { return static_cast<FakeLogind*>(userdata); }

int ld_inhibit(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  FakeLogind::Lock lock;
  const char* what = nullptr;
  const char* who = nullptr;
  const char* why = nullptr;
  const char* mode = nullptr;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  lock = {what, who, why, mode, true};
  // take leaves the write end with this function, which has to close it once the reply holds its
  // duplicate. A copy left open here would keep the lock held after the client had let go.
  int fd = logind(userdata)->take(lock);
  if (fd < 0) return fd;
  r = sd_bus_reply_method_return(m, "h", fd);  // the message carries a copy of its own
  ::close(fd);
  return r;
}

int ld_list(sd_bus_message* m, void* userdata, sd_bus_error* /*e*/) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
  for (const FakeLogind::Taken& t : logind(userdata)->taken_) {
    // A zero timeout only samples the state. The read end reports POLLHUP when the last write end
    // is closed, so a released lock is left out of the list.
    pollfd p{t.read_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) continue;  // let go
    if (r >= 0) {
      r = sd_bus_message_append(reply, "(ssssuu)", t.lock.what.c_str(), t.lock.who.c_str(), t.lock.why.c_str(),
                                t.lock.mode.c_str(), static_cast<uint32_t>(::getuid()), 1u);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Called at each read of the property, so the answer follows preparing_ with no value stored in
// sd-bus.
int ld_preparing(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/, const char* /*property*/,
                 sd_bus_message* reply, void* userdata, sd_bus_error* /*e*/) {
  return sd_bus_message_append(reply, "b", static_cast<int>(logind(userdata)->preparing_));
}

const sd_bus_vtable kLogindManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", ld_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", ld_list, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("PreparingForSleep", "b", ld_preparing, 0, 0),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END};

}  // namespace

// ---- the service's thread -----------------------------------------------------------------------

Error BusService::start(const std::string& address, const std::string& name,
                        const std::function<int(sd_bus*)>& setup) {
  // The objects are added before the name is requested, so a client that sees the name appear
  // finds them there. With flags 0 the request fails if another connection owns the name. A failed
  // step leaves bus_ for stop() to release.
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r >= 0) r = setup(bus_);
  if (r >= 0) r = sd_bus_request_name(bus_, name.c_str(), 0);
  if (r < 0) return errorf("serve %s on %s: %s", name, address, errno_of(r));
  // Must exist before the thread starts, because loop polls it from its first round.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
  return {};
}

// May run twice, from the subclass destructor and again from the base one: the second time the
// thread is no longer joinable, bus_ is null and wake_fd_ is -1. The bus is closed after the join,
// when loop can no longer be using it.
void BusService::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;  // an eventfd takes it
    thread_.join();
  }
  if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

BusService::~BusService() { stop(); }

// Must be called between start and stop, and from another thread: on the service's own thread it
// would wait for a task that cannot begin until it returns.
void BusService::on_thread(const std::function<void(sd_bus*)>& fn) {
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Capturing by reference works because the caller is blocked until the task has run. The flush
    // comes before set_value so that signals fn emitted have been written out by the time the
    // caller goes on.
    tasks_.push_back([&] {
      fn(bus_);
      sd_bus_flush(bus_);
      done.set_value();
    });
  }
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;  // an eventfd takes it
  done.get_future().wait();
}

void BusService::loop() {
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      // Taken out under the lock but run without it, so that a task may be long without holding up
      // a thread that wants to queue another.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    // sd-bus may already have read several messages from the socket, which poll would not report,
    // so it is run until it has nothing left to do.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}};
    ::poll(fds, 2, 100);
    // Reading sets the eventfd's counter back to zero, or poll would return at once from then on.
    // The descriptor is non-blocking, so the read does not stall after a timeout or a bus message.
    uint64_t count = 0;
    ssize_t n = ::read(wake_fd_, &count, sizeof count);
    (void)n;  // nothing to read is the usual case
  }
}

// ---- GNOME's session manager --------------------------------------------------------------------

Result<std::unique_ptr<FakeGnomeSession>> FakeGnomeSession::start(const std::string& address) {
  std::unique_ptr<FakeGnomeSession> s(new FakeGnomeSession());
  FakeGnomeSession* raw = s.get();
  Error err = s->BusService::start(address, "org.gnome.SessionManager", [raw](sd_bus* bus) {
    return sd_bus_add_object_vtable(bus, nullptr, "/org/gnome/SessionManager", "org.gnome.SessionManager", kGsmManager,
                                    raw);
  });
  if (err) return fail(err);
  return s;
}

FakeGnomeSession::~FakeGnomeSession() {
  // Ends the thread first, as its handlers use inhibitors_ and the slots released here.
  stop();
  for (auto& [cookie, inh] : inhibitors_) sd_bus_slot_unref(inh.slot);
}

uint32_t FakeGnomeSession::add(sd_bus* bus, const std::string& app_id, const std::string& reason, uint32_t flags) {
  // Cookies start at 1 and are not reused, so the first inhibitor gets the path ending in
  // Inhibitor1.
  uint32_t cookie = ++next_cookie_;
  Inhibitor& inh = inhibitors_[cookie];
  inh = Inhibitor{app_id, reason, flags, sprintf("/org/gnome/SessionManager/Inhibitor%d", cookie), nullptr};
  // The entry's address becomes the userdata of its object; this holds because a std::map does not
  // move its elements when others come or go. The object is registered before the signal, so a
  // listener can query it straight away.
  sd_bus_add_object_vtable(bus, &inh.slot, inh.path.c_str(), "org.gnome.SessionManager.Inhibitor", kGsmInhibitor,
                           &inh);
  sd_bus_emit_signal(bus, "/org/gnome/SessionManager", "org.gnome.SessionManager", "InhibitorAdded", "o",
                     inh.path.c_str());
  return cookie;
}

void FakeGnomeSession::remove(sd_bus* bus, uint32_t cookie) {
  auto it = inhibitors_.find(cookie);
  if (it == inhibitors_.end()) return;
  // Copied because the signal needs the path after the entry is gone. The slot is released before
  // the erase, so no object is left pointing at a destroyed entry.
  std::string path = it->second.path;
  sd_bus_slot_unref(it->second.slot);
  inhibitors_.erase(it);
  sd_bus_emit_signal(bus, "/org/gnome/SessionManager", "org.gnome.SessionManager", "InhibitorRemoved", "o",
                     path.c_str());
}

uint32_t FakeGnomeSession::inhibit(const std::string& app_id, const std::string& reason, uint32_t flags) {
  uint32_t cookie = 0;
  on_thread([&](sd_bus* bus) { cookie = add(bus, app_id, reason, flags); });
  return cookie;
}

void FakeGnomeSession::uninhibit(uint32_t cookie) {
  on_thread([&](sd_bus* bus) { remove(bus, cookie); });
}

// ---- logind -------------------------------------------------------------------------------------

Result<std::unique_ptr<FakeLogind>> FakeLogind::start(const std::string& address) {
  std::unique_ptr<FakeLogind> s(new FakeLogind());
  FakeLogind* raw = s.get();
  Error err = s->BusService::start(address, "org.freedesktop.login1", [raw](sd_bus* bus) {
    return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    kLogindManager, raw);
  });
  if (err) return fail(err);
  return s;
}

FakeLogind::~FakeLogind() {
  stop();
  for (Taken& t : taken_) {
    ::close(t.read_fd);
    if (t.keep_fd >= 0) ::close(t.keep_fd);
  }
}

// Close-on-exec keeps both ends out of programs the test starts; an inherited write end would make
// the lock look held for as long as such a program ran.
int FakeLogind::take(const Lock& lock) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return -errno;
  taken_.push_back(Taken{lock, fds[0], -1});
  return fds[1];
}

std::vector<FakeLogind::Lock> FakeLogind::locks() {
  std::vector<Lock> out;
  on_thread([&](sd_bus*) {
    // Released locks stay in taken_, so the result also shows what was taken and let go; held is
    // worked out afresh on a copy.
    for (const Taken& t : taken_) {
      Lock l = t.lock;
      pollfd p{t.read_fd, POLLIN, 0};
      l.held = !(::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0);
      out.push_back(l);
    }
  });
  return out;
}

void FakeLogind::add_lock(const std::string& what, const std::string& who, const std::string& why,
                          const std::string& mode) {
  on_thread([&](sd_bus*) {
    int fd = take(Lock{what, who, why, mode, true});
    // The last entry is the one take just added, as nothing else runs on this thread in between.
    // The kept write end stays open until the destructor.
    if (fd >= 0) taken_.back().keep_fd = fd;
  });
}

void FakeLogind::prepare_for_sleep(bool start) {
  on_thread([&](sd_bus* bus) {
    // Set before the signal goes out, so a client that reads the property on receiving it gets the
    // new value.
    preparing_ = start;
    sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       static_cast<int>(start));
  });
}

}  // namespace hv::testing
