#include "base/http.h"

#include <sys/socket.h>
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/environment.h"
#include "base/format.h"
#include "base/http_status.h"
#include "base/numbers.h"
#include "base/proxy.h"
#include "base/text.h"
#include "base/url.h"

namespace hv {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// ---- request errors and request checks ----

// Go's url.Error operation: the method with only its first letter in upper case.
std::string url_op(std::string_view method) {
  std::string op = lower_ascii(method.empty() ? "GET" : method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

Error request_error(std::string_view method, std::string_view url, const Error& cause) {
  return errorf("%s %q: %w", url_op(method), url, cause);
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

bool is_redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Go's isDomainOrSubdomain: whether credentials may follow a redirect from parent to sub.
bool same_or_subdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && has_suffix(sub, parent) && sub[sub.size() - parent.size() - 1] == '.';
}

// ---- one hop: a single request and response on the wire ----

struct Hop {
  const HttpSink* sink = nullptr;
  bool follow = false;
  bool head_request = false;
  curl_off_t body_size = 0;
  bool with_body = false;
  int attempts = 0;             // requests libcurl has been about to write in this hop
  bool resend_refused = false;  // the request had gone out once; a second sending was stopped

  std::vector<int> sockets;  // opened for this hop; one of them connecting shows TCP is up
  std::optional<Clock::time_point> connected_at;
  bool ready = false;  // connection (and TLS) up, request about to be written
  std::optional<Clock::time_point> written_at;
  bool header_seen = false;
  HttpResponse resp;
  bool head_done = false;  // the final response's head went to the caller
  bool redirect = false;   // the response is a redirect that will be followed
  size_t redirect_body = 0;
  Error sink_err;
};

int64_t declared_length(const HttpResponse& r, bool head_request) {
  auto parse = [&]() -> int64_t {
    std::string v(trim_blanks(r.header("Content-Length")));
    if (v.empty() || v[0] < '0' || v[0] > '9') return -1;
    return parse_int64(v).value_or(-1);
  };
  if (head_request) return parse();
  if (r.status / 100 == 1 || r.status == 204 || r.status == 304) return 0;
  if (lower_ascii(r.header("Transfer-Encoding")).find("chunked") != std::string::npos) return -1;
  return parse();
}

// Hands the head to the caller; false when the caller's sink refused it.
bool deliver_head(Hop& h) {
  h.head_done = true;
  if (h.sink->head) {
    Error e = h.sink->head(h.resp);
    if (e) {
      h.sink_err = std::move(e);
      return false;
    }
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* userdata) {
  Hop& h = *static_cast<Hop*>(userdata);
  size_t len = size * n;
  h.header_seen = true;
  if (h.head_done || h.redirect) return len;  // trailers, or the rest of a redirect
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (has_prefix(line, "HTTP/")) {
    h.resp = HttpResponse{};
    size_t sp = line.find(' ');
    std::string_view version = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto code = parse_int64(rest.substr(0, rest.find(' ')));
    h.resp.status = code ? static_cast<int>(*code) : 0;
    if (version == "HTTP/1.0" || version == "HTTP/1.1") {
      h.resp.status_text = std::string(rest);
    } else {
      h.resp.status_text = std::to_string(h.resp.status) + " " + std::string(status_phrase(h.resp.status));
    }
    return len;
  }
  if (line.empty()) {
    if (h.resp.status < 200) return len;  // an interim response; the real one follows
    h.resp.content_length = declared_length(h.resp, h.head_request);
    if (h.follow && is_redirect_status(h.resp.status) && !h.resp.header("Location").empty()) {
      h.redirect = true;
      return len;
    }
    return deliver_head(h) ? len : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !h.resp.headers.empty()) {
    auto& last = h.resp.headers.back().second;
    last += " ";
    last += trim_blanks(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    h.resp.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* userdata) {
  Hop& h = *static_cast<Hop*>(userdata);
  size_t len = size * n;
  if (h.redirect) {
    // Read a small redirect body so that its connection can be reused; give up on a large one.
    h.redirect_body += len;
    return h.redirect_body > 2048 ? 0 : len;
  }
  if (!h.head_done && !deliver_head(h)) return 0;
  if (len > 0 && h.sink->body) {
    Error e = h.sink->body(std::string_view(data, len));
    if (e) {
      h.sink_err = std::move(e);
      return 0;
    }
  }
  return len;
}

int on_socket(void* userdata, curl_socket_t fd, curlsocktype) {
  static_cast<Hop*>(userdata)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Whether one of the hop's sockets has finished its TCP handshake. libcurl reports the connect time
// only once TLS is up too, so the sockets are asked directly.
bool tcp_connected(const Hop& h) {
  for (int fd : h.sockets) {
    sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

int on_prereq(void* userdata, char*, char*, int, int) {
  Hop& h = *static_cast<Hop*>(userdata);
  // libcurl sends a request again, on a fresh connection, when a reused connection died before
  // any answer came. A request with a body (a signed POST) may already have been acted on, so it
  // is not sent twice: the exchange fails as a cut connection, as in Go's client, and the
  // caller's own retry rules decide what happens next.
  if (h.with_body && h.attempts++ > 0) {
    h.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  h.ready = true;
  h.written_at.reset();
  h.header_seen = false;
  return CURL_PREREQFUNC_OK;
}

// What wakes a transfer or a waiting sender when a context ends. Shared with the context's
// callbacks, which may still run after the client is gone.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  CURLM* multi = nullptr;

  void wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi) curl_multi_wakeup(multi);
    cv.notify_all();
  }
};

// The longest the loop sleeps without a deadline: libcurl shortens the wait for its own timers and
// a context's end wakes it, so this only bounds the cost of a missed case.
constexpr int64_t kMaxWaitMs = 10000;

int ms_ceil(Clock::duration d) {
  auto ms = duration_cast<milliseconds>(d + milliseconds(1) - Clock::duration(1)).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxWaitMs));
}

}  // namespace

// ---- public helpers ----

bool valid_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equal_fold_ascii(k, name)) return v;
  }
  return "";
}

// ---- the client ----

struct HttpClient::Impl {
  HttpOptions opts;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;  // reset for every hop; it keeps the TLS session cache between requests
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  char errbuf[CURL_ERROR_SIZE] = {};

