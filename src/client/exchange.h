// The client's internals: the generic exchange under the six operations and the small pure
// helpers it is made of. Not for callers outside the client; tests and fuzz targets use them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json_decode.h"
#include "base/json_write.h"
#include "client/client.h"
#include "client/wire.h"

namespace hv::client {

// Responses are read up to this size; the rest is drained so that the connection can be reused.
inline constexpr size_t kMaxResponseBytes = 8u << 20;
// Model references per report, and the byte length of one.
inline constexpr size_t kMaxModelRefs = 256;
inline constexpr size_t kMaxModelRefLen = 256;

// The client every Client without an HTTPClient of its own uses.
std::shared_ptr<HttpClient> default_http_client();

// "halvorn-agent/<version> (linux/amd64)".
std::string user_agent();

// A local refusal: an ApiError with only the operation and the message.
hv::Error refuse(std::string_view op, std::string message);

struct Endpoint {
  std::string url;   // the full URL text
  std::string path;  // its path (decoded), the one that is signed
};
// The base URL (trimmed, trailing "/" removed) followed by the operation's path.
// Errors: "BaseURL is empty", "parse url: %w", "invalid BaseURL %q".
hv::Result<Endpoint> endpoint(std::string_view base_url, std::string_view op_path);

// Lowercase hex HMAC-SHA256 keyed by the secret's bytes over method "\n" path "\n" body.
std::string sign(std::string_view secret, std::string_view method, std::string_view path, std::string_view body);

// What to show for a refused answer: its JSON "error" text, else the body with white space
// collapsed; cut to 240 bytes plus "…".
std::string server_message(std::string_view body);

// Trimmed, non-empty, at most 256 bytes, first occurrence only; never absent.
std::vector<std::string> normalize_model_refs(const std::vector<std::string>& refs);
// The references a models answer names as not in the catalog (see ReportModels).
std::vector<std::string> parse_unknown(std::string_view raw, const std::vector<std::string>& normalized);

// A poll answer's body read into a Unit (lenient JSON, raw inline payload).
hv::Error decode_unit(std::string_view body, Unit* out);
// An enroll answer's body: the node id and the claim code, untrimmed.
hv::Error decode_enroll(std::string_view body, std::string* node_id, std::string* claim_code);
// A models answer's body: the cached count and the "unknown" member undecoded (see parse_unknown).
hv::Error decode_models(std::string_view body, int64_t* cached, json::Raw* unknown);

// Writes the request record; empty when the operation sends none.
using Encode = std::function<void(json::Writer&)>;
// Reads a 2xx body into the result record; empty when the answer is ignored.
using Decode = std::function<hv::Error(std::string_view body)>;
// Sees the built request, the resolved path and the exact body; may add headers or refuse.
using RequestHook = std::function<hv::Error(HttpRequest& req, const std::string& path, const std::string& body)>;

// The status (0 without a response) and the error of one exchange.
struct [[nodiscard]] Outcome {
  int status = 0;
  hv::Error err;
};

Outcome roundtrip(const Client& c, const Context& ctx, std::string_view op, std::string_view method,
                  std::string_view path, const Encode& request, const Decode& result, const RequestHook& hook);
// roundtrip with the node identity: signed requests carry the node id and the signature.
Outcome exchange(const Client& c, const Context& ctx, std::string_view op, std::string_view method, std::string_view path,
            const Encode& request, const Decode& result, bool is_signed);

}  // namespace hv::client
