#include "agent/metrics_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/publish.h"
#include "base/thread.h"
#include "machine/nvml.h"
#include "machine/runtime_pm.h"

namespace hv::agent {

std::optional<int64_t> nvml_utilization() {
  // A suspended GPU does nothing; asking it would wake it for every write of the file.
  if (machine::nvidia_gpus_suspended()) return 0;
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

std::string instance_metrics_path(std::string_view path, std::string_view instance) {
  if (instance.empty()) return std::string(path);
  std::string tag(instance);
  std::replace(tag.begin(), tag.end(), '/', '-');
  std::string dir = path.find('/') == std::string_view::npos ? std::string() : path_dir(path);
  std::string base = path_base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    base += "-" + tag;
  } else {
    base.insert(dot, "-" + tag);
  }
  return dir.empty() ? base : path_join(dir, base);
}

namespace {

// path absolute, cleaned and with the symbolic links of its existing part followed.
std::string resolved(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) {
    Result<std::string> abs = make_absolute(path);
    return abs ? *abs : path_clean(path);
  }
  return path_clean(p.string());
}

// Whether path is dir or lies anywhere under it (both resolved).
bool under(const std::string& path, const std::string& dir) {
  return path == dir || (path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/'));
}

}  // namespace

Error check_metrics_path(const std::string& path, const std::string& state_path, const std::string& models_dir,
                         const std::string& config_dir) {
  const std::string file = resolved(path);
  const std::string state = resolved(state_path);
  const std::string salt = config_dir.empty() ? std::string() : resolved(path_join(config_dir, "salt"));
  auto refuse = [&](std::string_view what) {
    return errorf("HV_METRICS_FILE %q is %s: metrics written there would replace the agent's own files", path, what);
  };
  if (file == state) return refuse("the identity file");
  if (!salt.empty() && file == salt) return refuse("the machine salt");
  const std::string models = resolved(models_dir);
  if (under(file, models)) return refuse(sprintf("inside the models directory %s", models));
  const std::string state_dir = path_dir(state);
  const std::string outputs = path_join(state_dir, "outputs");
  if (path_dir(file) == state_dir || under(file, outputs)) {
    return refuse(sprintf("inside the state directory %s", state_dir));
  }
  if (!config_dir.empty() && path_dir(file) == path_dir(salt)) {
    return refuse(sprintf("inside the configuration directory %s", path_dir(salt)));
  }
  return {};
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
  // In a directory every user may write to (/tmp), another user's file of that name stays where it
  // is: the sticky bit refuses the rename over it, and the collector reads that file instead. The
  // agent cannot tell such a file from a stale one of its own, so it says so once and goes on.
  std::string dir = path_dir(w->path_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
    log_warnf("metrics directory %s is writable by every user: another user's file there may take the place of %s", dir,
         path_base(w->path_));
  }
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
      log_warnf("metrics not written: %v; trying again every %s, without a word until it works", err, pacing_.interval);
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
