/*
 * Answers a request from its own content, without a model. run() flattens the prompt, hashes it
 * with the model's name, lays out the lines of the reply and has clamp_to_budget() shorten them
 * before the tokens are counted. Both condense() and clamp_to_budget() cut through cut_bytes(), so
 * a shortened text still ends on a whole UTF-8 character.
 */
#include "executor/stub.h"

#include <openssl/evp.h>

#include <limits>

#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"

namespace hv::executor {
namespace {

constexpr std::string_view kBanner = "[SYNTHETIC — Halvorn stub executor; no model was run]";
constexpr size_t kEchoLimit = 160;
constexpr size_t kDigestPrefix = 16;
constexpr std::string_view kEllipsis = "…";

// A failed digest gives an empty string, which the substr(0, kDigestPrefix) in run() still
// accepts.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex_lower(md, len);
}

}  // namespace

// Steps back over continuation bytes (10xxxxxx) until s[n] begins a character: "é", two bytes, cut
// at 1 gives an empty string. s[n] itself is read, so both callers return early when the text
// fits.
std::string cut_bytes(std::string_view s, size_t n) {
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string condense(std::string_view s, size_t n) {
  std::string out;
  for (std::string_view piece : fields(s)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  if (out.size() <= n) return out;
  return cut_bytes(out, n) + std::string(kEllipsis);
}

std::string clamp_to_budget(std::string_view s, int64_t tokens) {
  // A huge budget saturates rather than overflowing.
  uint64_t limit = tokens > 0 && static_cast<uint64_t>(tokens) > std::numeric_limits<uint64_t>::max() / 4
                       ? std::numeric_limits<uint64_t>::max()
                       : static_cast<uint64_t>(tokens < 0 ? 0 : tokens) * 4;
  // A budget of 100 tokens allows 400 bytes; zero or a negative one ends up here. The ellipsis
  // comes on top of the limit.
  if (limit < kBanner.size()) limit = kBanner.size();  // the banner is never cut
  if (s.size() <= limit) return std::string(s);
  std::string out = cut_bytes(s, static_cast<size_t>(limit));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out + std::string(kEllipsis);
}

hv::Result<Response> StubExecutor::run(const Context& ctx, const std::string& model_path, const Request& req) const {
  if (ctx.done()) return fail(errorf("stub: %w", ctx.err()));
  if (latency > Duration::zero() && ctx.wait_for(latency)) {
    return fail(errorf("stub: cancelled: %w", ctx.err()));
  }

  std::string prompt = req.flatten();
  if (prompt.empty()) return fail(err_empty_request());

  // Only the path's last element names the model, so every node answers alike whatever its cache
  // directory; the file itself is never opened.
  std::string model = trim_space(model_path).empty() ? "none" : path_base(model_path);
  std::string seed = model;
  // The NUL keeps the two parts distinct: "a" with "bc" would otherwise hash like "ab" with "c".
  seed.push_back('\0');
  seed += prompt;
  std::string digest = sha256_hex(seed).substr(0, kDigestPrefix);

  std::string text(kBanner);
  text += hv::sprintf("\nmodel: %s\n", model);
  text += hv::sprintf("echo: %s\n", condense(prompt, kEchoLimit));
  text += hv::sprintf("digest: %s\n", digest);
  text += hv::sprintf("budget: %d tokens @ temperature %.2f", req.tokens(), req.temperature);
  text = clamp_to_budget(text, req.tokens());

  Response resp;
  resp.tokens_in = estimate_tokens(prompt);
  // Counted after the clamp and before the move below takes the text away.
  resp.tokens_out = estimate_tokens(text);
  resp.text = std::move(text);
  return resp;
}

}  // namespace hv::executor
