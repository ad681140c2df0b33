#pragma once

namespace hv::agent {

// The agent's version, sent in the User-Agent and compared with offered releases.
inline constexpr const char* kAgentVersion = "0.1.2";

}  // namespace hv::agent
