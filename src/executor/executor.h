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
  std::string Role;
  std::string Content;
};

struct Request {
  std::string Prompt;
  std::vector<Message> Messages;
  int64_t MaxTokens = 0;
  double Temperature = 0;

  // The prompt text a backend runs: the chat as "role: content" paragraphs ending in "assistant:",
  // or the trimmed prompt.
  std::string Flatten() const;
  // MaxTokens, or 256 when it is below 1.
  int64_t Tokens() const;
};

struct Response {
  std::string Text;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
};

// "executor: model path required"
const Error& ErrNoModelPath();
// "executor: request has neither prompt nor messages"
const Error& ErrEmptyRequest();

// A rough token count: bytes / 4, at least 1 for a non-empty text.
int64_t EstimateTokens(std::string_view text);

class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::string Name() const = 0;
  virtual hv::Result<Response> Run(const Context& ctx, const std::string& modelPath, const Request& req) const = 0;
};

}  // namespace hv::executor
