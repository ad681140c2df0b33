// The two records that travel between the agent and the control plane for a work unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hv::client {

// A leased work unit as the poll answer carries it.
struct Unit {
  std::string UnitID;
  std::string JobID;
  std::string ModelID;
  int64_t Attempt = 0;
  std::string PayloadRef;
  // The payload's JSON text exactly as received; nullopt when missing or JSON null.
  std::optional<std::string> InlinePayload;
  int64_t LeaseSeconds = 0;
};

// The result submitted for a unit; every member is always written.
struct Result {
  std::string UnitID;
  int64_t Attempt = 0;
  std::string OutputRef;
  std::string OutputHash;
  std::string OutputText;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
};

}  // namespace hv::client