  // The request of one hop, as it goes on the wire.
  struct HopRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string* body;
  };

  Error take_turn(const Context& ctx);
  void end_turn();
  Error setup(const HopRequest& req, Hop& h, curl_slist** list, std::optional<Clock::time_point> deadline);
  // Runs the transfer; returns libcurl's result, or sets `abort` when the loop ended it.
  CURLcode run(const Context& ctx, Hop& h, bool https, Error& abort);
  HttpResult send(const Context& ctx, const HttpRequest& request, const HttpSink& sink);
};

Error HttpClient::Impl::take_turn(const Context& ctx) {
  std::unique_lock<std::mutex> lock(signal->mu);
  signal->cv.wait(lock, [&] { return !signal->busy || ctx.done(); });
  if (ctx.done()) return ctx.err();
  signal->busy = true;
  return {};
}

void HttpClient::Impl::end_turn() {
  std::lock_guard<std::mutex> lock(signal->mu);
  signal->busy = false;
  signal->cv.notify_all();
}

Error HttpClient::Impl::setup(const HopRequest& req, Hop& h, curl_slist** list, std::optional<Clock::time_point> deadline) {
  CURL* e = easy;
  curl_easy_reset(e);
  errbuf[0] = 0;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");

  const std::string& method = req.method;
  bool with_body = !req.body->empty() || method == "POST" || method == "PUT" || method == "PATCH";
  h.head_request = method == "HEAD";
  h.body_size = 0;
  if (h.head_request) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!with_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    h.body_size = static_cast<curl_off_t>(req.body->size());
    // Given whole, a small body goes out in one write with the request head. libcurl's own
    // second sending of it is stopped in on_prereq.
    h.with_body = true;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, h.body_size);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The caller's headers in order; libcurl's own Accept, Content-Type and Expect are left out
  // unless the caller sets them.
  bool has_accept = false, has_type = false, has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (!valid_http_token(name)) return errorf("invalid header field name %q", name);
    if (!valid_header_value(value)) return errorf("invalid header field value for %q", name);
    has_accept |= equal_fold_ascii(name, "Accept");
    has_type |= equal_fold_ascii(name, "Content-Type");
    has_expect |= equal_fold_ascii(name, "Expect");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    *list = curl_slist_append(*list, line.c_str());
  }
  if (!has_accept) *list = curl_slist_append(*list, "Accept:");
  if (!has_type) *list = curl_slist_append(*list, "Content-Type:");
  if (!has_expect) *list = curl_slist_append(*list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, *list);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &h);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &h);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!opts.unix_socket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());

  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, opts.receive_buffer > 0 ? opts.receive_buffer : long{CURL_MAX_WRITE_SIZE});
  if (opts.keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.keepalive.count()));
  }
  if (opts.idle_conn_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_conn_timeout.count()));
  // The loop times TCP and TLS separately; libcurl's own connect time-out, which spans both, is
  // only a backstop (its default of 300 s stands when there is no connect time-out).
  if (opts.connect_timeout.count() > 0 && opts.tls_handshake_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((opts.connect_timeout + opts.tls_handshake_timeout).count()));
  }
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts.expect_continue_timeout.count()));
  if (deadline) {
    auto left = duration_cast<milliseconds>(*deadline - Clock::now()).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  }

  // The proxy is chosen here for every hop (a redirect may change scheme or host), and set
  // explicitly so that libcurl's own reading of the variables, which differs from Go's, never
  // applies.
  std::string proxy = opts.proxy == ProxyMode::kEnvironment ? proxy_for_url(ProxyEnv::from_environment(), req.url) : "";
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // copied by libcurl
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  // The system trust store, or the bundle and directory that SSL_CERT_FILE and SSL_CERT_DIR name
  // (libcurl does not read them itself).
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca_file = get_env("SSL_CERT_FILE");
  std::string ca_dir = get_env("SSL_CERT_DIR");
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
  return {};
}

