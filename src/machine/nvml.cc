#include "machine/nvml.h"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/duration.h"
#include "base/format.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "machine/nvml_api.h"
#include "machine/runtime_pm.h"

namespace hv::machine {
namespace {

constexpr unsigned long long kMiB = 1024 * 1024;
// More devices than any machine holds: a larger count is a library in trouble, and sizing the
// question's tables by it would exhaust the memory.
constexpr unsigned int kMaxDevices = 1024;

// The library's entry points, looked up by name.
struct Api {
  decltype(&nvmlInit_v2) init = nullptr;
  decltype(&nvmlShutdown) shutdown = nullptr;
  decltype(&nvmlErrorString) error_string = nullptr;
  decltype(&nvmlDeviceGetCount_v2) count = nullptr;
  decltype(&nvmlDeviceGetHandleByIndex_v2) handle_by_index = nullptr;
  decltype(&nvmlDeviceGetName) name = nullptr;
  decltype(&nvmlDeviceGetUUID) uuid = nullptr;
  decltype(&nvmlDeviceGetMemoryInfo) memory = nullptr;
  decltype(&nvmlDeviceGetUtilizationRates) utilization = nullptr;
  // Entry points a library may lack, null then.
  decltype(&nvmlDeviceGetTemperatureV) temperature_v = nullptr;
  decltype(&nvmlDeviceGetTemperature) temperature = nullptr;
  decltype(&nvmlDeviceGetComputeRunningProcesses_v3) processes = nullptr;  // _v3, else _v2: one record
  const char* processes_call = nullptr;
  decltype(&nvmlDeviceGetComputeRunningProcesses) processes_v1 = nullptr;
};

// The process's one copy of the library. Questions come from the work loop and the start-up, one
// at a time in practice; the lock keeps the opening and the initialisation single anyway.
struct Library {
  std::mutex mu;
  std::string name = kNvmlLibrary;
  bool tried = false;  // dlopen was tried; its outcome is final
  void* handle = nullptr;
  Error open_err;
  Api api;
  bool initialised = false;
};

Library& library() {
  // Never destroyed: the library stays open until the process ends.
  static Library* lib = new Library;
  return *lib;
}

std::string dl_error() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}

template <class F>
bool look_up(void* handle, const char* symbol, F& out, Error& err) {
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
  if (out == nullptr) err = errorf("nvml: %s", dl_error());
  return out != nullptr;
}

template <class F>
bool look_up_optional(void* handle, const char* symbol, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
  return out != nullptr;
}

Error open_locked(Library& lib) {
  if (lib.tried) return lib.open_err;
  lib.tried = true;
  void* h = ::dlopen(lib.name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    lib.open_err = errorf("nvml: %s", dl_error());
    return lib.open_err;
  }
  Api a;
  Error err;
  bool ok = look_up(h, "nvmlInit_v2", a.init, err) && look_up(h, "nvmlShutdown", a.shutdown, err) &&
            look_up(h, "nvmlErrorString", a.error_string, err) &&
            look_up(h, "nvmlDeviceGetCount_v2", a.count, err) &&
            look_up(h, "nvmlDeviceGetHandleByIndex_v2", a.handle_by_index, err) &&
            look_up(h, "nvmlDeviceGetName", a.name, err) && look_up(h, "nvmlDeviceGetUUID", a.uuid, err) &&
            look_up(h, "nvmlDeviceGetMemoryInfo", a.memory, err) &&
            look_up(h, "nvmlDeviceGetUtilizationRates", a.utilization, err);
  if (!ok) {
    ::dlclose(h);
    lib.open_err = err;
    return err;
  }
  look_up_optional(h, "nvmlDeviceGetTemperatureV", a.temperature_v);
  look_up_optional(h, "nvmlDeviceGetTemperature", a.temperature);
  if (look_up_optional(h, "nvmlDeviceGetComputeRunningProcesses_v3", a.processes)) {
    a.processes_call = "nvmlDeviceGetComputeRunningProcesses_v3";
  } else if (look_up_optional(h, "nvmlDeviceGetComputeRunningProcesses_v2", a.processes)) {
    a.processes_call = "nvmlDeviceGetComputeRunningProcesses_v2";
  }
  look_up_optional(h, "nvmlDeviceGetComputeRunningProcesses", a.processes_v1);
  lib.handle = h;
  lib.api = a;
  return {};
}

Error call_error(const Api& api, const char* call, nvmlReturn_t r) {
  const char* text = api.error_string(r);
  return errorf("nvml: %s: %s", call, text != nullptr ? text : "unknown error");
}

// The text NVML wrote into a buffer of `size` bytes, up to its NUL.
std::string buffer_text(const char* buf, size_t size) { return std::string(buf, ::strnlen(buf, size)); }

// One question's view of the devices: handles and UUIDs fetched once each.
class Devices {
 public:
  Devices(const Api& api, unsigned int count) : api_(api), handles_(count, nullptr), uuids_(count) {}

