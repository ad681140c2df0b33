// Strict validation of a unit's inline payload into an inference request.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "executor/executor.h"

namespace hv::agent {

struct ParsedUnit {
  executor::Request request;
  std::string model_id;  // trimmed
};

// Decodes the payload strictly (unknown keys fail at every level, only white space may follow the
// object) and checks it; the error's text is the refusal reason.
hv::Result<ParsedUnit> parse_unit(std::string_view payload);

// Refuses forbidden names and non-scalar values, then takes max_tokens and temperature from the
// parameters; on error nothing has been applied.
hv::Error apply_params(executor::Request& req, const std::map<std::string, json::Value>& params);

}  // namespace hv::agent
