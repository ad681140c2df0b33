#include "agent/unit.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/payload.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/publish.h"
#include "base/service_notify.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace hv::agent {
namespace {

constexpr size_t kMaxOutputText = 65536;
constexpr size_t kMaxRefBytes = 64;
// Hex digits of the raw id's SHA-256 in a name that sanitizing changed.
constexpr size_t kRefHashChars = 16;
// Leases longer than this are treated as this long, so that the count of seconds cannot overflow
// the clock's nanoseconds (the deadline itself saturates); a century is unbounded for every
// practical purpose.
constexpr int64_t kMaxLeaseSeconds = int64_t{100} * 365 * 24 * 3600;

// The one-place slot through which the watcher tells unit execution why it stood the unit down.
class ReasonSlot {
 public:
  // Never waits; a reason that finds the slot full is dropped.
  void put(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reason_) reason_ = reason;
  }
  std::optional<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(reason_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::string> reason_;
};

struct Abandonment {
  bool abandoned = false;
  bool stopping = false;
  std::string reason;
  bool owner_back = false;  // the presence watcher stood the run down
};

Abandonment abandoned_by(const Context& stop, const Context& lease, ReasonSlot& slot) {
  if (!lease.done()) return {};
  if (stop.done()) return {true, true, ""};
  if (std::optional<std::string> reason = slot.take()) return {true, false, std::move(*reason), true};
  if (is(lease.err(), err_deadline_exceeded())) return {true, false, "lease expired"};
  return {true, false, "run cancelled"};
}

Clock::duration lease_duration(int64_t seconds) {
  if (seconds > kMaxLeaseSeconds) seconds = kMaxLeaseSeconds;
  return std::chrono::seconds(seconds);
}

// Elapsed time rounded to the millisecond, halves away from zero.
Duration rounded_since(Clock::time_point start) {
  auto ns = std::chrono::duration_cast<Duration>(Clock::now() - start).count();
  constexpr int64_t kMs = 1000000;
  return Duration((ns + kMs / 2) / kMs * kMs);
}

// Creates dir with its missing parents, each with mode 0700 whatever the umask (one at a time,
// outermost first, so that a narrow umask cannot lock us out of the next level); directories
// that were already there keep their modes. Each new one is synced into its parent, so that a
// power cut cannot take the directory, and the output published in it, away.
Error make_output_dirs(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::string p = path_clean(dir); p != "/" && p != "."; p = path_dir(p)) {
    Result<struct stat> st = lstat_path(p);
    if (st || !is(st.error(), err_not_exist())) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error err = mkdir_all_synced(*it, 0700)) return err;
    if (Error err = chmod_path(*it, 0700)) return err;
  }
  // Whatever was there must be a directory we can use; this also reports a file in the way.
  return mkdir_all(dir, 0700);
}

// The result names this file as done work, so it is on disk whole before the result goes: written
// under a hidden temporary name, synced and renamed into place. A failure part-way (a full disk)
// leaves nothing under the name, and the unit's next attempt writes its own.
Error write_output_file(const std::string& path, std::string_view text) {
  return publish_file(path, text, 0600, "." + path_base(path) + ".part-*");
}

// Whether the text's last character is a complete, valid UTF-8 encoding.
bool last_char_valid(std::string_view s) {
  size_t start = s.size() - 1;
  size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [c, len] = decode_utf8(s, start);
  if (start + len != s.size()) return false;
  return !(c == 0xFFFD && len == 1);
}

}  // namespace

std::string truncate_output_text(std::string_view text) {
  if (text.size() <= kMaxOutputText) return std::string(text);
  std::string_view cut = text.substr(0, kMaxOutputText);
  while (!cut.empty() && !last_char_valid(cut)) cut.remove_suffix(1);
  return std::string(cut);
}

