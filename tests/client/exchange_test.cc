// The exchange's outcomes against real servers on loopback: the reference control plane with
// armed faults, and a raw socket server for answers no HTTP library would give.

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"
#include "client/exchange.h"
#include "support/devplane.h"
#include "support/raw_server.h"

namespace hv::client {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The error tests search their texts for this value, so it has to be distinctive enough not to
// turn up there by chance.
constexpr const char* kSecret = "5ec191661d4988e085e4948370d606d2c1909473e9967aa889d2ee1deb781718";

using hv::testing::closed_port;
using hv::testing::RawServer;

// Shares one control plane among the tests of this fixture. Faults are reset before each test,
// while tests that look at the request log take a count first and compare with it afterwards.
class ExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = hv::testing::Devplane::start();
    if (d) {
      // Ownership passes to the static pointer here and ends in TearDownTestSuite.
      dp = d->release();
    } else {
      // The reason is kept so that SetUp can fail each test with it, instead of letting the test
      // use a null pointer.
      start_error = new std::string(d.error().text());
    }
  }
  static void TearDownTestSuite() {
    // One of the two pointers is null, depending on how the start went; deleting null does
    // nothing.
    delete dp;
    dp = nullptr;
    delete start_error;
    start_error = nullptr;
  }
  void SetUp() override {
    // The message is evaluated just when the assertion fails. dp is null then, which is the case
    // in which start_error was set.
    ASSERT_NE(dp, nullptr) << *start_error;
    // A test that stopped early may leave an armed fault behind, and it would answer a request of
    // the next test.
    ASSERT_EQ(dp->post("/admin/reset-faults", "{}").status, 200);
  }
  // Built anew on each call, so a test can change its own client without affecting another.
  static Client node_client() { return make_client(dp->url(), "node-test", kSecret); }
  static size_t request_count() { return dp->requests().size(); }

  // Static because the suite's setup runs before there is a fixture object to hold them.
  static hv::testing::Devplane* dp;
  static std::string* start_error;
};
hv::testing::Devplane* ExchangeTest::dp = nullptr;
std::string* ExchangeTest::start_error = nullptr;

TEST_F(ExchangeTest, FailureTable) {
  // An error page with line breaks, tabs and runs of blanks, long enough that the message taken
  // from it must be both collapsed and cut.
  std::string html = "<!DOCTYPE html>\n<html>\n  <head><title>400 Bad Request</title></head>\n  <body>\n";
  for (int i = 0; i < 20; ++i) html += "    <p>\tline " + std::to_string(i) + " of   the error page</p>\n";
  html += "  </body>\n</html>\n";
  std::string collapsed;
  // Builds the expected text separately from the client: the words of the page joined by single
  // blanks.
  for (std::string_view w : fields(html)) collapsed += (collapsed.empty() ? "" : " ") + std::string(w);
  // Without this the row could expect an ellipsis on a text that was never cut.
  ASSERT_GT(collapsed.size(), 240u);

  // Retryable here are 408, 425, 429, both 5xx rows and the dropped connection. The other 4xx rows
  // are final, and so is a 200 whose body cannot be decoded: it keeps its status and carries the
  // decoder's error as its cause. A dropped connection has no status, hence 0.
  struct Case {
    std::string name;
    json fault;
    int status;
    std::string message;
    bool retryable;
    std::string err;  // the cause's text, "" for none; "*" for any
  } cases[] = {
      {"maintenance", {{"status", 503}, {"body", {{"error", "maintenance"}}}}, 503, "maintenance", true, ""},
      {"html 400", {{"status", 400}, {"body", html}, {"content_type", "text/html"}}, 400, collapsed.substr(0, 240) + "…", false, ""},
      {"408", {{"status", 408}}, 408, "", true, ""},
      {"425", {{"status", 425}, {"body", "too early"}}, 425, "too early", true, ""},
      {"429", {{"status", 429}, {"body", {{"error", "slow down"}}}}, 429, "slow down", true, ""},
      {"500", {{"status", 500}}, 500, "", true, ""},
      {"401", {{"status", 401}, {"body", {{"error", "bad signature"}}}}, 401, "bad signature", false, ""},
      {"403", {{"status", 403}, {"body", {{"error", "quarantined"}}}}, 403, "quarantined", false, ""},
      {"404", {{"status", 404}, {"body", "  not\n\nfound  "}}, 404, "not found", false, ""},
      {"truncated json", {{"status", 200}, {"body", "{\"unit_id\":"}}, 200, "malformed response", false,
       "unexpected end of JSON input"},
      {"array", {{"status", 200}, {"body", "[1]"}}, 200, "malformed response", false,
       "json: cannot unmarshal array into Go value of type client.Unit"},
      {"wrong member type", {{"status", 200}, {"body", {{"unit_id", 5}}}}, 200, "malformed response", false,
       "json: cannot unmarshal number into Go struct field Unit.unit_id of type string"},
      // 9 MiB of valid JSON: only 8 MiB are read, so it cannot decode.
      {"oversized", {{"oversize_bytes", 9 << 20}}, 200, "malformed response", false, "unexpected end of JSON input"},
      {"dropped", {{"drop", true}}, 0, "transport", true, "*"},
  };
  // Taken by non-const reference because the path is added to the fault below.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault["path"] = "/node/poll";
    // Arming and polling alternate, one fault to one poll. A fault left unused would answer the
    // poll of the next row and shift the results.
    ASSERT_EQ(dp->fault(c.fault).status, 200);
    auto got = node_client().poll(Context());
    ASSERT_FALSE(got);
    const ApiError* e = as<ApiError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->op, "poll");
    EXPECT_EQ(e->method, "POST");
    EXPECT_EQ(e->path, "/node/poll");
    EXPECT_EQ(e->status_code, c.status);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->retryable, c.retryable);
    // The wildcard asks for a cause without tying the test to its wording, which comes from the
    // transport.
    if (c.err == "*") {
      EXPECT_TRUE(e->err);
    } else if (c.err.empty()) {
      EXPECT_FALSE(e->err);
    } else {
      EXPECT_EQ(e->err.text(), c.err);
    }
    // The returned error adds nothing around the record's own text.
    EXPECT_EQ(got.error().text(), e->text());
    EXPECT_EQ(got.error().text().find(kSecret), std::string::npos);
  }
  // The faults are used up: the node, unknown to the control plane, is refused.
  EXPECT_EQ(status_of(node_client().poll(Context()).error()), 401);
}

