// The HTTP client layer over libcurl: a client owns one connection pool and runs one transfer at a
// time over it; every transfer ends at once when its context ends. Time-outs, proxy selection,
// redirects and status texts follow what Go's net/http does, because the rest of the agent (and
// the services it talks to) were designed around that behaviour. The proxy choice (proxy.h) and the
// status phrases (http_status.h) have their own files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hv {

enum class ProxyMode {
  kEnvironment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY, chosen per request as Go does
  kNone,         // always connect directly; the variables are not read
};

// A zero duration means "no limit" for every time-out below.
struct HttpOptions {
  // DNS and TCP connect. libcurl's own connect time-out spans TCP and TLS together, so the two
  // phases are timed by the transfer loop instead (TCP is up once a socket has a peer); libcurl's
  // is set to their sum as a backstop when both are given, and is otherwise its default 300 s.
  std::chrono::milliseconds connect_timeout{0};
  // From TCP connect to a ready TLS session, proxy tunnel included (https only).
  std::chrono::milliseconds tls_handshake_timeout{0};
  // From the request being written (body included) to the first response header line. libcurl has
  // no such setting; the transfer loop enforces it.
  std::chrono::milliseconds response_header_timeout{0};
  // The whole exchange including redirects and the body (libcurl's CURLOPT_TIMEOUT, per hop set to
  // what is left).
  std::chrono::milliseconds overall_timeout{0};
  // TCP keep-alive probes: idle time and interval. Zero turns them off.
  std::chrono::seconds keepalive{30};
  // An idle pooled connection older than this is not reused (CURLOPT_MAXAGE_CONN; libcurl closes
  // it when it next looks at the pool rather than on a timer).
  std::chrono::seconds idle_conn_timeout{90};
  // Pool size (CURLMOPT_MAXCONNECTS). libcurl has no per-host cap on idle connections (its
  // per-host setting caps active ones and queues transfers); since a client runs one transfer at a
  // time it never holds more than one idle connection per host anyway.
  long max_idle_conns = 8;
  // How long a request that carries "Expect: 100-continue" waits for the interim 100 before
  // sending its body. libcurl's automatic Expect header is suppressed, as Go never adds one.
  std::chrono::milliseconds expect_continue_timeout{1000};
  // HTTP/2 over TLS when the server offers it through ALPN; HTTP/1.1 otherwise.
  bool http2 = true;
  // Follow 301, 302, 303, 307 and 308 (Go's rules for method and body); otherwise a redirect is
  // returned as the response itself.
  bool follow_redirects = false;
  int max_redirects = 10;
  ProxyMode proxy = ProxyMode::kEnvironment;
  // libcurl's receive buffer, the largest piece handed to the body sink (CURLOPT_BUFFERSIZE); zero
  // keeps libcurl's 16 KiB. Large downloads want more: fewer reads, writes and callbacks per byte.
  long receive_buffer = 0;
  // A Unix socket to connect to instead of the URL's host and port (which then only fill the
  // request's Host line): a local server that only its owner's user may reach. Set `proxy` to
  // kNone with it.
  std::string unix_socket;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, names as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with a Content-Length, never chunked. Empty with GET and HEAD: no body at all.
  std::string body;
};

struct HttpResponse {
  int status = 0;  // 0 while no response has arrived
  // As Go prints it: "404 Not Found" (code and reason as the server sent them), or for HTTP/2,
  // which has no reason phrase, the code and its standard phrase.
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  // The declared length of the body, or -1 when none was declared.
  int64_t content_length = -1;
  // Filled only by HttpClient::fetch.
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

struct [[nodiscard]] HttpResult {
  // status 0 means no response arrived; err then says why (refused, DNS, TLS, a time-out, the
  // context). A non-zero status with an error means the body failed after the headers arrived.
  HttpResponse response;
  Error err;

  bool got_response() const { return response.status != 0; }
};

// Receives the final response: `head` once, before any body, then `body` in pieces as they arrive.
// An error returned by either aborts the transfer and is returned by send() as that same object.
struct HttpSink {
  std::function<Error(const HttpResponse&)> head;
  std::function<Error(std::string_view)> body;  // absent: the body is discarded
};

// Whether s is an HTTP token (RFC 9110): what a method and a header field name must be.
bool valid_http_token(std::string_view s);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& options() const;

  // Runs one exchange. Transfers on one client take turns; waiting for the turn also ends with
  // the context. Errors before a response read like Go's: `Post "https://host/x": <cause>`; one
  // caused by the context's end wraps ctx.err(), and so does a body failure after it ended.
  HttpResult send(const Context& ctx, const HttpRequest& request, const HttpSink& sink = {});

  // send() that keeps the first `limit` bytes of the body in response.body and reads and discards
  // the rest, so that the connection goes back to the pool.
  HttpResult fetch(const Context& ctx, const HttpRequest& request, size_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv
