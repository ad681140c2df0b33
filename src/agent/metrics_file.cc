#include "agent/metrics_file.h"

#include "base/files.h"
#include "base/log.h"
#include "base/publish.h"

namespace hv::agent {

// Through the same publish as every other file: written beside the destination under a name that
// does not end in .prom (so the collector never reads a half-written one), synced and renamed.
// The syncs cost a few milliseconds on this thread every 15 seconds at most, which the work loop
// never waits for.
Error write_metrics_file(const std::string& path, const Metrics& m) {
  return publish_file(path, render_metrics(m), 0644, "." + path_base(path) + ".tmp-*");
}

MetricsWriter::MetricsWriter(MetricsBoard& board, std::string path, Clock::duration interval)
    : board_(board), path_(std::move(path)), interval_(interval) {
  logf("writing metrics to %s", path_);
  thread_ = std::thread([this] { loop(); });
}

MetricsWriter::~MetricsWriter() {
  board_.close();
  thread_.join();
}

void MetricsWriter::loop() {
  bool failing = false;
  Clock::time_point due = Clock::now();
  for (;;) {
    auto [m, closed] = board_.wait(due);
    Error err = write_metrics_file(path_, m);
    if (err && !failing) {
      logf("metrics not written: %v; trying again every %s, without a word until it works", err, interval_);
    } else if (!err && failing) {
      logf("metrics written to %s again", path_);
    }
    failing = static_cast<bool>(err);
    if (closed) return;
    due = Clock::now() + interval_;
  }
}

}  // namespace hv::agent