CURLcode HttpClient::Impl::run(const Context& ctx, Hop& h, bool https, Error& abort) {
  Clock::time_point start = Clock::now();
  curl_multi_add_handle(multi, easy);
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      abort = Error::make(curl_multi_strerror(mc));
      break;
    }
    bool finished = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        code = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.done()) {
      abort = ctx.err();
      break;
    }

    auto now = Clock::now();
    if (h.ready && !h.written_at) {
      curl_off_t sent = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      if (sent >= h.body_size) h.written_at = now;
    }
    // The phase deadlines that libcurl cannot express.
    std::optional<Clock::time_point> deadline;
    const char* what = "";
    if (!h.ready) {
      if (!h.connected_at && tcp_connected(h)) h.connected_at = now;
      if (!h.connected_at && opts.connect_timeout.count() > 0) {
        deadline = start + opts.connect_timeout;
        what = "connect timeout";
      } else if (h.connected_at && https && opts.tls_handshake_timeout.count() > 0) {
        deadline = *h.connected_at + opts.tls_handshake_timeout;
        what = "TLS handshake timeout";
      }
    } else if (h.written_at && !h.header_seen && opts.response_header_timeout.count() > 0) {
      deadline = *h.written_at + opts.response_header_timeout;
      what = "timeout awaiting response headers";
    }
    if (deadline && now >= *deadline) {
      abort = Error::make(what);
      break;
    }
    int wait_ms = deadline ? ms_ceil(*deadline - now) : static_cast<int>(kMaxWaitMs);
    curl_multi_poll(multi, nullptr, 0, std::max(wait_ms, 1), nullptr);
  }
  // Removing an unfinished transfer closes its connection; a finished one goes back to the pool.
  curl_multi_remove_handle(multi, easy);
  return code;
}