TEST_F(ExchangeTest, RedirectIsTheAnswer) {
  size_t before = request_count();
  // The target is a real route of the same control plane, so a client that followed the redirect
  // would add a second request to the log.
  ASSERT_EQ(dp->fault({{"path", "/node/poll"}, {"redirect", dp->url() + "/node/enroll"}, {"body", "moved  along"}})
                .status,
            200);
  auto got = node_client().poll(Context());
  ASSERT_FALSE(got);
  // The two blanks in the body are collapsed, as in other server messages.
  EXPECT_EQ(got.error().text(), "client: poll (POST /node/poll): http 302: moved along");
  EXPECT_FALSE(retryable(got.error()));
  EXPECT_EQ(request_count(), before + 1) << "the redirect must not be followed";
}

TEST_F(ExchangeTest, EmptySuccessBodyLeavesTheRecordAlone) {
  // A body of white space counts as empty.
  for (std::string body : {"", " \r\n\t "}) {
    ASSERT_EQ(dp->fault({{"path", "/node/enroll"}, {"status", 200}, {"body", body}}).status, 200);
    bool decoded = false;
    // The exchange is called directly, with no request body and no hook, so that the decode
    // callback can record whether it ran. With an empty body it must not run, since the decoder
    // would report the missing JSON as an error.
    Outcome o = roundtrip(node_client(), Context(), "enroll", "POST", "/node/enroll", nullptr,
                          [&](std::string_view) {
                            decoded = true;
                            return hv::Error();
                          },
                          nullptr);
    EXPECT_FALSE(o.err) << o.err.text();
    EXPECT_EQ(o.status, 200);
    EXPECT_FALSE(decoded);
  }
  // Enroll then refuses on its own terms, after the exchange.
  ASSERT_EQ(dp->fault({{"path", "/node/enroll"}, {"status", 200}, {"body", ""}}).status, 200);
  auto got = node_client().enroll(Context(), "fp", "key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "client: enroll: response missing node_id or claim_code");
}

TEST_F(ExchangeTest, NoContentIsNoWork) {
  ASSERT_EQ(dp->fault({{"path", "/node/poll"}, {"status", 204}}).status, 200);
  Client c = node_client();
  c.http_client = nullptr;  // the package's default client
  auto got = c.poll(Context());
  ASSERT_TRUE(got) << got.error().text();
  // A successful result holding no value is how poll says there is no unit; the error side stays
  // free for failures.
  EXPECT_FALSE(got->has_value());
}

TEST_F(ExchangeTest, CancelDuringSlowAnswer) {
  // The server waits 4 s, the cancel comes after 300 ms and the test allows 2 s, so a client that
  // sat out the delay would fail the time check.
  ASSERT_EQ(dp->fault({{"path", "/node/poll"}, {"delay_ms", 4000}}).status, 200);
  auto [ctx, cancel] = with_cancel(Context());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel();
  });
  auto start = Clock::now();
  auto got = node_client().poll(ctx);
  auto took = Clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable calls std::terminate.
  canceller.join();
  ASSERT_FALSE(got);
  const ApiError* e = as<ApiError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "cancelled");
  EXPECT_EQ(e->status_code, 0);
  // A transport failure also has status 0 but is retryable. A cancelled call is not, because the
  // caller itself ended it.
  EXPECT_FALSE(e->retryable);
  EXPECT_TRUE(is(got.error(), err_canceled()));
  EXPECT_EQ(got.error().text(), "client: poll (POST /node/poll): cancelled: context canceled");
  EXPECT_LT(took, seconds(2));
}

