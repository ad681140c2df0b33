// The one request-response exchange under every operation: JSON body, fixed headers, node
// identity or another hook, bounded reading, status classification and decoding.
#include "client/exchange.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <hv/build_config.h>

#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"

namespace hv::client {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

constexpr size_t kMaxMessageBytes = 240;

}  // namespace

// Returns a reference to the one shared string; user_agent reads it on every call, so a
// replacement shows from the next request built.
std::string& version_text() {
  static std::string version = build::kVersion;
  return version;
}

std::string user_agent() { return "halvorn-agent/" + version_text() + " (linux/" + kArch + ")"; }

std::shared_ptr<HttpClient> new_http_client() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  HttpOptions o;
  o.proxy = ProxyMode::kEnvironment;
  o.connect_timeout = seconds(10);
  o.keepalive = seconds(30);
  o.http2 = true;
  // The pool holds 8 idle connections; a client runs one transfer at a time, so it never keeps
  // more than one per host (under the cap of 4).
  o.max_idle_conns = 8;
  o.idle_conn_timeout = seconds(90);
  o.tls_handshake_timeout = seconds(10);
  o.expect_continue_timeout = seconds(1);
  o.response_header_timeout = seconds(30);
  o.overall_timeout = seconds(45);
  // A redirect therefore comes back as a plain 3xx answer, which roundtrip reports as a failure
  // that is not retryable.
  o.follow_redirects = false;
  return std::make_shared<HttpClient>(o);
}

std::shared_ptr<HttpClient> default_http_client() {
  // Never destroyed: a task that is never joined may still use it while the process exits.
  static auto* client = new std::shared_ptr<HttpClient>(new_http_client());
  return *client;
}

std::string sign(std::string_view secret, std::string_view method, std::string_view path, std::string_view body) {
  std::string msg;
  msg.reserve(method.size() + path.size() + body.size() + 2);
  // The newlines separate the fields, and the 2 in the reserve counts them. An empty poll signs
  // "POST", "/node/poll" and "{}" joined this way; any difference between these bytes and those
  // sent would spoil the signature.
  msg.append(method).append("\n").append(path).append("\n").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  // SHA-256 gives 32 bytes, so the signature has 64 hex digits.
  return hex_lower(mac, len);
}

std::string server_message(std::string_view body) {
  std::string_view trimmed = trim_space(body);
  if (trimmed.empty()) return "";
  std::string msg;
  std::string error;
  json::ObjectReader r("errorBody");
  r.field("error", &error);
  // unmarshal returns an error that is true on failure. A body that is not JSON, or whose "error"
  // is missing or blank, leaves msg empty and falls through to the body's own text.
  if (!json::unmarshal(trimmed, r)) msg = trim_space(error);
  if (msg.empty()) {
    std::vector<std::string> words;
    for (std::string_view w : fields(trimmed)) words.emplace_back(w);
    msg = join(words, " ");
  }
  if (msg.size() > kMaxMessageBytes) {
    // A byte cut on purpose: the message is for logs, and the ellipsis marks it.
    msg.resize(kMaxMessageBytes);
    msg += "…";
  }
  return msg;
}

// Runs in a fixed order: encode, resolve the URL, check the method, run the hook, send, classify.
// Whatever fails before sending has status 0 and is not retryable when built here.
Outcome roundtrip(const Client& c, const Context& ctx, std::string_view op, std::string_view method,
                  std::string_view path, const Encode& request, const Decode& result, const RequestHook& hook) {
  // The path is a parameter because errors before the endpoint is resolved can only name the
  // operation's path, while later ones name the full path, including any prefix from the base URL.
  auto failure = [&](std::string_view p, int status, std::string msg, bool retry, hv::Error cause) {
    ApiError e;
    e.op = op;
    e.method = method;
    e.path = p;
    e.status_code = status;
    e.message = std::move(msg);
    e.retryable = retry;
    e.err = std::move(cause);
    return Outcome{status, make_api_error(std::move(e))};
  };

  std::string body;
  if (request) {
    json::Writer w;
    request(w);
    auto encoded = w.finish();
    if (!encoded) return failure(path, 0, "encode request", false, encoded.error());
    body = std::move(*encoded);
  }

  auto ep = endpoint(c.base_url, path);
  if (!ep) return failure(path, 0, "", false, ep.error());

  // A method that is no token cannot be put on the wire.
  if (!valid_http_token(method)) return failure(path, 0, "build request", false, errorf("net/http: invalid method %q", method));
  HttpRequest req;
  req.method = method;
  req.url = ep->url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", user_agent()}};

  if (hook) {
    // The hook runs once the body is final, so that a signature covers the bytes sent. Its error
    // is passed on unwrapped, since refuse already makes an ApiError.
    if (hv::Error e = hook(req, ep->path, body)) return Outcome{0, e};
  }

  std::shared_ptr<HttpClient> http = c.http_client ? c.http_client : default_http_client();
  HttpResult r = http->fetch(ctx, req, kMaxResponseBytes);
  if (!r.got_response()) {
    // Cancellation is tested before the transport error, because a cancelled fetch also ends
    // without a response and would otherwise be marked retryable.
    if (ctx.done()) return failure(ep->path, 0, "cancelled", false, ctx.err());
    return failure(ep->path, 0, "transport", true, r.err ? r.err : hv::Error::make("no response"));
  }
  int status = r.response.status;
  if (r.err) {
    if (ctx.done()) return failure(ep->path, status, "cancelled", false, ctx.err());
    // The status had arrived but the body did not come through, so even a 200 can end here as a
    // retryable failure.
    return failure(ep->path, status, "read response", true, r.err);
  }

  // Nothing is decoded for 204; poll tells "no work" from a unit by this status.
  if (status == 204) return Outcome{204, {}};
  if (status >= 200 && status <= 299) {
    // A blank 2xx body succeeds without calling the decoder, so the caller's record keeps its
    // initial values and the caller must check the fields it needs.
    if (result && !trim_space(r.response.body).empty()) {
      if (hv::Error e = result(r.response.body)) return failure(ep->path, status, "malformed response", false, e);
    }
    return Outcome{status, {}};
  }
  // Other 4xx answers, such as 400 or 404, would fail the same way again and are not marked for
  // retry.
  bool retry = status == 408 || status == 425 || status == 429 || status >= 500;
  return failure(ep->path, status, server_message(r.response.body), retry, {});
}

Outcome exchange(const Client& c, const Context& ctx, std::string_view op, std::string_view method, std::string_view path,
            const Encode& request, const Decode& result, bool is_signed) {
  RequestHook hook;
  if (is_signed) {
    std::string name(op);
    // The hook holds c by reference, which is sound because roundtrip calls it before this
    // function returns.
    hook = [&c, name](HttpRequest& req, const std::string& signed_path, const std::string& body) -> hv::Error {
      std::string id(trim_space(c.node_id));
      std::string secret(trim_space(c.secret));
      if (id.empty() || secret.empty()) return refuse(name, "node identity not set; enroll first");
      // Go's canonical spelling of the header names.
      req.headers.emplace_back("X-Hv-Node-Id", id);
      // The signed path is the decoded one with the base URL's prefix: a base ending in "/api"
      // signs "/api/node/poll", not "/node/poll".
      req.headers.emplace_back("X-Hv-Node-Sig", sign(secret, req.method, signed_path, body));
      return {};
    };
  }
  return roundtrip(c, ctx, op, method, path, request, result, hook);
}

}  // namespace hv::client
