// The agent's figures for Prometheus: a plain record of what the agent is doing and has done, and
// its rendering in the text exposition format (version 0.0.4) that node exporter's textfile
// collector reads. Fleets of GPU machines are watched that way; the record holds only what an
// operator alerts on or graphs, and the names follow Prometheus' conventions (hv_agent_ prefix,
// _total counters, _seconds and _bytes units).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "agent/day_chart.h"
#include "agent/holds.h"
#include "agent/unit.h"
#include "base/error.h"

namespace hv::agent {

// What the agent is doing, as hv_agent_state shows it. The values run from 0 without gaps.
enum class AgentState {
  kStarting,           // enrollment, the claim, activation, preloads: the work loop has not begun
  kWaitingForProgram,  // the backend's program is missing, so no work is asked for
  kStandingDown,       // the machine is in use
  kPolling,            // idle: asking for work, or waiting for the next poll
  kRunning,            // a unit runs
  kBackingOff,         // the last poll failed; waiting longer before the next
  kStopped,            // the agent has ended (the last state written)
};
inline constexpr std::array kAgentStates = {AgentState::kStarting,     AgentState::kWaitingForProgram,
                                            AgentState::kStandingDown, AgentState::kPolling,
                                            AgentState::kRunning,      AgentState::kBackingOff,
                                            AgentState::kStopped};
std::string_view state_name(AgentState state);

// The four outcomes operators count units by; every UnitEnding falls in one (unit_outcome):
//   done       kDone
//   refused    kNoPayload, kPayloadRefused, kModelMissing, kBackendLacksModel: this node could not
//              take the unit on at all
//   failed     kFailed, kOutputNotWritten, kResultRejected: it ran, or was meant to, and no result
//              was accepted
//   abandoned  kAbandoned, kStopped: given back before the run ended (lease out, owner back, agent
//              stopping); the control plane leases it again
enum class UnitOutcomeKind { kDone, kRefused, kFailed, kAbandoned };
inline constexpr std::array kUnitOutcomeKinds = {UnitOutcomeKind::kDone, UnitOutcomeKind::kRefused,
                                                 UnitOutcomeKind::kFailed, UnitOutcomeKind::kAbandoned};
UnitOutcomeKind unit_outcome(UnitEnding ending);
std::string_view outcome_name(UnitOutcomeKind kind);

// Why a poll failed, told apart by the answer (or its absence).
enum class PollFailure {
  kTransport,     // no answer: connection, TLS, time-out
  kUnauthorized,  // 401: the node's identity is not accepted
  kQuarantined,   // 403: the node is quarantined
  kClientError,   // another status below 500 that is no success
  kServerError,   // 5xx
  kBadResponse,   // a success whose body could not be read
};
inline constexpr std::array kPollFailures = {PollFailure::kTransport,   PollFailure::kUnauthorized,
                                             PollFailure::kQuarantined, PollFailure::kClientError,
                                             PollFailure::kServerError, PollFailure::kBadResponse};
PollFailure poll_failure(const Error& err);
std::string_view poll_failure_name(PollFailure kind);

// Where the self-update stands.
enum class SelfUpdateState {
  kOff,          // switched off (--no-selfupdate, HV_NO_SELFUPDATE=1) or not started yet
  kUnavailable,  // the executable's directory is not writable: it never updates
  kWaiting,      // waiting for the next check
  kChecking,     // a check runs (with its download, the wait for the unit to end and the swap)
};
inline constexpr std::array kSelfUpdateStates = {SelfUpdateState::kOff, SelfUpdateState::kUnavailable,
                                                 SelfUpdateState::kWaiting, SelfUpdateState::kChecking};
std::string_view selfupdate_state_name(SelfUpdateState state);

// One ended unit, as hv-agentctl units lists it.
struct UnitRecord {
  std::string id;
  UnitEnding ending = UnitEnding::kDone;
  std::string reason;  // UnitOutcome::reason
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  int64_t elapsed_ms = 0;
  std::string output_ref;
  int64_t ended = 0;  // Unix seconds
};
// How many ended units the record keeps (in memory: a restart starts a fresh list).
inline constexpr size_t kRecentUnits = 100;

// Everything the metrics file shows. Times are Unix seconds, 0 for "not yet".
struct Metrics {
  // The node id once enrolled: a "node" label on every sample, so that the files of several agents
  // on one machine (one per GPU) never hold the same series. Empty: no such label.
  std::string node;
  std::string version;
  std::string backend;
  std::string channel;
  int64_t start_time = 0;

  AgentState state = AgentState::kStarting;
  std::array<bool, kHoldReasons.size()> standing_down{};  // by HoldReason: what holds the agent back now
  std::array<int64_t, kUnitEndings.size()> units{};  // by UnitEnding
  int64_t tokens_in = 0;                              // of done units
  int64_t tokens_out = 0;
  std::array<int64_t, kPollFailures.size()> poll_failures{};
  int64_t last_poll_success = 0;
  int64_t last_unit_completed = 0;

  int64_t model_cache_bytes = 0;
  int64_t model_cache_models = 0;
  std::optional<int64_t> gpu_memory_bytes;  // the GPU's total memory, once a probe has told it
  std::optional<int64_t> gpu_utilization_percent;  // as NVML told it before the last write

  SelfUpdateState selfupdate = SelfUpdateState::kOff;
  int64_t selfupdate_checks_ok = 0;
  int64_t selfupdate_checks_failed = 0;
  int64_t selfupdate_last_check = 0;

  // What hv-agentctl status and units show besides the figures above; the exposition leaves these
  // out.
  std::string unit_id;       // the unit that runs now, "" for none
  int64_t unit_started = 0;  // its start
  std::string model;         // the model of the last unit taken
  bool awaiting_claim = false;  // the node waits to be claimed
  std::string claim_code;       // its claim code, where this run has it
  std::string hold_words;    // why the agent stands down, in words, while it does
  std::string gpu;           // the GPU's name, once a probe has told it
  std::deque<UnitRecord> recent_units;  // the newest last, at most kRecentUnits
  DayChart chart;
};

// The whole exposition: a HELP and a TYPE line before each family, then its samples.
std::string render_metrics(const Metrics& m);

// A label value as the format quotes it: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace hv::agent
