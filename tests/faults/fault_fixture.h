// Shared by the fault-injection tests: a claimed agent against devplane on loopback, and the
// checks that must hold however a fault ended: the identity file whole and loadable, the model
// cache free of half-written files and of records that do not describe their file, and every unit
// the agent leased ended in exactly one of unit execution's outcomes.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/unit.h"
#include "support/agent_proc.h"
#include "support/devplane.h"

namespace hv::agent {

// gtest shows an ending by its name.
inline void PrintTo(UnitEnding ending, std::ostream* os) { *os << ending_name(ending); }

}  // namespace hv::agent

namespace hv::testing {

inline constexpr const char* kOwnerToken = "owner-secret";

// The ending a unit's log line reports, or nullopt when the line is not one of unit execution's
// outcome lines for that unit. A separate process is known only by its log.
std::optional<agent::UnitEnding> unit_outcome(const std::string& message, const std::string& unit_id);

// The arguments of a claimed stub-backend agent: headless, polling every 300 ms, its identity at
// dir/node.json (models and outputs beside it).
std::vector<std::string> agent_args(const std::string& api, const std::string& dir);

// A stub unit for devplane's queue.
nlohmann::json stub_unit(const std::string& id, int lease_seconds);

// The identity file is whole: it loads, is enrolled, has mode 0600, and no temporary of it is left.
void expect_identity_whole(const std::string& path);

// Every model file in `dir` is whole and any record beside it names the file's own digest and
// size; no temporary is left. Returns the ids of the recorded models.
std::vector<std::string> expect_models_whole(const std::string& dir);

// Every "unit " line of the log is an outcome, and each unit devplane leased was answered by one
// outcome per lease (its attempt count); `done` units end done in devplane too.
void expect_units_accounted(const nlohmann::json& state, const std::vector<std::string>& messages);

// The requests devplane logged for `path`, in order.
std::vector<nlohmann::json> requests_to(const Devplane& dp, const std::string& path);

// Polls `check` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);

}  // namespace hv::testing
