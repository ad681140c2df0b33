/*
 * Shares one Metrics record between the threads that report events and the writer that publishes
 * it. The record_ hooks gather what they need first, then change the record through update(),
 * whose callback says whether the writer should wake early. wait() paces the writer and hands it a
 * copy, so rendering and file access happen outside the lock. close() ends the pacing and leads to
 * the last write.
 */
#include "agent/metrics_board.h"

#include <sys/stat.h>

#include <ctime>

#include "base/clock.h"
#include "base/files.h"

namespace hv::agent {

void MetricsBoard::update(const std::function<bool(Metrics&)>& change) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // change runs with mu_ held, so it must be short and must not call back into the board, which
    // would lock mu_ again. A false result leaves an earlier pending wake-up in place.
    if (change(m_)) wake = state_changed_ = true;
  }
  if (wake) hv::notify_all(woken_);
}

Metrics MetricsBoard::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return m_;
}

// The first wait ignores state changes, which limits how often the writer runs; a change made then
// stays flagged and ends the second wait at once. With earliest at 1 s and latest at 15 s, a
// change at 0.2 s returns at 1 s and one at 7 s returns at 7 s. The flag is cleared under the lock
// that covers the copy, so a later change is not lost.
std::pair<Metrics, bool> MetricsBoard::wait(Clock::time_point earliest, Clock::time_point latest) {
  std::unique_lock<std::mutex> lock(mu_);
  (void)hv::wait_until(woken_, lock, earliest, [this] { return closed_; });
  (void)hv::wait_until(woken_, lock, latest, [this] { return state_changed_ || closed_; });
  state_changed_ = false;
  return {m_, closed_};
}

void MetricsBoard::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    m_.state = AgentState::kStopped;
    closed_ = true;
  }
  hv::notify_all(woken_);
}

int64_t unix_now() { return static_cast<int64_t>(wall_seconds()); }

namespace {

DayActivity activity_of(const Metrics& m) {
  switch (m.state) {
    case AgentState::kRunning: return DayActivity::kWorking;
    case AgentState::kStandingDown:
      return m.standing_down[static_cast<size_t>(HoldReason::kPaused)] ? DayActivity::kPaused : DayActivity::kStandingDown;
    case AgentState::kPolling:
    case AgentState::kBackingOff:
    case AgentState::kWaitingForProgram: return DayActivity::kIdle;
    case AgentState::kStarting:
    case AgentState::kStopped: break;
  }
  return DayActivity::kNone;
}

}  // namespace

void record_state(MetricsBoard* board, AgentState state) {
  if (!board) return;
  int64_t now = unix_now();
  board->update([state, now](Metrics& m) {
    bool changed = std::exchange(m.state, state) != state;
    if (state != AgentState::kStandingDown) m.hold_words.clear();
    // Noted even when the state is the same. activity_of reads standing_down, so a pause is
    // charted as one only if record_holds has already stored it.
    m.chart.note(now, activity_of(m));
    return changed;
  });
}

void record_hold_words(MetricsBoard* board, const std::string& words) {
  if (!board) return;
  board->update([&words](Metrics& m) {
    m.hold_words = words;
    return false;
  });
}

void record_unit_start(MetricsBoard* board, const std::string& unit_id, const std::string& model_id) {
  if (!board) return;
  int64_t now = unix_now();
  board->update([&](Metrics& m) {
    m.unit_id = unit_id;
    m.unit_started = now;
    // An empty id keeps the last known model.
    if (!model_id.empty()) m.model = model_id;
    return false;
  });
}

void record_claim(MetricsBoard* board, bool awaiting, const std::string& code) {
  if (!board) return;
  board->update([&](Metrics& m) {
    m.awaiting_claim = awaiting;
    m.claim_code = awaiting ? code : "";
    return false;
  });
}

void record_gpu_name(MetricsBoard* board, const std::string& name) {
  if (!board) return;
  board->update([&name](Metrics& m) {
    m.gpu = name;
    return false;
  });
}