HttpResult HttpClient::Impl::send(const Context& ctx, const HttpRequest& request, const HttpSink& sink) {
  HttpResult result;
  const std::string& first_method = request.method.empty() ? std::string("GET") : request.method;
  std::optional<Clock::time_point> deadline;
  if (opts.overall_timeout.count() > 0) deadline = Clock::now() + opts.overall_timeout;

  if (!valid_http_token(first_method)) {
    result.err = request_error(first_method, request.url, errorf("invalid method %q", first_method));
    return result;
  }
  HopRequest req{first_method, request.url, request.headers, &request.body};
  std::string host0 = split_url(request.url).value_or(UrlParts{}).host;
  const std::string empty;
  for (int redirects = 0;; redirects++) {
    if (ctx.done()) {
      result.err = request_error(first_method, req.url, ctx.err());
      return result;
    }
    if (deadline && Clock::now() >= *deadline) {
      result.err = request_error(first_method, req.url, errorf("timed out after %s", opts.overall_timeout));
      return result;
    }
    Hop h;
    h.sink = &sink;
    h.follow = opts.follow_redirects;
    curl_slist* list = nullptr;
    Error bad = setup(req, h, &list, deadline);
    if (bad) {
      curl_slist_free_all(list);
      result.err = request_error(first_method, req.url, bad);
      return result;
    }
    auto parts = split_url(req.url);
    Error abort;
    CURLcode code = run(ctx, h, parts && parts->scheme == "https", abort);
    curl_slist_free_all(list);
    std::string curl_text = errbuf[0] ? std::string(trim_blanks(errbuf)) : curl_easy_strerror(code);
    // A connection that closed after the request went out, on a fresh connection or a reused one
    // (on which the request is not sent again, see on_prereq), reads as it does from Go's client.
    if (code == CURLE_GOT_NOTHING || (code == CURLE_ABORTED_BY_CALLBACK && h.resend_refused)) curl_text = "EOF";

    if (h.redirect) {
      if (ctx.done()) {
        result.err = request_error(first_method, req.url, ctx.err());
        return result;
      }
      // A failure while discarding a redirect's body does not matter: the head was complete.
      char* location = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
      if (!location) {
        result.err = request_error(first_method, req.url,
                                   errorf("failed to parse Location header %q", h.resp.header("Location")));
        return result;
      }
      std::string next = location;
      if (redirects >= opts.max_redirects) {
        result.err = request_error(first_method, next, errorf("stopped after %d redirects", opts.max_redirects));
        return result;
      }
      int s = h.resp.status;
      if (((s == 301 || s == 302) && req.method == "POST") || (s == 303 && req.method != "HEAD")) {
        req.method = "GET";
        req.body = &empty;
      }
      // Credentials do not follow a redirect to another domain (Go's rule).
      std::string next_host = split_url(next).value_or(UrlParts{}).host;
      if (!same_or_subdomain(next_host, host0)) {
        std::erase_if(req.headers, [](const auto& kv) {
          return equal_fold_ascii(kv.first, "Authorization") || equal_fold_ascii(kv.first, "Www-Authenticate") ||
                 equal_fold_ascii(kv.first, "Cookie") || equal_fold_ascii(kv.first, "Cookie2");
        });
      }
      req.url = next;
      continue;
    }

    if (h.head_done) result.response = h.resp;
    if (h.sink_err) {
      result.err = h.sink_err;
    } else if (abort || code != CURLE_OK) {
      Error cause = ctx.done() ? ctx.err() : abort ? abort : Error::make(curl_text);
      result.err = h.head_done ? cause : request_error(first_method, req.url, cause);
    } else if (!h.head_done) {
      // A response without a body ends here; a status-less one cannot happen over HTTP/1.1 or 2.
      if (h.resp.status >= 200 && deliver_head(h)) {
        result.response = h.resp;
      } else {
        result.err = h.sink_err ? h.sink_err : request_error(first_method, req.url, Error::make("no response"));
        if (h.head_done) result.response = h.resp;
      }
    }
    return result;
  }
}

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
  curl_global_once();
  impl_->opts = options;
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, options.max_idle_conns);
  std::lock_guard<std::mutex> lock(impl_->signal->mu);
  impl_->signal->multi = impl_->multi;
}

HttpClient::~HttpClient() {
  {
    std::lock_guard<std::mutex> lock(impl_->signal->mu);
    impl_->signal->multi = nullptr;
  }
  curl_easy_cleanup(impl_->easy);
  curl_multi_cleanup(impl_->multi);
}

const HttpOptions& HttpClient::options() const { return impl_->opts; }

HttpResult HttpClient::send(const Context& ctx, const HttpRequest& request, const HttpSink& sink) {
  std::shared_ptr<Signal> signal = impl_->signal;
  uint64_t id = ctx.on_done([signal] { signal->wake(); });
  HttpResult result;
  if (Error err = impl_->take_turn(ctx)) {
    result.err = request_error(request.method, request.url, err);
  } else {
    result = impl_->send(ctx, request, sink);
    impl_->end_turn();
  }
  ctx.remove_on_done(id);
  return result;
}

HttpResult HttpClient::fetch(const Context& ctx, const HttpRequest& request, size_t limit) {
  std::string body;
  HttpSink sink;
  sink.body = [&](std::string_view piece) -> Error {
    if (body.size() < limit) body.append(piece.substr(0, limit - body.size()));
    return {};
  };
  HttpResult r = send(ctx, request, sink);
  r.response.body = std::move(body);
  return r;
}

}  // namespace hv
