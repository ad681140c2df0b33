// Model preload and the capability report: the start-up steps after activation.
#include "agent/startup.h"
#include "base/log.h"
#include "base/text.h"
#include "machine/probes.h"

namespace hv::agent {

Error preload(const Context& ctx, const client::Client& c, modelcache::Cache& cache, const std::vector<PreloadSpec>& preloads) {
  if (preloads.empty()) return {};
  for (const PreloadSpec& p : preloads) {
    if (ctx.done()) return ctx.err();
    logf("preloading model %s from %s", p.modelID, p.url);
    auto got = cache.Fetch(ctx, p.modelID, p.url);
    if (!got) {
      if (ctx.done()) return ctx.err();
      logf("preload of %s failed: %v", p.modelID, got.error());
      continue;
    }
    logf("preloaded %s (sha256 %s) at %s", p.modelID, got->sha256, got->path);
  }
  std::vector<std::string> models = cache.List();
  auto answer = c.ReportModels(ctx, models);
  if (!answer) {
    if (ctx.done()) return ctx.err();
    logf("post-preload model report failed: %v", answer.error());
    return {};
  }
  logf("post-preload: %d of %d cached references accepted by the catalog", answer->Cached,
       static_cast<int64_t>(models.size()));
  if (!answer->Unknown.empty()) logf("not in the catalog: %s", join(answer->Unknown, ", "));
  return {};
}

double measureThroughput(const Context& ctx, const executor::Executor& backend, const modelcache::Cache& cache) {
  if (backend.Name() == "stub") return 0;
  std::vector<std::string> models = cache.List();
  if (models.empty()) return 0;
  auto [bench, cancel] = with_timeout(ctx, std::chrono::seconds(60));
  auto start = Clock::now();
  executor::Request req;
  req.Prompt = "Write one sentence about the color of the sky.";
  req.MaxTokens = 64;
  req.Temperature = 0;
  auto resp = backend.Run(bench, cache.Path(models.front()), req);
  if (!resp) {
    logf("benchmark run failed: %v", resp.error());
    return 0;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (elapsed > 0 && resp->TokensOut > 0) return static_cast<double>(resp->TokensOut) / elapsed;
  return 0;
}

void reportCapabilities(const Context& ctx, const client::Client& c, const executor::Executor& backend,
                        const modelcache::Cache& cache) {
  auto gpu = machine::Probe();
  if (!gpu) {
    if (is(gpu.error(), machine::ErrNoGPU())) {
      log_message("no NVIDIA GPU visible; skipping the hardware report");
    } else {
      logf("gpu probe failed: %v", gpu.error());
    }
    return;
  }
  double tps = measureThroughput(ctx, backend, cache);
  if (Error err = c.ReportBenchmark(ctx, gpu->name, gpu->vramMB, tps)) {
    logf("benchmark report failed: %v", err);
    return;
  }
  logf("reported %s, %d MB VRAM, %.1f tok/s", gpu->name, gpu->vramMB, tps);
}

}  // namespace hv::agent
