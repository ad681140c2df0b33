// The llama.cpp backend: one run of the completion program per request, with bounded capture of
// its output, the completion cleaned of terminal residue and the token counts read from its
// timing report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "executor/executor.h"

namespace hv::executor {

struct LlamaCppExecutor : Executor {
  std::string BinPath;
  std::optional<std::vector<std::string>> NonInteractiveArgs;  // nullopt: the defaults
  std::vector<std::string> ExtraArgs;
  int64_t MaxOutputBytes = 0;  // 0 or less: 8 MiB

  std::string Name() const override { return "llama.cpp"; }
  hv::Result<Response> Run(const Context& ctx, const std::string& modelPath, const Request& req) const override;

  // The program a run starts: BinPath, or the default program when BinPath is blank.
  std::string program() const;
  std::vector<std::string> nonInteractiveArgs() const;
  int64_t outputLimit() const;
};

// Internals, exposed for tests and fuzzing.
struct cappedBuffer {
  int64_t limit = 0;
  std::string buf;
  bool truncated = false;
  size_t Write(std::string_view p);
  std::string String() const;
};
std::pair<int64_t, int64_t> parseTimings(std::string_view stderrText);
std::string cleanCompletion(std::string_view stdoutText, std::string_view prompt);
std::string tail(std::string_view s);

}  // namespace hv::executor
