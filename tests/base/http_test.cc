/*
 * Runs HttpClient against small local servers and checks both what goes over the wire and what
 * comes back. RawServer calls a handler with the text of each request and records requests and
 * connections, so tests can compare exact bytes and see whether a connection was reused.
 * FullListener, silent and slow_body each stall a transfer in a different phase for the timeout
 * and cancellation tests. Most tests create NoProxyEnv before their servers and clients, as the
 * proxy variables are state of the whole process. An HttpResult can hold a response and an error
 * at once, which is why got_response() and err are checked separately.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace hv {
namespace {

using namespace std::chrono_literals;

using hv::testing::RawServer;

// Takes the text between the first two spaces of the request line. For "GET /r/3 HTTP/1.1" they
// are at 3 and 8, so 8 - 3 - 1 = 4 characters from position 4 give "/r/3".
std::string path_of(const std::string& request) {
  size_t a = request.find(' ');
  return request.substr(a + 1, request.find(' ', a + 1) - a - 1);
}

// Builds a whole response as text. extra goes in as it is, so each header in it must bring its own
// line ending. The Content-Length tells the client where the body ends without the connection
// being closed.
std::string response(const std::string& status_line, const std::string& body, const std::string& extra = "") {
  return status_line + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Never answers: the client waits for headers until it gives up.
bool silent(RawServer& s, int, const std::string&) {
  // Far longer than the 2 seconds the tests allow, so a client that comes back in time did so
  // because of its own limit or its context.
  s.pause(60s);
  return false;
}

// Sends the head and 10 of 100 promised bytes, then stalls.
bool slow_body(RawServer& s, int fd, const std::string&) {
  RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  s.pause(60s);
  return false;
}

// A listener whose accept queue is full, so that a new connection attempt hangs in the handshake.
struct FullListener {
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
  FullListener() {
    // The port in the address is left at 0, so the kernel picks a free one; getsockname writes it
    // back into a, which the connects below then use.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Linux still queues a connection with a backlog of 0, so several fillers are needed to make
    // sure the queue is full. Nothing ever accepts them.
    listen(fd, 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 3; i++) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang this
      // constructor.
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(s);
    }
    // Gives the fillers' handshakes time to reach the queue before a test connects.
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    // The fillers stay open for as long as the listener does.
    for (int s : fillers) close(s);
    close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Sets an environment variable for the scope of a test and puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable. Only the pointer to the name is kept, so the name must
  // outlive the object; the callers pass literals. The old value is copied, since the memory
  // getenv returns may change with the setenv that follows.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Sets the variable again only if it existed before; one that was set but empty comes back as
  // empty and not as missing.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every proxy variable cleared, so that the machine's own settings cannot steer the tests.
struct NoProxyEnv {
  // A null value unsets each variable, in both spellings. A test that needs a proxy sets its own
  // ScopedEnv after this one, and reverse destruction then restores the values in the right order.
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr}, d{"https_proxy", nullptr},
      e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr}, g{"ALL_PROXY", nullptr}, h{"all_proxy", nullptr};
};

HttpRequest get(const std::string& url) { return HttpRequest{.method = "GET", .url = url}; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(Http, RoundTripSendsExactRequestAndReadsResponse) {
  NoProxyEnv env;
  // Handlers that return true leave the connection open for another request; the count at the end
  // of the test depends on it.
  RawServer srv([](RawServer&, int fd, const std::string&) {
    RawServer::write_all(fd, response("HTTP/1.1 201 Created", "hello", "X-Reply: yes\r\n"));
    return true;
  });
  HttpClient client;
  HttpRequest req{.method = "POST",
                  .url = srv.url("/node/poll"),
                  .headers = {{"Content-Type", "application/json"}, {"X-B", "2"}, {"X-A", "1"}},
                  .body = R"({"a":1})"};
  HttpResult r = client.fetch(Context(), req, 1 << 20);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.response.status, 201);
  EXPECT_EQ(r.response.status_text, "201 Created");
  // Header lookup ignores case: the server sent "X-Reply".
  EXPECT_EQ(r.response.header("x-reply"), "yes");
  EXPECT_EQ(r.response.content_length, 5);
  EXPECT_EQ(r.response.body, "hello");

  // A large body goes with its length and without "Expect: 100-continue" (no 1 s stall).
  std::string big(2 << 20, 'x');
  r = client.send(Context(), HttpRequest{.method = "PUT", .url = srv.url("/big"), .body = big});
  ASSERT_FALSE(r.err) << r.err.text();

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string host = "Host: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n";
  // The whole request is compared, so a header added by the client on its own, such as User-Agent
  // or Accept, would fail here. The caller's headers keep their order, X-B before X-A, and the
  // length 7 counts the bytes of the JSON body.
  EXPECT_EQ(reqs[0], "POST /node/poll HTTP/1.1\r\n" + host +
                         "Content-Type: application/json\r\nX-B: 2\r\nX-A: 1\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(reqs[1], "PUT /big HTTP/1.1\r\n" + host + "Content-Length: 2097152\r\n\r\n" + big);
  // fetch and send on one client share the connection, as the first response was read to its end.
  EXPECT_EQ(srv.connections(), 1);
}

TEST(Http, StatusTextAsTheServerSentIt) {
  NoProxyEnv env;
  RawServer srv([](RawServer&, int fd, const std::string& req) {
    std::string p = path_of(req);
    // Covers a standard phrase, one with an apostrophe, a status line with no phrase at all, and a
    // custom phrase from an HTTP/1.0 server.
    std::string line = p == "/404"      ? "HTTP/1.1 404 Not Found"
                       : p == "/teapot" ? "HTTP/1.1 418 I'm a teapot"
                       : p == "/bare"   ? "HTTP/1.1 200"
                                        : "HTTP/1.0 503 Custom Words Here";
    RawServer::write_all(fd, response(line, "x"));
    return true;
  });
  HttpClient client;
  for (auto [path, status, text] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/404", 404, "404 Not Found"},
           {"/teapot", 418, "418 I'm a teapot"},
           {"/bare", 200, "200"},
           {"/other", 503, "503 Custom Words Here"}}) {
    HttpResult r = client.send(Context(), get(srv.url(path)));
    ASSERT_FALSE(r.err) << path << ": " << r.err.text();
    EXPECT_EQ(r.response.status, status) << path;
    // The text is the code and the phrase as received, not a phrase looked up from the code;
    // without a phrase it is just "200", with no space after it.
    EXPECT_EQ(r.response.status_text, text) << path;
  }
}

TEST(Http, TokensForMethodsAndHeaderNames) {
  for (const char* ok : {"GET", "M-SEARCH", "X-Custom_1", "!#$%&'*+-.^_`|~09azAZ"}) {
    EXPECT_TRUE(valid_http_token(ok)) << ok;
  }
  // Held as std::string because the last entry contains a NUL, which a plain C string would cut
  // off and turn into the valid token "a". Separators, spaces, control characters, non-ASCII bytes
  // and the empty string are all refused.
  const std::vector<std::string> bad_tokens = {"", "GE T", "GET\t", "A:B", "a/b", "(x)", "{x}", "a\"b", "a\\b",
                                                "a=b", "a,b", "a;b", "a@b", "a?b", "a[b]", "<a>", "\x7f",
                                                "caf\xc3\xa9", std::string("a\0b", 3)};
  for (const std::string& bad : bad_tokens) {
    EXPECT_FALSE(valid_http_token(bad)) << bad;
  }
}

TEST(Http, ConnectionIsReusedAndDrainedAfterBodyLimit) {
  NoProxyEnv env;
  RawServer srv([](RawServer&, int fd, const std::string& req) {
    std::string body = path_of(req) == "/big" ? std::string(1 << 20, 'b') : "small";
    RawServer::write_all(fd, response("HTTP/1.1 200 OK", body));
    return true;
  });
  HttpClient client;
  // The limit cuts the stored body to 100 bytes without making it an error, while content_length
  // still gives the full size the server announced.
  HttpResult r = client.fetch(Context(), get(srv.url("/big")), 100);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.response.body, std::string(100, 'b'));
  EXPECT_EQ(r.response.content_length, 1 << 20);
  for (int i = 0; i < 4; i++) {
    r = client.fetch(Context(), get(srv.url("/small")), 100);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.response.body, "small");
  }
  // Five requests over one connection: the rest of the big body was read and thrown away, as
  // leftover bytes would have spoiled the next response or forced a new connection.
  EXPECT_EQ(srv.connections(), 1);
}

TEST(Http, RedirectsReturnedOrFollowedUpToTheLimit) {
  NoProxyEnv env;
  RawServer srv([](RawServer&, int fd, const std::string& req) {
    std::string p = path_of(req);
    if (p.rfind("/r/", 0) == 0) {
      // The path carries the number of redirects still to come: "/r/3" leads to "/r/2" and so on,
      // until "/r/0" answers 200.
      int n = std::stoi(p.substr(3));
      RawServer::write_all(fd, n == 0 ? response("HTTP/1.1 200 OK", "done")
                                      : response("HTTP/1.1 302 Found", "moved",
                                                 "Location: /r/" + std::to_string(n - 1) + "\r\n"));
    } else if (p == "/see" || p == "/keep") {
      RawServer::write_all(fd, response(p == "/see" ? "HTTP/1.1 303 See Other" : "HTTP/1.1 307 Temporary Redirect", "",
                                        "Location: /echo\r\n"));
    } else {  // /echo: the method and the body it received
      // Skips the 4 characters of the blank line that ends the headers. An empty body makes the
      // reply end in a space, as in "GET ".
      std::string body = req.substr(req.find("\r\n\r\n") + 4);
      RawServer::write_all(fd, response("HTTP/1.1 200 OK", req.substr(0, req.find(' ')) + " " + body));
    }
    return true;
  });

  // By default redirects are not followed: the 302 comes back as the response, with its Location
  // and body.
  HttpClient plain;
  HttpResult r = plain.fetch(Context(), get(srv.url("/r/3")), 100);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.response.status, 302);
  EXPECT_EQ(r.response.header("Location"), "/r/2");
  EXPECT_EQ(r.response.body, "moved");

  HttpClient follow(HttpOptions{.follow_redirects = true, .max_redirects = 10});
  // Ten redirects lead from /r/10 to /r/0, which is exactly the limit.
  r = follow.fetch(Context(), get(srv.url("/r/10")), 100);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, "done");

  // One more than the limit. The tenth redirect reaches /r/1, whose answer points to /r/0; that
  // step is refused, so the error names /r/0 although it was not requested.
  r = follow.fetch(Context(), get(srv.url("/r/11")), 100);
  EXPECT_FALSE(r.got_response());
  EXPECT_EQ(r.err.text(), "Get \"" + srv.url("/r/0") + "\": stopped after 10 redirects");

  // 303 turns a POST into a GET without body; 307 repeats it as it was.
  r = follow.fetch(Context(), HttpRequest{.method = "POST", .url = srv.url("/see"), .body = "payload"}, 100);
  EXPECT_EQ(r.response.body, "GET ");
  r = follow.fetch(Context(), HttpRequest{.method = "POST", .url = srv.url("/keep"), .body = "payload"}, 100);
  EXPECT_EQ(r.response.body, "POST payload");
  // Small redirect bodies are read, so every hop above travelled over one connection.
  EXPECT_EQ(srv.connections(), 2);
}

// GCC 12 at -O3 warns that the std::string members of the cases' HttpOptions "may be used
// uninitialized" in the destructors it inlines for the initializer list below: a known false
// positive of its middle end (every member has a default initializer). Kept to this test.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(Http, FailuresBeforeAnyResponse) {
  NoProxyEnv env;
  RawServer silent_srv(silent);
  FullListener full;
  // The port of a server that is not listening, so the connection is refused at once instead of
  // timing out.
  int refused_port = hv::testing::closed_port();
  // The TCP connection succeeds here, but the server never answers the TLS handshake, so the
  // handshake limit is the one that ends the attempt.
  std::string silent_https = "https://127.0.0.1:" + std::to_string(silent_srv.port()) + "/";
  struct Case {
    std::string name, url;
    // Each timeout case is given a limit of 300 ms for the phase it stalls in; the refused case
    // needs none.
    HttpOptions opts;
    std::string fragment;
  };
  std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(refused_port) + "/", {}, "Failed to connect"},
      {"connect", full.url(), {.connect_timeout = 300ms}, "connect timeout"},
      {"tls", silent_https, {.connect_timeout = 300ms, .tls_handshake_timeout = 300ms}, "TLS handshake timeout"},
      {"headers", silent_srv.url("/"), {.response_header_timeout = 300ms}, "timeout awaiting response headers"},
      {"overall", silent_srv.url("/"), {.overall_timeout = 300ms}, "timed out"},
  };
  for (const Case& c : cases) {
    HttpClient client(c.opts);
    auto start = Clock::now();
    HttpResult r = client.send(Context(), HttpRequest{.method = "POST", .url = c.url, .body = "{}"});
    // Well above the 300 ms limits, to leave room for a slow machine, yet far below the 60 second
    // stall of the server.
    EXPECT_LT(seconds_since(start), 2.0) << c.name;
    EXPECT_FALSE(r.got_response()) << c.name;
    // rfind with position 0 is a prefix test: the text must begin with the method, written "Post",
    // and the quoted URL.
    EXPECT_EQ(r.err.text().rfind("Post \"" + c.url + "\": ", 0), 0u) << c.name << ": " << r.err.text();
    EXPECT_NE(r.err.text().find(c.fragment), std::string::npos) << c.name << ": " << r.err.text();
    // The client's own timeouts must not look like an ended context, so that a caller can tell
    // them from its own cancel or deadline.
    EXPECT_FALSE(is_context_error(r.err)) << c.name;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(Http, ContextEndAbortsEveryPhaseAtOnce) {
  NoProxyEnv env;
  FullListener full;
  RawServer silent_srv(silent);
  RawServer slow_srv(slow_body);
  struct Case {
    std::string name, url;
    bool deadline;
    // True for the body cases, where the response head arrives before the context ends.
    bool got_response;
  };
  for (const Case& c : std::vector<Case>{{"connecting", full.url(), false, false},
                                         {"headers", silent_srv.url("/"), false, false},
                                         {"headers-deadline", silent_srv.url("/"), true, false},
                                         {"body", slow_srv.url("/"), false, true},
                                         {"body-deadline", slow_srv.url("/"), true, true}}) {
    HttpClient client;
    // Deadline cases end by themselves after 300 ms; the others wait for the thread below to call
    // cancel.
    auto [ctx, cancel] = c.deadline ? with_timeout(Context(), 300ms) : with_cancel(Context());
    // cancel is a structured binding, which a plain [&] cannot capture before C++20, so its
    // address is passed in under the same name.
    std::thread canceller([&, cancel = &cancel] {
      std::this_thread::sleep_for(300ms);
      // Skipped for deadline cases, so that their end can come from the deadline alone.
      if (!c.deadline) (*cancel)();
    });
    std::string got;
    auto start = Clock::now();
    // The sink collects what arrives; returning an empty Error tells the client to go on.
    HttpResult r = client.send(ctx, get(c.url), {.body = [&](std::string_view p) {
                                                   got += p;
                                                   return Error();
                                                 }});
    double took = seconds_since(start);
    // Must come before the end of the loop body: the thread uses cancel and c, and destroying a
    // std::thread that was not joined ends the program.
    canceller.join();
    EXPECT_LT(took, 2.0) << c.name;
    EXPECT_EQ(r.got_response(), c.got_response) << c.name;
    // A deadline and a cancel have to stay distinguishable, whichever phase they interrupt.
    EXPECT_TRUE(is(r.err, c.deadline ? err_deadline_exceeded() : err_canceled())) << c.name << ": " << r.err.text();
    if (!c.got_response) {
      EXPECT_EQ(r.err.text(), "Get \"" + c.url + "\": " + (c.deadline ? "context deadline exceeded" : "context canceled"));
    } else {
      // The 10 bytes received before the abort had already reached the sink.
      EXPECT_EQ(got, "0123456789") << c.name;
    }
  }
}

TEST(Http, WaitingForTheClientEndsWithTheContext) {
  NoProxyEnv env;
  RawServer silent_srv(silent);
  HttpClient client;
  auto [first_ctx, cancel_first] = with_cancel(Context());
  // Only holds the client; its own result (the cancel) is not what this test is about.
  std::thread first([&, ctx = first_ctx] { (void)client.send(ctx, get(silent_srv.url("/"))); });
  std::this_thread::sleep_for(200ms);  // the first transfer holds the client
  // The second call has to wait for the client, which the first one holds for as long as its
  // context lives. Its own deadline must end that wait.
  auto [ctx, cancel] = with_timeout(Context(), 200ms);
  auto start = Clock::now();
  HttpResult r = client.send(ctx, get(silent_srv.url("/second")));
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(is(r.err, err_deadline_exceeded())) << r.err.text();
  // Has to come before the join, since the first transfer would otherwise stay blocked on the
  // silent server.
  cancel_first();
  first.join();
}

TEST(Http, SinkErrorsComeBackUnchanged) {
  NoProxyEnv env;
  RawServer srv([](RawServer&, int fd, const std::string&) {
    RawServer::write_all(fd, response("HTTP/1.1 404 Not Found", std::string(5000, 'z')));
    return true;
  });
  HttpClient client;
  const Error marker = Error::make("disk full");
  HttpResult r = client.send(Context(), get(srv.url("/")), {.body = [&](std::string_view) { return marker; }});
  // Compared by identity, so an error from the sink must be handed back as it is, without the
  // method and URL that the client puts in front of its own failures.
  EXPECT_TRUE(r.err.same(marker)) << r.err.text();
  // The head arrived before the sink refused the body, so the status is still filled in.
  EXPECT_EQ(r.response.status, 404);

  // Counts the calls: head runs once, and refusing it must stop the transfer before body is
  // called.
  int heads = 0;
  r = client.send(Context(), get(srv.url("/")), {.head = [&](const HttpResponse& h) {
                                                   heads++;
                                                   return h.status == 200 ? Error() : marker;
                                                 },
                                                 .body = [&](std::string_view) -> Error {
                                                   ADD_FAILURE() << "body after a refused head";
                                                   return {};
                                                 }});
  EXPECT_TRUE(r.err.same(marker)) << r.err.text();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(r.response.status_text, "404 Not Found");

  // The client is fine afterwards.
  r = client.fetch(Context(), get(srv.url("/")), 10);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.response.body, "zzzzzzzzzz");
}

// The machine's first non-loopback IPv4 address, for a request that a proxy would carry.
std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  // With no address to return, the caller skips its test instead of failing it.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  // The loop stops at the first match because out is part of its condition, and so the list is
  // freed on every path that obtained it.
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is checked before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) out = buf;
  }
  freeifaddrs(list);
  return out;
}

TEST(Http, ProxyFromEnvironmentOrNone) {
  // Loopback addresses bypass the proxy, so the test needs another address of this machine to see
  // a proxied request.
  auto addr = outside_address();
  if (!addr) GTEST_SKIP() << "no non-loopback IPv4 address";
  NoProxyEnv clean;
  auto ok = [](RawServer&, int fd, const std::string&) {
    RawServer::write_all(fd, response("HTTP/1.1 200 OK", "ok"));
    return true;
  };
  RawServer proxy(ok);
  // Listens on all interfaces, so it can be reached both at the outside address and over loopback.
  RawServer target(ok, "0.0.0.0");
  std::string url = "http://" + *addr + ":" + std::to_string(target.port()) + "/file";
  // Upper case, without a scheme: libcurl alone would ignore it.
  ScopedEnv env("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());

  HttpClient via_env;
  HttpResult r = via_env.send(Context(), get(url));
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A request to a proxy carries the full URL in its first line; one sent directly, as at the end
  // of this test, has only the path.
  EXPECT_EQ(proxy.requests()[0].rfind("GET " + url + " HTTP/1.1\r\n", 0), 0u) << proxy.requests()[0];
  // Loopback is never proxied.
  r = via_env.send(Context(), get(target.url("/local")));
  ASSERT_FALSE(r.err) << r.err.text();

  HttpClient direct(HttpOptions{.proxy = ProxyMode::kNone});
  r = direct.send(Context(), get(url));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(proxy.requests().size(), 1u);
  // The target saw /local and then the direct /file. The first request is missing because the
  // proxy answered it itself, which makes the direct one number 1.
  ASSERT_EQ(target.requests().size(), 2u);
  EXPECT_EQ(target.requests()[1].rfind("GET /file HTTP/1.1\r\n", 0), 0u);
}

// A test CA and a certificate for "localhost" signed by it, made with the openssl program.
class TestCerts {
 public:
  TestCerts() {
    std::string d = dir_.path();
    // The steps are chained with &&, so the first failure ends the chain and gives a non-zero
    // status. The host name goes in through ext.cnf when the CA signs, as "openssl x509 -req"
    // takes extensions from that file. The text ends in a parenthesis that is opened where the
    // command is run.
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=hv-test-ca -addext basicConstraints=critical,CA:TRUE"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem) >/dev/null 2>&1";
    // The opening parenthesis makes the whole chain a subshell, so the redirection to /dev/null
    // covers each step and not just the last.
    ok_ = std::system(("(" + cmd).c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string file(const char* name) const { return dir_ / name; }

 private:
  hv::testing::TempDir dir_;
  bool ok_ = false;
};

TEST(Http, HttpsTrustsSslCertFileAndVerifiesTheHost) {
  NoProxyEnv clean;
  TestCerts certs;
  // If the openssl program is missing or fails, the test fails here and is not skipped.
  ASSERT_TRUE(certs.ok());
  httplib::SSLServer server(certs.file("server.pem").c_str(), certs.file("server.key").c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  // Binding happens before the thread starts, so the port is known at once. The loop below then
  // waits until the server is running, as a request sent earlier could fail.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  std::string url = "https://localhost:" + std::to_string(port) + "/";

  {
    // Put in place before the client is made and kept until its requests are done.
    ScopedEnv ca("SSL_CERT_FILE", certs.file("ca.pem").c_str());
    HttpClient client;
    HttpResult r = client.fetch(Context(), get(url), 100);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.response.body, "secure");
    // The certificate names localhost, not the address.
    std::string by_ip = "https://127.0.0.1:" + std::to_string(port) + "/";
    // The CA is trusted here, so only the host check can fail: the certificate lists the DNS name
    // localhost and no IP address.
    r = client.fetch(Context(), get(by_ip), 100);
    EXPECT_FALSE(r.got_response());
    EXPECT_EQ(r.err.text().rfind("Get \"" + by_ip + "\": ", 0), 0u) << r.err.text();
  }
  {
    // The reverse case: the host name matches, but without the variable nothing vouches for the
    // test CA, so the error has to speak of the certificate.
    ScopedEnv ca("SSL_CERT_FILE", nullptr);
    HttpClient client;
    HttpResult r = client.fetch(Context(), get(url), 100);
    EXPECT_FALSE(r.got_response());
    EXPECT_NE(r.err.text().find("certificate"), std::string::npos) << r.err.text();
  }
  // listen_after_bind returns only once the server is stopped, so joining first would hang.
  server.stop();
  t.join();
}

}  // namespace
}  // namespace hv
