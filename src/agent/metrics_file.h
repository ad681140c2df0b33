// The metrics file: the board rendered for node exporter's textfile collector, replaced whole (never
// torn) at start, at each change of state and every 15 seconds, on a thread of its own so that a
// slow disk never holds the work loop. The periodic write keeps the file's age telling: an agent
// that hangs or dies stops renewing it, and node_textfile_mtime_seconds shows that.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "agent/metrics_board.h"
#include "base/error.h"

namespace hv::agent {

inline constexpr std::chrono::seconds kMetricsInterval{15};

// Renders the record and publishes it at path (mode 0644: node exporter runs as another user).
Error write_metrics_file(const std::string& path, const Metrics& m);

class MetricsWriter {
 public:
  // Starts writing `board` to `path`. A write that fails is logged once, and again only after a
  // write has worked in between; the agent goes on either way.
  MetricsWriter(MetricsBoard& board, std::string path, Clock::duration interval = kMetricsInterval);
  // Closes the board (state "stopped"), writes one last time and ends the thread.
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

 private:
  void loop();

  MetricsBoard& board_;
  std::string path_;
  Clock::duration interval_;
  std::thread thread_;
};

}  // namespace hv::agent
