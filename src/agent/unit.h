// Unit execution: one leased unit from its payload to a submitted result, or given back. Every way
// a unit can end is one UnitEnding; handle_unit returns it with its figures and logs it once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/options.h"
#include "agent/presence.h"
#include "base/context.h"
#include "base/format.h"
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
  // Where the program the backend starts is, or why there is none; the work loop asks before each
  // poll. Empty for a backend that starts no program (Executor::starts_program()).
  std::function<Result<std::string>()> find_program = {};
};

// How a leased unit ended. The values run from 0 without gaps, so that a table of counters can be
// indexed by them; kUnitEndings lists them in order, and kStopped stays last.
enum class UnitEnding {
  kDone,               // the control plane accepted the result
  kNoPayload,          // the payload lives elsewhere and this agent has no way to fetch it
  kPayloadRefused,     // the inline payload is not a unit this agent runs
  kModelMissing,       // the model is not in the local cache, and the backend needs one
  kBackendLacksModel,  // the backend asked for weights this node does not have
  kFailed,             // the run failed, or could not be watched and so never started
  kAbandoned,          // the lease ended before the run did: it expired, or the owner came back
  kOutputNotWritten,   // the output could not be written to disk
  kResultRejected,     // the control plane did not take the result (or could not be reached)
  kStopped,            // the agent is stopping: nothing is logged, and the stop's error is returned
};

inline constexpr std::array kUnitEndings = {UnitEnding::kDone,           UnitEnding::kNoPayload,
                                            UnitEnding::kPayloadRefused, UnitEnding::kModelMissing,
                                            UnitEnding::kBackendLacksModel, UnitEnding::kFailed,
                                            UnitEnding::kAbandoned,      UnitEnding::kOutputNotWritten,
                                            UnitEnding::kResultRejected, UnitEnding::kStopped};

// A short lower-case name for the ending ("done", "payload_refused", ...), fit for a metric label.
std::string_view ending_name(UnitEnding ending);

// How one unit ended, with what its log line reports.
struct UnitOutcome {
  UnitEnding ending = UnitEnding::kDone;
  // Why it did not end done, in words: the payload's fault, what ended the lease ("lease
  // expired", "input 3s ago"), or the failure of the backend, the output or the submission.
  // Empty for kDone, kStopped, kNoPayload and kModelMissing.
  std::string reason;
  // The failure behind the reason, with its causes, where there is one; for kStopped the stop's
  // error.
  Error err;
  std::string payload_ref;  // kNoPayload: where the payload lives
  std::string model_id;     // kModelMissing: the model the unit asked for
  Duration elapsed{0};      // kAbandoned, kDone: since the run started, to the millisecond
  int64_t tokens_in = 0;    // kDone
  int64_t tokens_out = 0;   // kDone
  std::string output_ref;   // kDone, kResultRejected: the output written for the result

  bool completed() const { return ending == UnitEnding::kDone; }
};

UnitOutcome handle_unit(const Context& stop, const UnitEnv& env, const client::Unit& unit);

std::string cached_model_path(const modelcache::Cache& cache, const std::string& id1, const std::string& id2);
hv::Result<std::string> write_output(const std::string& outputs_dir, const client::Unit& unit, std::string_view text);
std::string truncate_output_text(std::string_view text);
std::string sanitize_ref(std::string_view id);

}  // namespace hv::agent
