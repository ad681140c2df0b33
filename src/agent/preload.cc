// Model preload and the capability report: the start-up steps after activation.
#include "agent/startup.h"
#include "base/log.h"
#include "base/text.h"
#include "machine/probes.h"
#include "machine/visible.h"

namespace hv::agent {

// Fetches the models one after another. A failed fetch or report is logged and passed over, so
// start-up goes on with what the cache has; an error comes back only when ctx has ended.
Error preload(const Context& ctx, const client::Client& c, modelcache::Cache& cache, const std::vector<PreloadSpec>& preloads) {
  if (preloads.empty()) return {};
  for (const PreloadSpec& p : preloads) {
    if (ctx.done()) return ctx.err();
    logf("preloading model %s from %s", p.model_id, p.url);
    auto got = cache.fetch(ctx, p.model_id, p.url);
    if (!got) {
      // A stop also makes the fetch fail; asking ctx first keeps it from being logged as a fault
      // of the model.
      if (ctx.done()) return ctx.err();
      log_warnf("preload of %s failed: %v", p.model_id, got.error());
      continue;
    }
    logf("preloaded %s (sha256 %s) at %s", p.model_id, got->sha256, got->path);
  }
  // The whole cache is reported, not just this run's preloads, so the counts below can exceed the
  // number of preloads.
  std::vector<std::string> models = cache.list();
  auto answer = c.report_models(ctx, models);
  if (!answer) {
    if (ctx.done()) return ctx.err();
    log_warnf("post-preload model report failed: %v", answer.error());
    return {};
  }
  logf("post-preload: %d of %d cached references accepted by the catalog", answer->cached,
       static_cast<int64_t>(models.size()));
  if (!answer->unknown.empty()) logf("not in the catalog: %s", join(answer->unknown, ", "));
  return {};
}

// Tokens per second of one short run on the first cached model; 0 means not measured, whether for
// want of a model, a failed run or no tokens.
double measure_throughput(const Context& ctx, const executor::Executor& backend, const modelcache::Cache& cache) {
  if (!backend.needs_model()) return 0;
  std::vector<std::string> models = cache.list();
  if (models.empty()) return 0;
  // Derived from ctx, so the run ends at a stop or after 60 seconds, whichever comes first.
  auto [bench, cancel] = with_timeout(ctx, std::chrono::seconds(60));
  auto start = Clock::now();
  executor::Request req;
  req.prompt = "Write one sentence about the color of the sky.";
  req.max_tokens = 64;
  req.temperature = 0;
  auto resp = backend.run(bench, cache.path(models.front()), req);
  if (!resp) {
    log_warnf("benchmark run failed: %v", resp.error());
    return 0;
  }
  for (const std::string& note : resp->rerun_notes) logf("benchmark run: %s", note);
  // The time spans the whole call, including whatever the backend does before its first token: 64
  // tokens in 3.2 s count as 20 per second.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (elapsed > 0 && resp->tokens_out > 0) return static_cast<double>(resp->tokens_out) / elapsed;
  return 0;
}

// Probes the GPU before the benchmark, so a machine without one skips both the run and the report.
// Nullopt means the probe gave no GPU; a failed report still returns it, as run() records its name
// and memory in the metrics.
std::optional<machine::GpuInfo> report_capabilities(const Context& ctx, const client::Client& c,
                                                    const executor::Executor& backend, const modelcache::Cache& cache) {
  auto gpu = machine::probe();
  if (!gpu) {
    if (is(gpu.error(), machine::err_no_gpu())) {
      log_message("no NVIDIA GPU visible; skipping the hardware report");
    } else {
      log_warnf("gpu probe failed: %v", gpu.error());
    }
    return std::nullopt;
  }
  // With one agent per GPU, the line that tells the operator which card this one has.
  if (std::optional<std::string> visible = machine::cuda_visible_devices()) {
    logf("CUDA_VISIBLE_DEVICES=%s: reporting GPU %d (%s)", *visible, gpu->index, gpu->uuid);
  }
  double tps = measure_throughput(ctx, backend, cache);
  // A throughput of 0 is sent as well, so the hardware is reported even when nothing could be
  // measured.
  if (Error err = c.report_benchmark(ctx, gpu->name, gpu->vram_mb, tps)) {
    log_warnf("benchmark report failed: %v", err);
    return *gpu;
  }
  logf("reported %s, %d MB VRAM, %.1f tok/s", gpu->name, gpu->vram_mb, tps);
  return *gpu;
}

}  // namespace hv::agent