void record_holds(MetricsBoard* board, const std::array<bool, kHoldReasons.size()>& reasons) {
  if (!board) return;
  board->update([&reasons](Metrics& m) { return std::exchange(m.standing_down, reasons) != reasons; });
}

void record_poll(MetricsBoard* board, const Error& err) {
  if (!board) return;
  // On success kind is only a filler and is not read.
  PollFailure kind = err ? poll_failure(err) : PollFailure{};
  int64_t now = unix_now();
  board->update([&](Metrics& m) {
    if (err) {
      ++m.poll_failures[static_cast<size_t>(kind)];
    } else {
      m.last_poll_success = now;
    }
    return false;
  });
}

void record_unit(MetricsBoard* board, const UnitOutcome& out) {
  if (!board) return;
  int64_t now = unix_now();
  board->update([&](Metrics& m) {
    ++m.units[static_cast<size_t>(out.ending)];
    // A unit ended by the agent's stop is counted above but not listed. The record takes its id
    // from record_unit_start, so unit_id is cleared only afterwards.
    if (out.ending != UnitEnding::kStopped) {
      UnitRecord r{m.unit_id,     out.ending, out.reason,
                   out.tokens_in, out.tokens_out,
                   std::chrono::duration_cast<std::chrono::milliseconds>(out.elapsed).count(),
                   out.output_ref, now};
      m.recent_units.push_back(std::move(r));
      if (m.recent_units.size() > kRecentUnits) m.recent_units.pop_front();
    }
    m.unit_id.clear();
    if (out.completed()) {
      m.tokens_in += out.tokens_in;
      m.tokens_out += out.tokens_out;
      m.last_unit_completed = now;
    }
    return true;  // an ending is news: it goes out at once, whatever comes next
  });
}

void record_model_cache(MetricsBoard* board, const modelcache::Cache& cache) {
  if (!board) return;
  int64_t bytes = 0;
  int64_t models = 0;
  // The directory is read before update(), so slow disk access does not hold the lock. An entry
  // that cannot be read or is no regular file counts in neither figure.
  for (const std::string& id : cache.list()) {
    Result<struct stat> st = stat_path(cache.path(id));
    if (!st || !S_ISREG(st->st_mode)) continue;
    bytes += st->st_size;
    ++models;
  }
  board->update([&](Metrics& m) {
    m.model_cache_bytes = bytes;
    m.model_cache_models = models;
    return false;
  });
}

void record_node(MetricsBoard* board, const std::string& node_id) {
  if (!board) return;
  // A new node id relabels every series, so it wakes the writer.
  board->update([&node_id](Metrics& m) { return std::exchange(m.node, node_id) != node_id; });
}

void record_gpu_memory(MetricsBoard* board, int64_t vram_mb) {
  if (!board) return;
  board->update([vram_mb](Metrics& m) {
    // 24576 MB becomes 25769803776 bytes, which needs 64 bits.
    m.gpu_memory_bytes = vram_mb * 1024 * 1024;
    return false;
  });
}

void record_gpu_utilization(MetricsBoard* board, std::optional<int64_t> percent) {
  if (!board) return;
  board->update([percent](Metrics& m) {
    m.gpu_utilization_percent = percent;
    // The writer itself calls this before each write; returning true would make it wake itself
    // again after the minimum gap.
    return false;
  });
}

void record_selfupdate(MetricsBoard* board, updater::Phase phase) {
  if (!board) return;
  // Phases not named below count as waiting; kOff is never set here and remains only until the
  // first report.
  SelfUpdateState state = SelfUpdateState::kWaiting;
  if (phase == updater::Phase::kUnavailable) state = SelfUpdateState::kUnavailable;
  if (phase == updater::Phase::kChecking) state = SelfUpdateState::kChecking;
  board->update([state](Metrics& m) { return std::exchange(m.selfupdate, state) != state; });
}

void record_selfupdate_check(MetricsBoard* board, const Error& err) {
  if (!board) return;
  int64_t now = unix_now();
  board->update([&](Metrics& m) {
    ++(err ? m.selfupdate_checks_failed : m.selfupdate_checks_ok);
    m.selfupdate_last_check = now;
    return false;
  });
}

}  // namespace hv::agent
