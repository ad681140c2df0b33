#include "executor/executor.h"

#include "base/text.h"

namespace hv::executor {

std::string Request::Flatten() const {
  std::string out;
  for (const Message& m : Messages) {
    std::string_view content = trim_space(m.Content);
    if (content.empty()) continue;
    std::string_view role = trim_space(m.Role);
    if (role.empty()) role = "user";
    out.append(role).append(": ").append(content).append("\n\n");
  }
  if (out.empty()) return std::string(trim_space(Prompt));
  // The open turn the model is to complete.
  out += "assistant:";
  return out;
}

int64_t Request::Tokens() const { return MaxTokens >= 1 ? MaxTokens : 256; }

const Error& ErrNoModelPath() {
  static const Error e = Error::make("executor: model path required");
  return e;
}

const Error& ErrEmptyRequest() {
  static const Error e = Error::make("executor: request has neither prompt nor messages");
  return e;
}

int64_t EstimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = static_cast<int64_t>(text.size() / 4);
  return n < 1 ? 1 : n;
}

}  // namespace hv::executor
