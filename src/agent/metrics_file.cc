#include "agent/metrics_file.h"

#include "base/files.h"
#include "base/log.h"
#include "base/publish.h"
#include "base/thread.h"
#include "machine/nvml.h"

namespace hv::agent {

std::optional<int64_t> nvml_utilization() {
  std::optional<std::string> value = machine::cuda_visible_devices();
  std::optional<machine::VisibleList> visible;
  if (value) {
    visible = machine::parse_visible(*value);
    if (visible->empty()) return std::nullopt;
  }
  Result<std::vector<machine::GpuCard>> cards = machine::nvml_cards(visible);
  if (!cards || cards->empty() || !cards->front().util_known) return std::nullopt;
  int64_t percent = cards->front().util_percent;
  if (percent < 0 || percent > 100) return std::nullopt;
  return percent;
}

// Through the same publish as every other file: written beside the destination under a name that
// does not end in .prom (so the collector never reads a half-written one), synced and renamed.
// The syncs cost a few milliseconds on this thread every 15 seconds at most, which the work loop
// never waits for.
Error write_metrics_file(const std::string& path, const Metrics& m) {
  return publish_file(path, render_metrics(m), 0644, "." + path_base(path) + ".tmp-*");
}

MetricsWriter::MetricsWriter(MetricsBoard& board, std::string path, MetricsPacing pacing)
    : board_(board), path_(std::move(path)), pacing_(std::move(pacing)) {}

Result<std::unique_ptr<MetricsWriter>> MetricsWriter::start(MetricsBoard& board, std::string path,
                                                            MetricsPacing pacing) {
  std::unique_ptr<MetricsWriter> w(new MetricsWriter(board, std::move(path), std::move(pacing)));
  logf("writing metrics to %s", w->path_);
  Result<std::thread> t = start_thread("metrics writer", [raw = w.get()] { raw->loop(); });
  if (!t) return fail(t.error());
  w->thread_ = std::move(*t);
  return w;
}

MetricsWriter::~MetricsWriter() {
  board_.close();
  if (thread_.joinable()) thread_.join();
}

void MetricsWriter::loop() {
  bool failing = false;
  Clock::time_point now = Clock::now();
  Clock::time_point earliest = now;
  Clock::time_point latest = now;
  for (;;) {
    auto [m, closed] = board_.wait(earliest, latest);
    if (pacing_.gpu_utilization) {
      m.gpu_utilization_percent = pacing_.gpu_utilization();
      record_gpu_utilization(&board_, m.gpu_utilization_percent);
    }
    Error err = write_metrics_file(path_, m);
    if (err && !failing) {
      logf("metrics not written: %v; trying again every %s, without a word until it works", err, pacing_.interval);
    } else if (!err && failing) {
      logf("metrics written to %s again", path_);
    }
    failing = static_cast<bool>(err);
    if (closed) return;
    now = Clock::now();
    earliest = now + pacing_.min_gap;
    latest = now + pacing_.interval;
  }
}

}  // namespace hv::agent
