#include "agent/work_loop.h"

#include <array>
#include <optional>
#include <string>

#include "agent/presence.h"
#include "agent/status.h"
#include "base/log.h"
#include "updater/updater.h"

namespace hv::agent {
namespace {

// The back-off after one more failed poll: half as long again, up to the ceiling. A ceiling near
// the longest duration must not let the sum wrap around into a negative sleep.
Duration grow(Duration d, Duration ceiling) {
  Duration::rep next = 0;
  if (__builtin_add_overflow(d.count(), d.count() / 2, &next)) return ceiling;
  return Duration(next) < ceiling ? Duration(next) : ceiling;
}

// Clears the busy flag however unit execution ends.
struct BusyScope {
  BusyScope() { busy_flag().store(true); }
  ~BusyScope() { busy_flag().store(false); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

// A poll and the unit it brings, as the self-update's hold sees them (updater::begin_work): a
// restart that found the node idle holds the loop before it asks for work, so that no unit is
// taken that the restart would drop. Ended early before a sleep, or on the way out.
class WorkScope {
 public:
  WorkScope() = default;
  ~WorkScope() { end(); }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

  Error begin(const Context& stop) {
    Error err = updater::begin_work(stop);
    begun_ = !err;
    return err;
  }
  void end() {
    if (begun_) updater::end_work();
    begun_ = false;
  }

 private:
  bool begun_ = false;
};

}  // namespace

std::atomic<bool>& busy_flag() {
  static std::atomic<bool> busy{false};
  return busy;
}

Error work_loop(const Context& stop, const UnitEnv& env, const LoopPacing& pacing, MetricsBoard* metrics) {
  Duration backoff = pacing.backoff_start;
  enum class Presence { kUnknown, kBusy, kIdle } presence = Presence::kUnknown;
  int gpu_busy_looks = 0;  // verdicts in a row that found only the GPU busy
  bool program_missing = false;

  while (!stop.done()) {
    // Each turn of the loop tells a watching service manager that the agent is alive: a loop that
    // hangs is noticed, and the agent restarted.
    service_notifier().ping();
    // A lease the backend cannot run would only be failed, and the control plane would spend
    // every attempt of its unit here; so no work is asked for while the program is missing.
    if (env.find_program) {
      Result<std::string> found = env.find_program();
      if (!found) {
        if (!program_missing) {
          log_warnf("not asking for work: %v; looking again every %s", found.error(), pacing.program_recheck);
          program_missing = true;
        }
        record_state(metrics, AgentState::kWaitingForProgram);
        tell_status(Activity::kWaitingForProgram, found.error().text());
        if (Error err = pacing.sleep(stop, pacing.program_recheck)) return err;
        continue;
      }
      if (program_missing) {
        logf("%s program found at %s; asking for work", env.backend.name(), *found);
        program_missing = false;
      }
    }

    // The owner's limits and the other reasons first: while one holds, nothing else is asked (no
    // question wakes the GPU or the session bus for an answer that would change nothing).
    if (std::optional<std::string> held = first_hold(env.probes, env.opts.headless)) {
      record_holds(metrics, env.probes.holds->holding());
      record_hold_words(metrics, *held);
      env.backend.release();
      record_state(metrics, AgentState::kStandingDown);
      tell_status(Activity::kStandingDown, *held);
      if (Error err = pacing.sleep(stop, pacing.stand_down)) return err;
      continue;
    }
    if (!env.opts.headless) {
      Verdict v = machine_is_free(env.opts.idle_threshold, env.probes);
      if (stop.done()) return stop.err();  // a probe cut short by the stop says nothing of the machine
      if (!v.free) {
        if (presence != Presence::kBusy) {
          logf("machine in use (%s); standing down", v.reason);
          presence = Presence::kBusy;
        }
        // A model the backend keeps loaded between units gives its memory back to the owner. A
        // GPU found busy just after a unit may still be showing this agent's own last kernels
        // (the utilisation is an average over up to a second), so the GPU alone frees it only
        // when it is still busy at the next look.
        gpu_busy_looks = v.gpu ? gpu_busy_looks + 1 : 0;
        if (!v.gpu || gpu_busy_looks > 1) env.backend.release();
        std::array<bool, kHoldReasons.size()> reasons{};
        reasons[static_cast<size_t>(v.gpu ? HoldReason::kGpuBusy : HoldReason::kInput)] = true;
        record_holds(metrics, reasons);
        record_hold_words(metrics, v.reason);
        record_state(metrics, AgentState::kStandingDown);
        tell_status(Activity::kStandingDown, v.reason);
        if (Error err = pacing.sleep(stop, pacing.stand_down)) return err;
        continue;
      }
      gpu_busy_looks = 0;
      if (presence != Presence::kIdle) {
        logf("machine idle; asking for work");
        presence = Presence::kIdle;
      }
    }

    record_holds(metrics, {});
    record_state(metrics, AgentState::kPolling);
    tell_status(Activity::kAsking);
    WorkScope work;
    if (Error err = work.begin(stop)) return err;
    Result<std::optional<client::Unit>> polled = env.client.poll(stop);
    if (!polled) {
      work.end();
      if (stop.done()) return stop.err();
      const Error& err = polled.error();
      record_poll(metrics, err);
      record_state(metrics, AgentState::kBackingOff);
      tell_status(Activity::kBackingOff, err.text());
      int status = client::status_of(err);
      if (status == 403) {
        log_errorf("node is quarantined by the control plane; no work will be leased until an operator clears it");
      } else if (status == 401) {
        log_errorf("control plane rejected this node's identity: %v", err);
      } else {
        log_warnf("poll failed: %v", err);
      }
      if (Error e = pacing.sleep(stop, backoff)) return e;
      backoff = grow(backoff, pacing.backoff_max);
      continue;
    }

    record_poll(metrics, {});
    if (*polled) {
      UnitOutcome out;
      {
        BusyScope busy;
        record_unit_start(metrics, (*polled)->unit_id, (*polled)->model_id);
        record_state(metrics, AgentState::kRunning);
        tell_status(Activity::kWorking, (*polled)->unit_id);
        out = handle_unit(stop, env, **polled);
      }
      work.end();
      record_unit(metrics, out);
      record_state(metrics, AgentState::kPolling);
      if (out.ending == UnitEnding::kStopped) return out.err;
      if (out.completed() && env.opts.once) return {};
      // After a completed unit there may be more work waiting: ask again at once.
      if (!out.completed()) {
        if (Error e = pacing.sleep(stop, env.opts.poll_interval)) return e;
      }
    } else {
      work.end();
      if (Error e = pacing.sleep(stop, env.opts.poll_interval)) return e;
    }
    backoff = pacing.backoff_start;
  }
  return stop.err();
}

}  // namespace hv::agent
