// The metrics file: the board rendered for node exporter's textfile collector, replaced whole (never
// torn) at start, at each change of state and every 15 seconds, on a thread of its own so that a
// slow disk never holds the work loop. The periodic write keeps the file's age telling: an agent
// that hangs or dies stops renewing it, and node_textfile_mtime_seconds shows that. Changes that
// come faster than one a second (the stub backend runs hundreds of units a second) are written
// together: nobody scrapes that often, and each write costs two syncs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/metrics_board.h"
#include "base/error.h"

namespace hv::agent {

// The first visible GPU's utilisation as NVIDIA's management library reports it, or nullopt:
// a question answered inside the agent in microseconds. Where only nvidia-smi could answer, the
// figure is left out rather than start a process every 15 seconds.
std::optional<int64_t> nvml_utilization();

// When the file is written. Tests shorten both.
struct MetricsPacing {
  Clock::duration interval = std::chrono::seconds(15);  // between writes while nothing changes
  Clock::duration min_gap = std::chrono::seconds(1);    // between any two writes
  // The GPU's utilisation in percent, asked before each write; nullopt leaves it out of the file.
  std::function<std::optional<int64_t>()> gpu_utilization = nvml_utilization;
};

// The metrics file for HV_METRICS_FILE's value `path` and HV_INSTANCE's `instance` (set by the
// per-GPU unit to its instance name): the instance goes before the file name's extension, with '-'
// ("hv-agent.prom" for instance 0 is "hv-agent-0.prom"), so that instances sharing one
// environment file keep a file each. An empty instance leaves the path as it is.
std::string instance_metrics_path(std::string_view path, std::string_view instance);

// Refuses a metrics file where writing it could replace one of the agent's own files: the identity
// file, the salt, anything directly in the state or configuration directory, and anything under
// the models or outputs directory. Symbolic links on the way are followed.
Error check_metrics_path(const std::string& path, const std::string& state_path, const std::string& models_dir,
                         const std::string& config_dir);

// Renders the record and publishes it at path (mode 0644: node exporter runs as another user).
Error write_metrics_file(const std::string& path, const Metrics& m);

class MetricsWriter {
 public:
  // Starts writing `board` to `path` on a thread of its own; an error when that thread cannot
  // start. A write that fails is logged once, and again only after a write has worked in between;
  // the agent goes on either way.
  static Result<std::unique_ptr<MetricsWriter>> start(MetricsBoard& board, std::string path,
                                                      MetricsPacing pacing = {});
  // Closes the board (state "stopped"), writes one last time and ends the thread.
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

 private:
  MetricsWriter(MetricsBoard& board, std::string path, MetricsPacing pacing);
  void loop();

  MetricsBoard& board_;
  std::string path_;
  MetricsPacing pacing_;
  std::thread thread_;
};

}  // namespace hv::agent