  Result<nvmlDevice_t> handle(int64_t i) {
    nvmlDevice_t& h = handles_[static_cast<size_t>(i)];
    if (h == nullptr) {
      if (nvmlReturn_t r = api_.handle_by_index(static_cast<unsigned int>(i), &h); r != NVML_SUCCESS) {
        h = nullptr;
        return fail(call_error(api_, "nvmlDeviceGetHandleByIndex_v2", r));
      }
    }
    return h;
  }

  Result<std::string> uuid(int64_t i) {
    std::string& u = uuids_[static_cast<size_t>(i)];
    if (!u.empty()) return u;
    Result<nvmlDevice_t> h = handle(i);
    if (!h) return fail(h.error());
    char buf[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
    if (nvmlReturn_t r = api_.uuid(*h, buf, sizeof buf); r != NVML_SUCCESS) {
      return fail(call_error(api_, "nvmlDeviceGetUUID", r));
    }
    u = buffer_text(buf, sizeof buf);
    return u;
  }

  const std::vector<std::string>& uuids() const { return uuids_; }

 private:
  const Api& api_;
  std::vector<nvmlDevice_t> handles_;
  std::vector<std::string> uuids_;
};

// The card at index i; nullopt for one without a name. `identify` adds its index and UUID.
Result<std::optional<GpuCard>> card_at(const Api& api, Devices& devices, int64_t i, bool identify) {
  Result<nvmlDevice_t> h = devices.handle(i);
  if (!h) return fail(h.error());
  char name[NVML_DEVICE_NAME_V2_BUFFER_SIZE] = {};
  if (nvmlReturn_t r = api.name(*h, name, sizeof name); r != NVML_SUCCESS) {
    return fail(call_error(api, "nvmlDeviceGetName", r));
  }
  nvmlMemory_t mem{};
  if (nvmlReturn_t r = api.memory(*h, &mem); r != NVML_SUCCESS) {
    return fail(call_error(api, "nvmlDeviceGetMemoryInfo", r));
  }
  nvmlUtilization_t util{};
  nvmlReturn_t util_r = api.utilization(*h, &util);
  // A card that cannot tell its utilisation still counts, with the utilisation unknown, as
  // nvidia-smi's "[N/A]" does.
  if (util_r != NVML_SUCCESS && util_r != NVML_ERROR_NOT_SUPPORTED) {
    return fail(call_error(api, "nvmlDeviceGetUtilizationRates", util_r));
  }
  GpuCard card;
  card.name = std::string(trim_space(buffer_text(name, sizeof name)));
  if (card.name.empty()) return std::optional<GpuCard>();
  card.vram_mb = static_cast<int64_t>(mem.total / kMiB);
  if (util_r == NVML_SUCCESS) {
    card.util_percent = util.gpu;
    card.util_known = true;
  }
  if (identify) {
    Result<std::string> u = devices.uuid(i);
    if (!u) return fail(u.error());
    card.index = i;
    card.uuid = *u;
  }
  return std::optional<GpuCard>(std::move(card));
}

// What a question does with the library once it is open and initialised: `indices` are the cards
// `visible` leaves (every card when nullopt), and the answer goes where the work keeps it.
using Work = std::function<Error(const Api& api, Devices& devices, const std::vector<int64_t>& indices)>;

// One question, asked on a thread of its own so that the asker can stop waiting: the library's
// calls cannot be interrupted, and a wedged driver can hold one for ever.
struct Question {
  std::optional<VisibleList> visible;
  Work work;
  // Shut the library down after the answer: the GPU may runtime-suspend, and an initialised
  // library holds it awake.
  bool release = false;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
};

// How questions are bounded, and the question that outlived its bound, if any.
struct Bounds {
  std::mutex mu;
  Context stop = Context::background();
  Clock::duration limit = kNvmlTimeLimit;
  std::shared_ptr<Question> late;
};

Bounds& bounds() {
  static Bounds* b = new Bounds;  // never destroyed: a late question's thread may outlive main
  return *b;
}

Error ask_library(const std::optional<VisibleList>& visible, const Work& work) {
  Library& lib = library();
  std::lock_guard<std::mutex> lock(lib.mu);
  if (Error err = open_locked(lib)) return err;
  const Api& api = lib.api;
  if (!lib.initialised) {
    if (nvmlReturn_t r = api.init(); r != NVML_SUCCESS) return call_error(api, "nvmlInit_v2", r);
    lib.initialised = true;
  }
  unsigned int count = 0;
  if (nvmlReturn_t r = api.count(&count); r != NVML_SUCCESS) return call_error(api, "nvmlDeviceGetCount_v2", r);
  if (count == 0) return Error::make("nvml: no GPU listed");
  if (count > kMaxDevices) {
    return errorf("nvml: nvmlDeviceGetCount_v2: %d devices, more than the %d a machine can hold",
                  static_cast<int64_t>(count), static_cast<int64_t>(kMaxDevices));
  }

  Devices devices(api, count);
  std::vector<int64_t> indices;
  if (!visible) {
    for (unsigned int i = 0; i < count; ++i) indices.push_back(i);
  } else {
    // Only a list by UUID needs every card's UUID; a list by index touches its own cards alone.
    if (visible->by_uuid) {
      for (unsigned int i = 0; i < count; ++i) {
        if (Result<std::string> u = devices.uuid(i); !u) return u.error();
      }
    }
    indices = resolve_visible(*visible, count, devices.uuids());
  }
  return work(api, devices, indices);
}

// ask_library, then the shutdown a GPU that may sleep needs.
Error ask_and_release(const std::optional<VisibleList>& visible, const Work& work, bool release) {
  Error err = ask_library(visible, work);
  if (release) {
    Library& lib = library();
    std::lock_guard<std::mutex> lock(lib.mu);
    if (lib.initialised) {
      (void)lib.api.shutdown();  // nothing to do about a failed shutdown; the next question initialises anew
      lib.initialised = false;
    }
  }
  return err;
}

// Asks one question within the bounds. The work writes its answer into memory it shares with the
// asker: a question left to its thread may write it after the asker has gone.
Error ask(const std::optional<VisibleList>& visible, Work work) {
  Bounds& b = bounds();
  Context stop;
  Clock::duration limit{};
  {
    std::lock_guard<std::mutex> lock(b.mu);
    if (b.late) {
      std::lock_guard<std::mutex> late_lock(b.late->mu);
      if (!b.late->done) return Error::make("nvml: an earlier call has not returned");
    }
    b.late.reset();
    stop = b.stop;
    limit = b.limit;
  }
  if (stop.done()) return errorf("nvml: %w", stop.err());

  auto q = std::make_shared<Question>();
  q->visible = visible;
  q->work = std::move(work);
  q->release = nvidia_gpus_may_suspend();
  Result<std::thread> asker = start_thread("NVML question", [q] {
    Error err = ask_and_release(q->visible, q->work, q->release);
    std::lock_guard<std::mutex> lock(q->mu);
    q->err = std::move(err);
    q->done = true;
    q->cv.notify_all();
  });
  if (!asker) return errorf("nvml: %w", asker.error());
  asker->detach();
  uint64_t id = stop.on_done([q] {
    std::lock_guard<std::mutex> lock(q->mu);  // so that the wake cannot fall between the test and the wait
    q->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock<std::mutex> lock(q->mu);
    done = q->cv.wait_for(lock, limit, [&] { return q->done || stop.done(); }) && q->done;
  }
  if (id != 0) stop.remove_on_done(id);
  if (done) return q->err;  // written once, before done was set
  {
    // Left to its thread; until it returns every question fails at once, without a thread of its own.
    std::lock_guard<std::mutex> lock(b.mu);
    b.late = q;
  }
  if (stop.done()) return errorf("nvml: %w", stop.err());
  return errorf("nvml: no answer within %s", format_duration(limit));
}

// The GPU core's temperature: the versioned call where the library has it and the card answers
// it, else the older one.
Result<int64_t> temperature_of(const Api& api, nvmlDevice_t h) {
  if (api.temperature_v != nullptr) {
    nvmlTemperature_t t{};
    t.version = nvmlTemperature_v1;
    t.sensorType = NVML_TEMPERATURE_GPU;
    nvmlReturn_t r = api.temperature_v(h, &t);
    if (r == NVML_SUCCESS) return t.temperature;
    bool older_may_answer = r == NVML_ERROR_NOT_SUPPORTED || r == NVML_ERROR_FUNCTION_NOT_FOUND ||
                            r == NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    if (api.temperature == nullptr || !older_may_answer) {
      return fail(call_error(api, "nvmlDeviceGetTemperatureV", r));
    }
  }
  if (api.temperature == nullptr) {
    return fail(Error::make("nvml: the library has neither nvmlDeviceGetTemperatureV nor nvmlDeviceGetTemperature"));
  }
  unsigned int t = 0;
  if (nvmlReturn_t r = api.temperature(h, NVML_TEMPERATURE_GPU, &t); r != NVML_SUCCESS) {
    return fail(call_error(api, "nvmlDeviceGetTemperature", r));
  }
  return static_cast<int64_t>(t);
}

// More compute processes on one GPU than any runs: a larger count is a library in trouble.
constexpr unsigned int kMaxProcesses = 4096;

// The compute processes of one GPU, appended to `pids`. The list can grow between the call that
// sizes it and the one that fills it, so a short room is asked again, with some to spare.
Error processes_of(const Api& api, nvmlDevice_t h, std::vector<int64_t>& pids) {
  const char* call = api.processes != nullptr ? api.processes_call : "nvmlDeviceGetComputeRunningProcesses";
  if (api.processes == nullptr && api.processes_v1 == nullptr) {
    return Error::make("nvml: the library has no nvmlDeviceGetComputeRunningProcesses");
  }
  unsigned int room = 16;
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned int n = room;
    nvmlReturn_t r;
    std::vector<int64_t> found;
    if (api.processes != nullptr) {
      std::vector<nvmlProcessInfo_t> infos(room);
      r = api.processes(h, &n, infos.data());
      for (unsigned int i = 0; r == NVML_SUCCESS && i < n && i < room; ++i) found.push_back(infos[i].pid);
    } else {
      std::vector<nvmlProcessInfo_v1_t> infos(room);
      r = api.processes_v1(h, &n, infos.data());
      for (unsigned int i = 0; r == NVML_SUCCESS && i < n && i < room; ++i) found.push_back(infos[i].pid);
    }
    if (r == NVML_SUCCESS) {
      pids.insert(pids.end(), found.begin(), found.end());
      return {};
    }
    // A card that cannot list its processes has none this agent could tell from its own.
    if (r == NVML_ERROR_NOT_SUPPORTED) return {};
    if (r != NVML_ERROR_INSUFFICIENT_SIZE) return call_error(api, call, r);
    if (n > kMaxProcesses) {
      return errorf("nvml: %s: %d processes, more than the %d a GPU runs", call, static_cast<int64_t>(n),
                    static_cast<int64_t>(kMaxProcesses));
    }
    room = std::max(room, n) + 8;
  }
  return errorf("nvml: %s: the list kept growing", call);
}

}  // namespace

Result<std::vector<GpuCard>> nvml_cards(const std::optional<VisibleList>& visible) {
  auto cards = std::make_shared<std::vector<GpuCard>>();
  Error err = ask(visible, [cards, identify = visible.has_value()](const Api& api, Devices& devices,
                                                                    const std::vector<int64_t>& indices) -> Error {
    for (int64_t i : indices) {
      Result<std::optional<GpuCard>> card = card_at(api, devices, i, identify);
      if (!card) return card.error();
      if (*card) cards->push_back(std::move(**card));
    }
    if (cards->empty() && !identify) return Error::make("nvml: no GPU with a name");
    return {};
  });
  if (err) return fail(err);
  return std::move(*cards);  // the question is over: nothing else holds it
}

Result<std::vector<int64_t>> nvml_temperatures(const std::optional<VisibleList>& visible) {
  auto temps = std::make_shared<std::vector<int64_t>>();
  Error err = ask(visible, [temps](const Api& api, Devices& devices, const std::vector<int64_t>& indices) -> Error {
    for (int64_t i : indices) {
      Result<nvmlDevice_t> h = devices.handle(i);
      if (!h) return h.error();
      Result<int64_t> t = temperature_of(api, *h);
      if (!t) return t.error();
      temps->push_back(*t);
    }
    return {};
  });
  if (err) return fail(err);
  return std::move(*temps);
}

Result<std::vector<int64_t>> nvml_compute_pids(const std::optional<VisibleList>& visible) {
  auto pids = std::make_shared<std::vector<int64_t>>();
  Error err = ask(visible, [pids](const Api& api, Devices& devices, const std::vector<int64_t>& indices) -> Error {
    for (int64_t i : indices) {
      Result<nvmlDevice_t> h = devices.handle(i);
      if (!h) return h.error();
      if (Error e = processes_of(api, *h, *pids)) return e;
    }
    return {};
  });
  if (err) return fail(err);
  return std::move(*pids);
}

void bound_nvml(const Context& stop, Clock::duration limit) {
  Bounds& b = bounds();
  std::lock_guard<std::mutex> lock(b.mu);
  b.stop = stop;
  b.limit = limit;
}

void use_nvml_library(std::string name) {
  Library& lib = library();
  std::lock_guard<std::mutex> lock(lib.mu);
  if (lib.handle != nullptr) {
    if (lib.initialised) (void)lib.api.shutdown();  // nothing to do about a failed shutdown
    ::dlclose(lib.handle);
  }
  lib.name = std::move(name);
  lib.tried = false;
  lib.handle = nullptr;
  lib.open_err = {};
  lib.api = {};
  lib.initialised = false;
}

}  // namespace hv::machine
