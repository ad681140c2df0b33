// The two records that travel between the agent and the control plane for a work unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hv::client {

// A leased work unit as the poll answer carries it.
struct Unit {
  std::string unit_id;
  std::string job_id;
  std::string model_id;
  int64_t attempt = 0;
  std::string payload_ref;
  // The payload's JSON text exactly as received; nullopt when missing or JSON null.
  std::optional<std::string> inline_payload;
  int64_t lease_seconds = 0;
};

// The result submitted for a unit; every member is always written.
struct UnitResult {
  std::string unit_id;
  int64_t attempt = 0;
  std::string output_ref;
  std::string output_hash;
  std::string output_text;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
};

}  // namespace hv::client
