// Unit execution: one leased unit from its payload to a submitted result, or abandoned.
#pragma once

#include <string>

#include "agent/options.h"
#include "agent/presence.h"
#include "base/context.h"
#include "client/client.h"
#include "executor/executor.h"
#include "modelcache/cache.h"

namespace hv::agent {

struct UnitEnv {
  const client::Client& client;
  const executor::Executor& backend;
  const modelcache::Cache& cache;
  std::string outputs_dir;
  const Options& opts;
  const Probes& probes = real_probes();
};

// Completed is true only when the control plane accepted the result; the error is set only when
// the stop context has ended.
struct UnitOutcome {
  bool completed = false;
  Error err;
};
UnitOutcome handle_unit(const Context& stop, const UnitEnv& env, const client::Unit& unit);

std::string cached_model_path(const modelcache::Cache& cache, const std::string& id1, const std::string& id2);
hv::Result<std::string> write_output(const std::string& outputs_dir, const client::Unit& unit, std::string_view text);
std::string truncate_output_text(std::string_view text);
std::string sanitize_ref(std::string_view id);

}  // namespace hv::agent