std::string sanitize_ref(std::string_view id) {
  std::string out;
  out.reserve(std::min(id.size(), kMaxRefBytes));
  for (size_t pos = 0; pos < id.size() && out.size() < kMaxRefBytes;) {
    auto [c, len] = decode_utf8(id, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
    pos += len;
  }
  if (!out.empty() && out == id) return out;
  // Replacing or cutting made the name from several ids ("u.1" and "u:1", or two long ids with one
  // beginning): the raw id's hash after a '.', which no name kept as it is holds, keeps them apart.
  out.resize(std::min(out.size(), kMaxRefBytes - 1 - kRefHashChars));
  if (out.empty()) out = "unit";
  out += '.';
  out += sha256_hex(id).substr(0, kRefHashChars);
  return out;
}

std::string cached_model_path(const modelcache::Cache& cache, const std::string& id1, const std::string& id2) {
  for (const std::string* id : {&id1, &id2}) {
    if (!trim_space(*id).empty() && cache.has(*id)) return cache.path(*id);
  }
  return {};
}

Result<std::string> write_output(const std::string& outputs_dir, const client::Unit& unit, std::string_view text) {
  std::string dir = path_join(outputs_dir, sanitize_ref(unit.job_id));
  if (Error err = make_output_dirs(dir)) return fail(errorf("create output dir %s: %w", dir, err));
  std::string file = path_join(dir, sprintf("%s-%d.txt", sanitize_ref(unit.unit_id), unit.attempt));
  if (Error err = write_output_file(file, text)) return fail(errorf("write output %s: %w", file, err));
  Result<std::string> abs = make_absolute(file);
  return "file://" + (abs ? *abs : file);
}

static_assert(
    [] {
      for (size_t i = 0; i < kUnitEndings.size(); ++i) {
        if (static_cast<size_t>(kUnitEndings[i]) != i) return false;
      }
      return kUnitEndings.back() == UnitEnding::kStopped;
    }(),
    "kUnitEndings lists every ending once, in enumerator order");

std::string_view ending_name(UnitEnding ending) {
  switch (ending) {
    case UnitEnding::kDone: return "done";
    case UnitEnding::kNoPayload: return "no_payload";
    case UnitEnding::kPayloadRefused: return "payload_refused";
    case UnitEnding::kModelMissing: return "model_missing";
    case UnitEnding::kBackendLacksModel: return "backend_lacks_model";
    case UnitEnding::kFailed: return "failed";
    case UnitEnding::kAbandoned: return "abandoned";
    case UnitEnding::kOutputNotWritten: return "output_not_written";
    case UnitEnding::kResultRejected: return "result_rejected";
    case UnitEnding::kStopped: return "stopped";
  }
  return "unknown";
}

namespace {

// A step of unit execution either hands its result to the next one or ends the unit.
template <class T>
using Step = std::expected<T, UnitOutcome>;

// An outcome other than done; an error given is its reason.
UnitOutcome ended(UnitEnding ending, const Error& err = {}) {
  UnitOutcome out;
  out.ending = ending;
  out.err = err;
  if (err) out.reason = err.text();
  return out;
}

// The agent is stopping: the unit is dropped without a word, and the stop's error goes back up.
UnitOutcome stopped(const Context& stop) {
  UnitOutcome out;
  out.ending = UnitEnding::kStopped;
  out.err = stop.err();
  return out;
}

// What the unit asks for, found: the request to run and the weights to run it on.
struct Resolved {
  executor::Request request;
  std::string model_path;
};

// A run that finished within its lease.
struct Ran {
  executor::Response response;
  Clock::time_point start;
};

Step<Resolved> resolve(const UnitEnv& env, const client::Unit& unit) {
  if (!unit.inline_payload || unit.inline_payload->empty()) {
    UnitOutcome out = ended(UnitEnding::kNoPayload);
    out.payload_ref = unit.payload_ref;
    return std::unexpected(std::move(out));
  }
  Result<ParsedUnit> parsed = parse_unit(*unit.inline_payload);
  if (!parsed) return std::unexpected(ended(UnitEnding::kPayloadRefused, parsed.error()));

  std::string model_path = cached_model_path(env.cache, unit.model_id, parsed->model_id);
  if (model_path.empty() && env.backend.needs_model()) {
    UnitOutcome out = ended(UnitEnding::kModelMissing);
    out.model_id = trim_space(unit.model_id).empty() ? parsed->model_id : unit.model_id;
    return std::unexpected(std::move(out));
  }
  return Resolved{std::move(parsed->request), std::move(model_path)};
}

// Runs the request under a lease derived from the stop, with the presence watcher standing the run
// down when the owner comes back (unless headless).
Step<Ran> run_under_lease(const Context& stop, const UnitEnv& env, const client::Unit& unit,
                          const Resolved& resolved) {
  auto [lease, cancel_lease] = with_timeout(stop, lease_duration(unit.lease_seconds));
  ReasonSlot slot;
  std::thread watcher;
  // A headless agent has no owner at the keyboard, but the owner's limits (battery, heat, hours,
  // sleep) are watched all the same.
  if (!env.opts.headless || (env.probes.holds && !env.probes.holds->empty())) {
    try {
      watcher = std::thread([&lease, &cancel_lease, &slot, &env] {
        watch_presence(
            lease,
            [&](const std::string& reason) {
              slot.put(reason);
              cancel_lease();
            },
            env.opts.idle_threshold, env.probes, env.opts.headless);
      });
    } catch (const std::system_error& e) {
      // Without a watcher the owner could not take the machine back: do not run at all.
      return std::unexpected(ended(UnitEnding::kFailed, errorf("start presence watcher: %s", e.what())));
    }
  }
  // Ends the lease (and with it the watcher) and waits for the watcher; on every way out at the
  // latest.
  // A hold that changes between two looks of the watcher (a pause asked to start at once) ends the
  // lease the watcher's way, at once.
  if (env.probes.holds) {
    env.probes.holds->set_abandon([&slot, &cancel_lease](const std::string& reason) {
      slot.put(reason);
      cancel_lease();
    });
  }
  struct Release {
    const CancelFunc& cancel;
    std::thread& watcher;
    Holds* holds;
    void operator()() {
      if (holds) holds->set_abandon({});
      cancel();
      if (watcher.joinable()) watcher.join();
    }
    ~Release() { (*this)(); }
  } release{cancel_lease, watcher, env.probes.holds.get()};

  // The checks that watch the unit itself (the machine going to sleep) end it at once, and keep
  // what they hold for it (a sleep lock) until its run is over.
  std::vector<std::shared_ptr<void>> unit_guards;
  if (env.probes.holds) {
    unit_guards = env.probes.holds->during_unit(
        [&slot, &cancel_lease](const std::string& reason) {
          slot.put(reason);
          cancel_lease();
        },
        env.opts.headless);
  }

  // The run may take as long as its lease; the watchdog is fed until then, and no longer.
  WatchdogKeeper keep_alive(service_notifier(), lease);
  Clock::time_point start = Clock::now();
  Result<executor::Response> resp = env.backend.run(lease, resolved.model_path, resolved.request);
  if (resp) {
    for (const std::string& note : resp->rerun_notes) logf("unit %s: %s", unit.unit_id, note);
  }

  Abandonment ab = abandoned_by(stop, lease, slot);
  release();  // the run is over: nothing is left to watch
  unit_guards.clear();
  // The owner is back: a model the backend keeps loaded gives the GPU's memory back now, not after
  // the next poll interval.
  if (ab.owner_back) env.backend.release();
  if (ab.abandoned) {
    if (ab.stopping) return std::unexpected(stopped(stop));
    UnitOutcome out = ended(UnitEnding::kAbandoned);
    out.reason = std::move(ab.reason);
    out.elapsed = rounded_since(start);
    return std::unexpected(std::move(out));
  }
  if (!resp) {
    bool lacks_model = is(resp.error(), executor::err_no_model_path());
    return std::unexpected(ended(lacks_model ? UnitEnding::kBackendLacksModel : UnitEnding::kFailed, resp.error()));
  }
  return Ran{std::move(*resp), start};
}

// Writes the output and submits the result.
UnitOutcome publish(const Context& stop, const UnitEnv& env, const client::Unit& unit, const Ran& ran) {
  const executor::Response& resp = ran.response;
  Result<std::string> ref = write_output(env.outputs_dir, unit, resp.text);
  if (!ref) return ended(UnitEnding::kOutputNotWritten, ref.error());

  client::UnitResult result;
  result.unit_id = unit.unit_id;
  result.attempt = unit.attempt;
  result.output_ref = *ref;
  result.output_hash = sha256_hex(resp.text);
  result.output_text = truncate_output_text(resp.text);
  result.tokens_in = resp.tokens_in;
  result.tokens_out = resp.tokens_out;
  // The submission is not bounded by the lease: the work is done, only the stop may cut it short.
  if (Error err = env.client.submit_result(stop, result)) {
    if (stop.done()) return stopped(stop);
    UnitOutcome out = ended(UnitEnding::kResultRejected, err);
    out.output_ref = *ref;
    return out;
  }
  UnitOutcome out;
  out.elapsed = rounded_since(ran.start);
  out.tokens_in = resp.tokens_in;
  out.tokens_out = resp.tokens_out;
  out.output_ref = *ref;
  return out;
}

// The one log line of an outcome; a stop is not logged.
void log_outcome(const std::string& id, const UnitOutcome& out) {
  switch (out.ending) {
    case UnitEnding::kDone:
      logf("unit %s: done in %s, %d tokens out", id, format_duration(out.elapsed), out.tokens_out);
      return;
    case UnitEnding::kNoPayload:
      log_warnf("unit %s: payload lives at %q and this agent has no fetch path; abandoning", id, out.payload_ref);
      return;
    case UnitEnding::kPayloadRefused:
      log_warnf("unit %s: refusing payload: %v", id, out.err);
      return;
    case UnitEnding::kModelMissing:
      log_warnf("unit %s: model %q is not in the local cache; abandoning", id, out.model_id);
      return;
    case UnitEnding::kBackendLacksModel:
      log_warnf("unit %s: backend needs weights this node does not have; abandoning", id);
      return;
    case UnitEnding::kFailed:
      log_warnf("unit %s: execution failed: %v", id, out.err);
      return;
    case UnitEnding::kAbandoned:
      logf("unit %s: abandoned after %s (%s); the control plane will re-lease it to another node", id,
           format_duration(out.elapsed), out.reason);
      return;
    case UnitEnding::kOutputNotWritten:
      log_errorf("unit %s: %v", id, out.err);
      return;
    case UnitEnding::kResultRejected:
      log_warnf("unit %s: result rejected: %v", id, out.err);
      return;
    case UnitEnding::kStopped:
      return;
  }
}

}  // namespace

UnitOutcome handle_unit(const Context& stop, const UnitEnv& env, const client::Unit& unit) {
  UnitOutcome out = [&] {
    Step<Resolved> resolved = resolve(env, unit);
    if (!resolved) return std::move(resolved.error());
    Step<Ran> ran = run_under_lease(stop, env, unit, *resolved);
    if (!ran) return std::move(ran.error());
    return publish(stop, env, unit, *ran);
  }();
  log_outcome(unit.unit_id, out);
  return out;
}

}  // namespace hv::agent
