// The llama.cpp backend: one run of the completion program per request (up to three while runs are
// cut short), with bounded capture of its output, the completion cleaned of terminal residue and the
// token counts read from its timing report; or, in the resident mode, one request to a llama-server
// kept running between requests (llama_server.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "executor/executor.h"
#include "executor/llama_server.h"

namespace hv::executor {

struct LlamaCppExecutor : Executor {
  std::string bin_path;
  std::optional<std::vector<std::string>> non_interactive_args;  // nullopt: the defaults
  std::vector<std::string> extra_args;
  int64_t max_output_bytes = 0;  // 0 or less: 8 MiB
  // Set for the resident mode: every run goes to this llama-server, kept running between runs
  // (llama_server.h). Unset: one run of the completion program per request.
  std::shared_ptr<ResidentServer> resident;

  std::string name() const override { return "llama.cpp"; }
  hv::Result<Response> run(const Context& ctx, const std::string& model_path, const Request& req) const override;
  // Stops the resident server, if one runs.
  void release() const override;

  // The program a run starts: bin_path, or the default program when bin_path is blank.
  std::string program() const;
  bool starts_program() const override { return true; }
  // Where the program a run starts is, looked up as a run looks it up (in the resident mode, the
  // server: find_server()); or why there is none, naming what was looked for and where.
  hv::Result<std::string> find_program() const override;
  // The llama-server of the same llama.cpp install as the completion program: the one in the
  // directory of program() as found, else the one on PATH.
  hv::Result<std::string> find_server() const;
  // The llama-server to keep when the mode is left to what is installed, or none: with bin_path
  // set only the one beside it (an operator who names a program, perhaps a wrapper, has chosen
  // that install; a server elsewhere on PATH may be another build), else find_server()'s.
  std::optional<std::string> installed_server() const;
  std::vector<std::string> mode_args() const;  // non_interactive_args, or the defaults
  int64_t output_limit() const;
};

// Internals, exposed for tests and fuzzing.
struct CappedBuffer {
  int64_t limit = 0;
  std::string buf;
  bool truncated = false;
  size_t write(std::string_view p);
  std::string string() const;
};
// The token counts of the timing report the classic programs print last on standard error, 0
// where a count is missing; `reported` tells whether any of the report's "eval time" lines is there.
struct Timings {
  int64_t prompt = 0;
  int64_t generated = 0;
  bool reported = false;
};
Timings parse_timings(std::string_view stderr_text);
// The completion in a program's standard output. The chat llama-cli's residue (its banner and
// command list, the "> " prompt echo, the speed summary, "Exiting...") is removed only from output
// that shows its banner; `chat`, when given, is set to whether it does.
std::string clean_completion(std::string_view stdout_text, std::string_view prompt, bool* chat = nullptr);
// The completion in llama-server's answer: cleaned as a program's output, never by the chat
// program's rules.
std::string clean_server_answer(std::string_view content, std::string_view prompt);
std::string tail(std::string_view s);

}  // namespace hv::executor
