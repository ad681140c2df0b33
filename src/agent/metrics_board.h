// The metrics record the agent's threads share, and the hooks that feed it. The main thread feeds
// it from the work loop and start-up, the self-update thread its own state; the metrics file's
// writer (metrics_file.h) reads it. Each hook does nothing without a board, so that code run
// without a metrics file (and the tests) passes none.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "agent/metrics.h"
#include "agent/unit.h"
#include "base/context.h"
#include "modelcache/cache.h"
#include "updater/updater.h"

namespace hv::agent {

class MetricsBoard {
 public:
  explicit MetricsBoard(Metrics initial = {}) : m_(std::move(initial)) {}
  MetricsBoard(const MetricsBoard&) = delete;
  MetricsBoard& operator=(const MetricsBoard&) = delete;

  // Changes the record under the lock. When `change` returns true (a change of state), the writer
  // is woken to write at once; other changes go out with its next periodic write.
  void update(const std::function<bool(Metrics&)>& change);
  Metrics snapshot() const;

  // For the writer: waits until `latest`, or until a change of state but not before `earliest`,
  // or until close(), whichever comes first; returns the record then, with whether the board has
  // been closed.
  std::pair<Metrics, bool> wait(Clock::time_point earliest, Clock::time_point latest);
  // Sets the state to stopped and wakes the writer for its last write.
  void close();

 private:
  mutable std::mutex mu_;
  std::condition_variable woken_;
  Metrics m_;
  bool state_changed_ = false;
  bool closed_ = false;
};

// Unix seconds now.
int64_t unix_now();

void record_state(MetricsBoard* board, AgentState state);
// Why the agent stands down now, in words (the first hold's, or the verdict's).
void record_hold_words(MetricsBoard* board, const std::string& words);
// A unit taken on: it runs from now until record_unit.
void record_unit_start(MetricsBoard* board, const std::string& unit_id, const std::string& model_id);
// Whether the node waits to be claimed, with its claim code where known.
void record_claim(MetricsBoard* board, bool awaiting, const std::string& code);
void record_gpu_name(MetricsBoard* board, const std::string& name);
// The reasons that stand the agent down now (all false while it works or asks for work).
void record_holds(MetricsBoard* board, const std::array<bool, kHoldReasons.size()>& reasons);
// A poll's outcome: no error for an answer (a unit or none), else the failure.
void record_poll(MetricsBoard* board, const Error& err);
void record_unit(MetricsBoard* board, const UnitOutcome& out);
// The cache's model files: how many, and their size. Reads the directory on the calling thread.
void record_model_cache(MetricsBoard* board, const modelcache::Cache& cache);
void record_gpu_memory(MetricsBoard* board, int64_t vram_mb);
// The node id, once enrolled: the "node" label of every sample from the next write on.
void record_node(MetricsBoard* board, const std::string& node_id);
// The GPU's utilisation as last asked (nullopt: unknown); it goes out with the next write.
void record_gpu_utilization(MetricsBoard* board, std::optional<int64_t> percent);
void record_selfupdate(MetricsBoard* board, updater::Phase phase);
void record_selfupdate_check(MetricsBoard* board, const Error& err);

}  // namespace hv::agent