TEST_F(ExchangeTest, EndedContextSendsNothing) {
  size_t before = request_count();
  auto [ctx, cancel] = with_cancel(Context());
  // Cancelled before the call, so the unchanged request count shows that poll checks its context
  // before it sends.
  cancel();
  auto got = node_client().poll(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(as<ApiError>(got.error())->message, "cancelled");
  EXPECT_TRUE(is(got.error(), err_canceled()));
  EXPECT_EQ(request_count(), before);
}

TEST(ExchangeTransportTest, RefusedConnectionIsRetryable) {
  // The base has a prefix and a trailing slash, so the path must come out as /api/node/poll, with
  // the prefix and without a doubled slash.
  Client c = make_client("http://127.0.0.1:" + std::to_string(closed_port()) + "/api/", "node", kSecret);
  auto got = c.poll(Context());
  ASSERT_FALSE(got);
  const ApiError* e = as<ApiError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "transport");
  EXPECT_EQ(e->status_code, 0);
  EXPECT_TRUE(e->retryable);
  EXPECT_EQ(e->path, "/api/node/poll");
  EXPECT_TRUE(e->err);
  EXPECT_TRUE(has_prefix(got.error().text(), "client: poll (POST /api/node/poll): transport: ")) << got.error().text();
  EXPECT_EQ(got.error().text().find(kSecret), std::string::npos);
}

TEST(ExchangeTransportTest, BodyCutShortIsAReadFailure) {
  // The header promises 100 bytes and 11 are given. The status is known by then, so the error
  // keeps 200 and is still retryable, unlike the truncated JSON of FailureTable, which arrived as
  // a complete body.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"unit_id\":");
  auto got = make_client(server.url(), "node", kSecret).poll(Context());
  ASSERT_FALSE(got);
  const ApiError* e = as<ApiError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "read response");
  EXPECT_EQ(e->status_code, 200);
  EXPECT_TRUE(e->retryable);
  EXPECT_TRUE(e->err);
}

TEST(ExchangeTransportTest, EncodeFailureSendsNothing) {
  // This server would answer 500, so the status of 0 below shows that its answer played no part.
  RawServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  Client c = make_client(server.url(), "node", kSecret);
  // JSON has no form for infinity, so encoding fails before there is anything to send.
  hv::Error err = c.report_benchmark(Context(), "gpu", 0, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "client: benchmark (POST /node/benchmark): encode request: json: unsupported value: +Inf");
  EXPECT_EQ(status_of(err), 0);
  EXPECT_FALSE(retryable(err));
}

TEST(ExchangeTransportTest, HookRefusalIsReturnedUnchanged) {
  hv::Error refusal = hv::Error::make("no");
  // No server is needed, as the hook refuses before a connection is made. The null request body
  // reaches the hook as an empty string.
  Outcome o = roundtrip(make_client("http://127.0.0.1:1", "", ""), Context(), "claim", "POST", "/gamer/claim", nullptr, nullptr,
                        [&](HttpRequest&, const std::string& path, const std::string& body) {
                          EXPECT_EQ(path, "/gamer/claim");
                          EXPECT_EQ(body, "");
                          return refusal;
                        });
  // The hook's own error comes back, not wrapped in an ApiError.
  EXPECT_TRUE(o.err.same(refusal));
  EXPECT_EQ(o.status, 0);
}

TEST(ExchangeTransportTest, BaseURLFailuresComeBeforeIdentity) {
  // Neither an empty base nor one without a scheme gets as far as the node identity check.
  auto empty = make_client("", "", "");
  // make_client replaces a blank base with the default, so the field has to be cleared afterwards
  // to reach this failure.
  empty.base_url = "";
  auto got = empty.poll(Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "client: poll (POST /node/poll): BaseURL is empty");
  EXPECT_TRUE(has_suffix(got.error().text(), "BaseURL is empty"));

  hv::Error err = make_client("cp.example/api", "", "").submit_result(Context(), UnitResult{"u", 1, "r", "h", "", 0, 0});
  EXPECT_EQ(err.text(), "client: result (POST /node/result): invalid BaseURL \"cp.example/api\"");
  const ApiError* e = as<ApiError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->method, "POST");
  EXPECT_EQ(e->path, "/node/result");
  // The reason is held as the cause, and the message stays empty, so the text does not show it
  // twice.
  EXPECT_EQ(e->message, "");
}

}  // namespace
}  // namespace hv::client
