/*
 * Builds the prompt text and token figures that backends share, along with the two marker errors,
 * each a function-local static made once on first use.
 */
#include "executor/executor.h"

#include <algorithm>

#include "base/unicode.h"

namespace hv::executor {

std::string Request::flatten() const {
  std::string out;
  for (const Message& m : messages) {
    // Blank messages are skipped, so a chat of blanks alone falls back to the prompt. One message
    // "hi" without a role gives "user: hi", a blank line and "assistant:".
    std::string_view content = trim_space(m.content);
    if (content.empty()) continue;
    std::string_view role = trim_space(m.role);
    if (role.empty()) role = "user";
    out.append(role).append(": ").append(content).append("\n\n");
  }
  if (out.empty()) return std::string(trim_space(prompt));
  // The open turn the model is to complete.
  out += "assistant:";
  return out;
}

int64_t Request::tokens() const { return max_tokens >= 1 ? std::min(max_tokens, kMaxTokens) : 256; }

const Error& err_no_model_path() {
  static const Error kE = Error::make("executor: model path required");
  return kE;
}

const Error& err_empty_request() {
  static const Error kE = Error::make("executor: request has neither prompt nor messages");
  return kE;
}

int64_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  // Integer division: 11 bytes give 2, and 3 bytes give 0, which the next line raises to 1.
  int64_t n = static_cast<int64_t>(text.size() / 4);
  return n < 1 ? 1 : n;
}

}  // namespace hv::executor
