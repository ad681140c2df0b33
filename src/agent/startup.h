// The start-up steps between the identity and the work loop: enrollment, the claim notice,
// activation, model preload and the capability report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/options.h"
#include "base/context.h"
#include "client/client.h"
#include "executor/executor.h"
#include "machine/probes.h"
#include "modelcache/cache.h"
#include "state/state.h"

namespace hv::agent {

// Enrolls afresh and saves the identity; returns the claim code. With keep_claim_code (an
// auto-claim follows) the code is saved with the identity until the claim is recorded.
hv::Result<std::string> enroll(const Context& ctx, const client::Client& c, state::State& st, const std::string& state_path,
                               bool keep_claim_code);
void print_claim_code(const std::string& node_id, const std::string& claim_code, const std::string& state_path);
// Waits until the control plane takes the model report (the node is claimed); claim_code is the
// code this run has to show while it waits ("" when it has none).
Error activate(const Context& ctx, const client::Client& c, const modelcache::Cache& cache, state::State& st,
               const std::string& state_path, const std::string& claim_code = "");
Error preload(const Context& ctx, const client::Client& c, modelcache::Cache& cache, const std::vector<PreloadSpec>& preloads);
// The GPU the probe found, whether or not the report got through; none without one.
std::optional<machine::GpuInfo> report_capabilities(const Context& ctx, const client::Client& c,
                                                    const executor::Executor& backend, const modelcache::Cache& cache);
double measure_throughput(const Context& ctx, const executor::Executor& backend, const modelcache::Cache& cache);

}  // namespace hv::agent
