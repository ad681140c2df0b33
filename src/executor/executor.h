// What every inference backend shares: the Executor interface, its plain records and the two
// marker errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hv::executor {

struct Message {
  std::string role;
  std::string content;
};

// The largest token count llama.cpp's programs and server take (a 32-bit int); larger counts are
// clamped to it.
inline constexpr int64_t kMaxTokens = 2147483647;

struct Request {
  std::string prompt;
  std::vector<Message> messages;
  int64_t max_tokens = 0;
  double temperature = 0;

  // The prompt text a backend runs: the chat as "role: content" paragraphs ending in "assistant:",
  // or the trimmed prompt.
  std::string flatten() const;
  // max_tokens clamped to kMaxTokens, or 256 when it is below 1.
  int64_t tokens() const;
};

struct Response {
  std::string text;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  // One line for the caller's log per run made again because the one before it was cut short;
  // empty after a single run.
  std::vector<std::string> rerun_notes;
};

// "executor: model path required"
const Error& err_no_model_path();
// "executor: request has neither prompt nor messages"
const Error& err_empty_request();

// A rough token count: bytes / 4, at least 1 for a non-empty text.
int64_t estimate_tokens(std::string_view text);

// A backend tells the agent what it needs instead of the agent asking which backend it has: the
// agent reads these, and a new backend answers them without a change to the agent.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::string name() const = 0;
  virtual hv::Result<Response> run(const Context& ctx, const std::string& model_path, const Request& req) const = 0;
  // Frees what the backend keeps between runs (a loaded model and the memory it holds), at once.
  // The work loop calls it when the machine's owner is back. Nothing to do for most backends.
  virtual void release() const {}
  // Whether a run needs a model file from the cache: without one a unit is not run, and there is
  // no throughput to measure.
  virtual bool needs_model() const { return true; }
  // Whether a run starts a program that must be installed; the agent then asks find_program()
  // before it asks for work.
  virtual bool starts_program() const { return false; }
  // Where that program is, or why there is none, naming what was looked for and where.
  virtual hv::Result<std::string> find_program() const { return fail(Error::make("executor: starts no program")); }
};

}  // namespace hv::executor
