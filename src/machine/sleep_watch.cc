#include "machine/sleep_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/thread.h"

namespace hv::machine {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// The longest the watch's thread waits in one go while sd-bus has a timeout of its own pending.
constexpr int kPollCapMs = 1000;

int ms_of(std::chrono::milliseconds d) { return static_cast<int>(std::min<int64_t>(d.count(), INT32_MAX)); }

}  // namespace

// sd-bus's callbacks on the watch's connection; they run on the watch's thread.
struct SleepHooks {
  static int on_prepare(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* w = static_cast<SleepWatch*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    int start = 0;
    // Anyone may send a signal of this name to us; only logind's counts.
    if (w->owner_.empty() || sender == nullptr || w->owner_ != sender) return 0;
    if (sd_bus_message_read(m, "b", &start) > 0) w->set_sleeping(start != 0);
    return 0;
  }
  static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    auto* w = static_cast<SleepWatch*>(userdata);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) <= 0 || new_owner == nullptr) return 0;
    w->owner_ = new_owner;
    // A logind that went away will not say that the machine woke up.
    if (w->owner_.empty()) w->set_sleeping(false);
    return 0;
  }
  static int on_owner(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    const char* owner = nullptr;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "s", &owner) > 0 && owner != nullptr) {
      static_cast<SleepWatch*>(userdata)->owner_ = owner;
    }
    return 0;
  }
  static int on_preparing(sd_bus_message* m, void* userdata, sd_bus_error* /*ret_error*/) {
    int preparing = 0;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "v", "b", &preparing) > 0) {
      static_cast<SleepWatch*>(userdata)->set_sleeping(preparing != 0);
    }
    return 0;
  }
};

// The lock of one unit and its place among the callbacks.
struct SleepWatch::UnitHold {
  std::shared_ptr<SleepWatch> watch;
  uint64_t id = 0;
  int fd = -1;
  ~UnitHold() {
    {
      std::lock_guard<std::mutex> lock(watch->mu_);
      watch->on_sleep_.erase(id);
    }
    if (fd >= 0) ::close(fd);  // logind lets the sleep go on once every delay lock is closed
  }
};

SleepWatch::SleepWatch(std::string address, SleepTuning tuning)
    : address_(std::move(address)),
      tuning_(std::move(tuning)),
      calls_(address_, tuning_.call_timeout, tuning_.call_timeout, "system bus") {}

Result<std::shared_ptr<SleepWatch>> SleepWatch::start(const std::string& address, SleepTuning tuning) {
  std::shared_ptr<SleepWatch> w(new SleepWatch(address, std::move(tuning)));
  Result<BusReply> owner =
      w->calls_.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
                     [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kLogind); });
  if (!owner) return fail(owner.error());
  w->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop_fd_ < 0) return fail(errorf("eventfd: %s", errno_text(errno)));
  Result<std::thread> t = start_thread("sleep watch", [raw = w.get()] { raw->run(); });
  if (!t) return fail(t.error());
  w->thread_ = std::move(*t);
  return w;
}

SleepWatch::~SleepWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
    (void)n;  // an eventfd's counter takes 1 until it is near 2^64: the write cannot fail here
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool SleepWatch::sleeping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeping_;
}

void SleepWatch::set_sleeping(bool sleeping) {
  std::lock_guard<std::mutex> lock(mu_);
  if (sleeping == sleeping_) return;
  sleeping_ = sleeping;
  // Called under the lock, so that a unit's guard, which takes it to leave, outlives its call.
  if (sleeping) {
    for (auto& [id, on_sleep] : on_sleep_) on_sleep();
  }
}

std::shared_ptr<void> SleepWatch::hold_off(std::function<void()> on_sleep) {
  auto hold = std::make_shared<UnitHold>();
  hold->watch = shared_from_this();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sleeping_) {
      on_sleep();
      return hold;
    }
    hold->id = ++next_id_;
    on_sleep_.emplace(hold->id, std::move(on_sleep));
  }
  if (!tuning_.on_battery || !tuning_.on_battery()) hold->fd = take_lock();
  return hold;
}

int SleepWatch::take_lock() {
  std::lock_guard<std::mutex> lock(calls_mu_);
  Result<BusReply> reply = calls_.call({kLogind, kLogindPath, kManager, "Inhibit"}, [](sd_bus_message* m) {
    return sd_bus_message_append(m, "ssss", "sleep", "hv-agent", "running a work unit", "delay");
  });
  int fd = -1;
  Error err;
  if (!reply) {
    err = reply.error();
  } else if (int r = sd_bus_message_read(reply->get(), "h", &fd); r <= 0) {
    err = errorf("read the lock: %s", errno_text(r < 0 ? -r : EBADMSG));
  } else if ((fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) {  // the reply owns the one it carries
    err = errorf("keep the lock: %s", errno_text(errno));
  }
  if (err) {
    if (!lock_failing_) logf("no sleep lock: %v", err);
    lock_failing_ = true;
    return -1;
  }
  lock_failing_ = false;
  return fd;
}

void SleepWatch::open() {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  // The watches go out first, then the questions: the bus answers them after it set the watches up,
  // so that no change falls between the answer and the first signal.
  if (r >= 0) {
    r = sd_bus_match_signal_async(bus, nullptr, kLogind, kLogindPath, kManager, "PrepareForSleep",
                                  SleepHooks::on_prepare, nullptr, this);
  }
  if (r >= 0) {
    r = sd_bus_add_match_async(bus, nullptr,
                               "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                               "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                               SleepHooks::on_owner_changed, nullptr, this);
  }
  if (r >= 0) {
    r = sd_bus_call_method_async(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", SleepHooks::on_owner, this, "s", kLogind);
  }
  if (r >= 0) {
    r = sd_bus_call_method_async(bus, nullptr, kLogind, kLogindPath, "org.freedesktop.DBus.Properties", "Get",
                                 SleepHooks::on_preparing, this, "ss", kManager, "PreparingForSleep");
  }
  if (r < 0) {
    if (bus != nullptr) sd_bus_close_unref(bus);
    return;
  }
  bus_ = bus;
}

void SleepWatch::close_bus() {
  if (bus_ != nullptr) bus_ = sd_bus_close_unref(bus_);
  owner_.clear();
}

void SleepWatch::run() {
  for (;;) {
    if (bus_ == nullptr) open();
    int timeout_ms = ms_of(tuning_.retry_after);
    if (bus_ != nullptr) {
      int r = 0;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0 || sd_bus_is_open(bus_) <= 0) close_bus();
    }
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {-1, 0, 0}};
    if (bus_ != nullptr) {
      fds[1].fd = sd_bus_get_fd(bus_);
      int events = sd_bus_get_events(bus_);
      fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
      uint64_t until = 0;
      // sd-bus's own timeouts (a call not answered) are acted on by sd_bus_process.
      timeout_ms = sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX ? kPollCapMs : -1;
    }
    if (::poll(fds, 2, timeout_ms) > 0 && fds[0].revents != 0) break;
  }
  close_bus();
}

}  // namespace hv::machine
