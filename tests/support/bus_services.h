// Stand-ins, on a test's own dbus-daemon, for the desktop services that cannot run here: GNOME's
// session manager (gnome-session needs a whole session) and logind (it needs systemd as PID 1).
// Each speaks the real one's names, interfaces, signatures and signals, through sd-bus on a
// thread of its own, and is driven by the test as the programs around the real one would drive it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

struct sd_bus;
struct sd_bus_slot;

namespace hv::testing {

// A name on a bus, served on a thread of its own until the end.
class BusService {
 public:
  virtual ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Runs fn on the service's thread (sd-bus's objects are that thread's alone) and waits for it.
  void on_thread(const std::function<void(sd_bus*)>& fn);

 protected:
  BusService() = default;
  // Connects to the bus at `address`, lets `setup` add the objects, takes `name` and starts serving.
  Error start(const std::string& address, const std::string& name, const std::function<int(sd_bus*)>& setup);
  // Ends the thread; the subclass calls it before its own members go.
  void stop();

 private:
  void loop();

  sd_bus* bus_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
};

// org.gnome.SessionManager at /org/gnome/SessionManager: Inhibit, Uninhibit, IsInhibited,
// GetInhibitors, the signals InhibitorAdded and InhibitorRemoved, and an
// org.gnome.SessionManager.Inhibitor object for each inhibitor (GetAppId, GetReason, GetFlags,
// GetToplevelXid, GetClientId).
class FakeGnomeSession : public BusService {
 public:
  static Result<std::unique_ptr<FakeGnomeSession>> start(const std::string& address);
  ~FakeGnomeSession() override;

  // What a player's Inhibit call does (flags: 1 logout, 2 user switch, 4 suspend, 8 idle): the
  // cookie.
  uint32_t inhibit(const std::string& app_id, const std::string& reason, uint32_t flags);
  void uninhibit(uint32_t cookie);
  // IsInhibited calls so far.
  int is_inhibited_calls() const { return is_inhibited_calls_; }

  struct Inhibitor {
    std::string app_id;
    std::string reason;
    uint32_t flags = 0;
    std::string path;
    sd_bus_slot* slot = nullptr;
  };
  // For the handlers, on the service's thread.
  std::map<uint32_t, Inhibitor> inhibitors_;
  std::atomic<int> is_inhibited_calls_{0};
  uint32_t add(sd_bus* bus, const std::string& app_id, const std::string& reason, uint32_t flags);
  void remove(sd_bus* bus, uint32_t cookie);

 private:
  FakeGnomeSession() = default;
  uint32_t next_cookie_ = 0;
};

// org.freedesktop.login1 at /org/freedesktop/login1, org.freedesktop.login1.Manager: Inhibit (the
// lock as the write end of a pipe, held until every copy is closed), ListInhibitors, the property
// PreparingForSleep and the signal PrepareForSleep.
class FakeLogind : public BusService {
 public:
  static Result<std::unique_ptr<FakeLogind>> start(const std::string& address);
  ~FakeLogind() override;

  struct Lock {
    std::string what, who, why, mode;
    bool held = false;  // some copy of its descriptor is still open
  };
  // Every lock taken so far, in order, with whether it is held now.
  std::vector<Lock> locks();
  // A lock held by another program (the test itself) for as long as the stand-in runs.
  void add_lock(const std::string& what, const std::string& who, const std::string& why, const std::string& mode);
  // What logind does before a suspend (true) and after the machine woke (false).
  void prepare_for_sleep(bool start);

  // For the handlers, on the service's thread.
  struct Taken {
    Lock lock;
    int read_fd = -1;  // POLLHUP once the lock is let go
    int keep_fd = -1;  // the write end of a lock the stand-in keeps itself
  };
  std::vector<Taken> taken_;
  bool preparing_ = false;
  int take(const Lock& lock);  // the write end to hand out, or -errno

 private:
  FakeLogind() = default;
};

}  // namespace hv::testing
