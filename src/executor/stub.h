// The stub backend: runs no model and answers every request with a short deterministic text.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"
#include "executor/executor.h"

namespace hv::executor {

struct StubExecutor : Executor {
  Duration latency{0};

  std::string name() const override { return "stub"; }
  bool needs_model() const override { return false; }
  hv::Result<Response> run(const Context& ctx, const std::string& model_path, const Request& req) const override;
};

// Internals, exposed for tests.
// The first n bytes of s (n below its length), moved back so that no character is split.
std::string cut_bytes(std::string_view s, size_t n);
// White-space runs collapsed to single spaces, ends trimmed; cut to n bytes plus "…" when longer.
std::string condense(std::string_view s, size_t n);
// Cut to 4 bytes per token (never below the banner's length), trailing spaces and newlines
// removed, plus "…".
std::string clamp_to_budget(std::string_view s, int64_t tokens);

}  // namespace hv::executor
