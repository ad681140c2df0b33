// The start-up steps between the identity and the work loop: enrollment, the claim notice,
// activation, model preload and the capability report.
#pragma once

#include <string>
#include <vector>

#include "agent/options.h"
#include "base/context.h"
#include "client/client.h"
#include "executor/executor.h"
#include "modelcache/cache.h"
#include "state/state.h"

namespace hv::agent {

hv::Result<std::string> enroll(const Context& ctx, const client::Client& c, state::State& st, const std::string& statePath);
void printClaimCode(const std::string& nodeID, const std::string& claimCode, const std::string& statePath);
Error activate(const Context& ctx, const client::Client& c, const modelcache::Cache& cache, state::State& st,
               const std::string& statePath);
Error preload(const Context& ctx, const client::Client& c, modelcache::Cache& cache, const std::vector<PreloadSpec>& preloads);
void reportCapabilities(const Context& ctx, const client::Client& c, const executor::Executor& backend,
                        const modelcache::Cache& cache);
double measureThroughput(const Context& ctx, const executor::Executor& backend, const modelcache::Cache& cache);

}  // namespace hv::agent
