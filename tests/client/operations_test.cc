// The six operations end to end against the reference control plane, which checks signatures on
// its own and logs every request byte for byte, so the wire contract is checked where it matters:
// at the server.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"
#include "client/exchange.h"
#include "support/devplane.h"
#include "support/scoped_env.h"

namespace hv::client {
namespace {

using nlohmann::json;

// The plane is started with this token and the claims below present it as the bearer, so both
// sides must use this one constant; any other token is answered with 401.
constexpr const char* kOwnerToken = "owner-token-7f3a";

// 64 lowercase hex characters, different for every call.
std::string fresh_secret() {
  // The counter lives as long as the process, so no two tests enroll with the same secret even
  // though they share a plane.
  static int n = 0;
  // The "0" after the counter keeps neighbouring values apart from the filler. The first call
  // starts from "10" and grows by 16 characters a round, 2, 18, 34, 50, 66, and is then cut to 64.
  std::string s = sprintf("%x", ++n) + "0";
  while (s.size() < 64) s += "a1b2c3d4e5f60789";
  return s.substr(0, 64);
}

// Runs every test of the suite against one control plane process, started once and reached through
// a static pointer. Its request log and its nodes therefore carry over from test to test. Each
// test enrolls nodes of its own, and takes last_seq() before the calls it wants to examine, so
// that requests_since() returns only what came after. Injected faults are cleared before each
// test.
class OperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = hv::testing::Devplane::start({"--owner-token", kOwnerToken, "--catalog", "llama-3-8b,qwen-7b"});
    if (d) {
      // Ownership passes from the smart pointer to the static raw pointer, and TearDownTestSuite
      // deletes it.
      dp = d->release();
    } else {
      // The failure is kept rather than asserted here, so that SetUp can report the reason in each
      // test that needed the plane.
      start_error = new std::string(d.error().text());
    }
  }
  static void TearDownTestSuite() {
    delete dp;
    dp = nullptr;
    delete start_error;
    start_error = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use dp
    // unchecked. The message is only evaluated when the check fails, which is just when
    // start_error is set.
    ASSERT_NE(dp, nullptr) << *start_error;
    // The plane outlives each test, so a fault that an aborted test never used up could otherwise
    // answer the next test's request.
    ASSERT_EQ(dp->post("/admin/reset-faults", "{}").status, 200);
  }

  // A client with a freshly enrolled node; claimed through the admin API when asked.
  static Client enrolled(bool claimed, std::string* claim_code = nullptr) {
    Client c = make_client(dp->url(), "", "");
    std::string secret = fresh_secret();
    auto got = c.enroll(Context(), "fp-" + secret.substr(0, 8), secret);
    // An ASSERT needs a function returning void, so this is an EXPECT followed by an early return.
    // The client then comes back without an identity and its signed calls are refused locally.
    EXPECT_TRUE(got) << got.error().text();
    if (!got) return c;
    c.node_id = got->first;
    c.secret = secret;
    if (claim_code) *claim_code = got->second;
    if (claimed) {
      // The admin route claims by node id alone and needs neither the owner token nor the claim
      // code, which leaves the real claim path to the tests that are about it.
      EXPECT_EQ(dp->post("/admin/claim", json{{"node_id", c.node_id}}).status, 200);
    }
    return c;
  }

  // Relies on the log being in ascending order: the last entry holds the highest number, and an
  // empty log gives 0, below any request that follows.
  static int64_t last_seq() {
    json r = dp->requests();
    return r.empty() ? 0 : r.back()["seq"].get<int64_t>();
  }
  // Strictly greater, so the request that last_seq() saw is left out and the next one is the first
  // in the result.
  static json requests_since(int64_t seq) {
    json out = json::array();
    for (const auto& r : dp->requests()) {
      if (r["seq"].get<int64_t>() > seq) out.push_back(r);
    }
    return out;
  }

  static hv::testing::Devplane* dp;
  static std::string* start_error;
};
hv::testing::Devplane* OperationsTest::dp = nullptr;
std::string* OperationsTest::start_error = nullptr;

TEST_F(OperationsTest, WireContractAtTheServer) {
  std::string saved = version_text();
  // version_text() hands out a reference to shared state. Pinning it makes the User-Agent header
  // predictable, and the saved value goes back once the last request is sent.
  version_text() = "9.8.7-test";
  Client c = make_client(dp->url(), "", "");
  std::string secret = fresh_secret();
  int64_t seq = last_seq();

  // Arguments are padded with blanks throughout this test; the expected bodies further down hold
  // the trimmed forms, so trimming is checked on the wire and not only in the client.
  auto answer = c.enroll(Context(), "  fp-wire \n", " " + secret + " ");
  ASSERT_TRUE(answer) << answer.error().text();
  c.node_id = " " + answer->first + "\t";  // sent trimmed
  c.secret = secret + "\n";                  // the key is the trimmed text
  // claim() returns an error object that is false when nothing went wrong, so ASSERT_FALSE means
  // success here and for the other calls that return only an error.
  ASSERT_FALSE(c.claim(Context(), " " + std::string(kOwnerToken) + " ", " " + answer->second + " ")) << "claim";
  auto models = c.report_models(Context(), {" llama-3-8b ", "other-model", "llama-3-8b"});
  ASSERT_TRUE(models) << models.error().text();
  // Three references become two once trimmed and deduplicated. Only llama-3-8b is in the catalog
  // the plane was started with, hence one cached and one unknown.
  EXPECT_EQ(models->cached, 1);
  EXPECT_EQ(models->unknown, std::vector<std::string>{"other-model"});
  ASSERT_FALSE(c.report_benchmark(Context(), " RTX <4090> & co ", 24564, 41.5));
  // The irregular spaces and the bare "<" are deliberate: parsing and printing the payload again
  // at either end would change the text and fail the comparison below.
  std::string payload = R"({ "messages": [ {"role":"user", "content":"a<b"} ] })";
  ASSERT_EQ(dp->post("/admin/units", json::array({{{"unit_id", "u-wire"},
                                                    {"job_id", "j-wire"},
                                                    {"model_id", "llama-3-8b"},
                                                    {"inline_payload_raw", payload},
                                                    {"node_id", answer->first}}}))
                .status,
            200);
  auto unit = c.poll(Context());
  ASSERT_TRUE(unit) << unit.error().text();
  // Two layers: the outer result says whether the poll worked, the inner optional whether there
  // was any work.
  ASSERT_TRUE(unit->has_value());
  const Unit& u = **unit;
  EXPECT_EQ(u.unit_id, "u-wire");
  EXPECT_EQ(u.job_id, "j-wire");
  EXPECT_EQ(u.model_id, "llama-3-8b");
  EXPECT_EQ(u.attempt, 1);
  EXPECT_EQ(u.inline_payload, payload);  // byte for byte, spaces included
  EXPECT_EQ(u.lease_seconds, 300);       // none given
  // The ids, reference and hash are sent trimmed, but output_text is the model's output and must
  // keep its leading blanks and final newline.
  ASSERT_FALSE(c.submit_result(Context(), UnitResult{" u-wire ", 1, " out/u-wire.txt ", " abc123 ", "  hi <b> & \"q\"\n", 3, 7}));
  version_text() = saved;

  std::string ua = "halvorn-agent/9.8.7-test (linux/amd64)";
  struct Want {
    std::string path, body;
    bool is_signed;
    std::string authorization;
  } want[] = {
      {"/node/enroll", "{\"fingerprint\":\"fp-wire\",\"pubkey\":\"" + secret + "\"}", false, ""},
      {"/gamer/claim", "{\"claim_code\":\"" + answer->second + "\"}", false, std::string("Bearer ") + kOwnerToken},
      {"/node/models", R"({"model_ids":["llama-3-8b","other-model"]})", true, ""},
      {"/node/benchmark", R"({"gpu_name":"RTX \u003c4090\u003e \u0026 co","vram_mb":24564,"benchmark_tok_s":41.5})", true, ""},
      {"/node/poll", "{}", true, ""},
      {"/node/result",
       R"({"unit_id":"u-wire","attempt":1,"output_ref":"out/u-wire.txt","output_hash":"abc123","output_text":"  hi \u003cb\u003e \u0026 \"q\"\n","tokens_in":3,"tokens_out":7})",
       true, ""},
  };
  json log = requests_since(seq);
  // Fatal, because the loop indexes the log by the position in want.
  ASSERT_EQ(log.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& r = log[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.path);
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], w.path);
    EXPECT_EQ(r["query"], "");
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["body"], w.body);
    const json& h = r["headers"];
    EXPECT_EQ(h.value("content-type", ""), "application/json");
    EXPECT_EQ(h.value("accept", ""), "application/json");
    EXPECT_EQ(h.value("user-agent", ""), ua);
    EXPECT_EQ(h.value("content-length", ""), std::to_string(w.body.size()));
    EXPECT_EQ(h.value("authorization", ""), w.authorization);
    if (w.is_signed) {
      EXPECT_EQ(h.value("x-hv-node-id", ""), answer->first);
      // The expected signature is computed with the bare secret, while the client held it with a
      // trailing newline; the two agree only if the client trims the key before signing.
      EXPECT_EQ(h.value("x-hv-node-sig", ""), sign(secret, "POST", w.path, w.body));
    } else {
      EXPECT_FALSE(h.contains("x-hv-node-id"));
      EXPECT_FALSE(h.contains("x-hv-node-sig"));
    }
  }
  json st = dp->state();
  for (const auto& unit_state : st["units"]) {
    if (unit_state["unit_id"] == "u-wire") {
      EXPECT_EQ(unit_state["status"], "done");
    }
  }
}

TEST_F(OperationsTest, SignatureIsCheckedByTheServer) {
  Client c = enrolled(true);
  auto ok = c.poll(Context());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->has_value());

  Client tampered = c;
  // Changes one character and keeps the key 64 hex digits long. The choice between 'e' and 'f'
  // guarantees a real change even when the first digit is already 'f'.
  tampered.secret[0] = tampered.secret[0] == 'f' ? 'e' : 'f';
  auto got = tampered.poll(Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "client: poll (POST /node/poll): http 401: bad signature");
  EXPECT_FALSE(retryable(got.error()));
  // Error texts may end up in logs, so the key must not appear in them.
  EXPECT_EQ(got.error().text().find(tampered.secret), std::string::npos);

  Client stranger = c;
  // The key is still the right one for c, so the 401 here comes from the unknown node id alone.
  stranger.node_id = "node-unknown";
  EXPECT_EQ(status_of(stranger.submit_result(Context(), UnitResult{"u", 1, "r", "h", "", 0, 0})), 401);
}

TEST_F(OperationsTest, ClaimOutcomes) {
  std::string code;
  Client c = enrolled(false, &code);
  // Unclaimed: the model report is refused with 401, which activation waits on.
  auto waiting = c.report_models(Context(), {"llama-3-8b"});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(status_of(waiting.error()), 401);

  hv::Error bad_token = c.claim(Context(), "not-the-owner", code);
  EXPECT_EQ(bad_token.text(), "client: claim (POST /gamer/claim): http 401: bad owner token");
  EXPECT_EQ(bad_token.text().find("not-the-owner"), std::string::npos);

  // Claim codes match ignoring case at this control plane.
  EXPECT_FALSE(c.claim(Context(), kOwnerToken, to_lower(code)));
  EXPECT_FALSE(c.claim(Context(), kOwnerToken, code)) << "409 already claimed counts as success";

  // The token is valid this time, so the answer gets past the owner check and concerns the code:
  // 404, not 401.
  hv::Error unknown = c.claim(Context(), kOwnerToken, "NOSUCHCODE");
  EXPECT_EQ(unknown.text(), "client: claim (POST /gamer/claim): http 404: unknown claim code");
  EXPECT_FALSE(retryable(unknown));
  EXPECT_EQ(unknown.text().find(kOwnerToken), std::string::npos);

  // The same report that was refused with 401 at the start of the test; only the claim in between
  // has changed.
  auto claimed = c.report_models(Context(), {"llama-3-8b"});
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(claimed->cached, 1);
}

TEST_F(OperationsTest, ReportModelsSendsTheNormalisedList) {
  Client c = enrolled(true);
  int64_t seq = last_seq();

  // An empty list is a valid report and is sent as an empty array. A list that only becomes empty
  // through trimming is refused locally, as LocalRefusalsSendNothing shows.
  auto empty = c.report_models(Context(), {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->cached, 0);
  EXPECT_TRUE(empty->unknown.empty());

  // 300 references, 256 distinct after trimming, one of 257 bytes dropped silently.
  std::vector<std::string> refs;
  for (int i = 0; i < 256; ++i) refs.push_back("m-" + std::to_string(i));
  for (int i = 0; i < 43; ++i) refs.push_back("  m-" + std::to_string(i) + "\t");
  refs.push_back(std::string(257, 'z'));
  auto big = c.report_models(Context(), refs);
  ASSERT_TRUE(big) << big.error().text();
  // None of the m-N names is in the catalog, so every one that was sent comes back as unknown.
  EXPECT_EQ(big->unknown.size(), 256u);

  json log = requests_since(seq);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"], R"({"model_ids":[]})");
  json sent = json::parse(log[1]["body"].get<std::string>())["model_ids"];
  ASSERT_EQ(sent.size(), 256u);
  EXPECT_EQ(sent[0], "m-0");
  // The order of first appearance is kept. Sorted as text, the last entry would be "m-99" instead.
  EXPECT_EQ(sent[255], "m-255");

  // A count in place of the list names the references only when it covers all of them.
  struct Case {
    std::string body;
    std::vector<std::string> unknown;
    int64_t cached;
  } cases[] = {
      {R"({"cached":0,"unknown":3})", {"a", "b", "c"}, 0},
      {R"({"cached":1,"unknown":2})", {}, 1},
      {R"({"unknown":null})", {}, 0},
      {R"({"CACHED":2,"unknown":["x"]})", {"x"}, 2},
  };
  // Three references are sent each time. A count of 3 must mean all of them, so they are named; a
  // count of 2 leaves open which two, so the list stays empty. Field names match in any case, as
  // the CACHED row shows.
  for (const auto& k : cases) {
    ASSERT_EQ(dp->fault({{"path", "/node/models"}, {"status", 200}, {"body", k.body}}).status, 200);
    auto got = c.report_models(Context(), {"a", "b", "c"});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->unknown, k.unknown) << k.body;
    EXPECT_EQ(got->cached, k.cached) << k.body;
  }
  // A field of the wrong type fails the whole answer despite status 200, rather than falling back
  // to 0 as a missing field does.
  ASSERT_EQ(dp->fault({{"path", "/node/models"}, {"status", 200}, {"body", R"({"cached":"1"})"}}).status, 200);
  auto bad = c.report_models(Context(), {"a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "client: models (POST /node/models): http 200: malformed response: json: cannot unmarshal string into Go "
            "struct field modelsResponse.cached of type int");
}

TEST_F(OperationsTest, PollAnswersAndDefaults) {
  Client c = enrolled(true);
  // A null payload means none, with or without blanks around it, but the string "null" is a
  // payload and keeps its quotes. An attempt below 1 becomes 1, and a missing or negative lease
  // becomes 300 seconds. The unit id " u2 " is handed on with its blanks.
  struct Case {
    std::string body;
    std::optional<std::string> payload;
    int64_t attempt, lease;
    std::string unit_id;
  } cases[] = {
      {R"({"unit_id":"u1","inline_payload":null,"attempt":0})", std::nullopt, 1, 300, "u1"},
      {R"({"unit_id":"u1","inline_payload":  null  ,"attempt":-4,"lease_seconds":-1})", std::nullopt, 1, 300, "u1"},
      {R"({"unit_id":" u2 ","attempt":3,"lease_seconds":60,"inline_payload":{"prompt": "x<y"} })", R"({"prompt": "x<y"})", 3,
       60, " u2 "},
      {R"({"Unit_ID":"u3","inline_payload":"null"})", R"("null")", 1, 300, "u3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    ASSERT_EQ(dp->fault({{"path", "/node/poll"}, {"status", 200}, {"body", k.body}}).status, 200);
    auto got = c.poll(Context());
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->unit_id, k.unit_id);
    EXPECT_EQ((*got)->inline_payload, k.payload);
    EXPECT_EQ((*got)->attempt, k.attempt);
    EXPECT_EQ((*got)->lease_seconds, k.lease);
  }
  // Only 204 means no work; an answer without a unit id is an error.
  for (std::string body : {"null", "{}", R"({"unit_id":" \t "})", R"({"job_id":"j"})", " "}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(dp->fault({{"path", "/node/poll"}, {"status", 200}, {"body", body}}).status, 200);
    auto got = c.poll(Context());
    ASSERT_FALSE(got);
    // The text carries no method, path or status, unlike the HTTP errors above: the exchange
    // itself succeeded and poll() rejected what it contained.
    EXPECT_EQ(got.error().text(), "client: poll: lease response has no unit_id");
  }
}

TEST_F(OperationsTest, LocalRefusalsSendNothing) {
  Client c = make_client(dp->url(), "node-x", fresh_secret());
  // Blank text counts as unset for the node id here and for the secret below. The arguments given
  // to these two clients are otherwise acceptable, so the identity check is what refuses them.
  Client anonymous = make_client(dp->url(), " ", "");
  Client no_secret = make_client(dp->url(), "node-x", " \n");
  std::vector<std::string> many;
  // One more distinct name than the 256 that ReportModelsSendsTheNormalisedList gets through.
  for (int i = 0; i < 257; ++i) many.push_back("m" + std::to_string(i));
  UnitResult valid{"u", 1, "ref", "hash", "", 0, 0};
  // Each case starts from a copy of the valid result and spoils what it tests, so the expected
  // message can be tied to that field.
  auto with = [&](auto change) {
    UnitResult r = valid;
    change(r);
    return r;
  };
  // Reduces a result to its error so that all operations fit one table. A success becomes an empty
  // error, which the ASSERT_TRUE in the loop then reports.
  auto error_of = [](const auto& result) { return result ? hv::Error() : result.error(); };
  // NaN compares false with every number; beside a blank name and a negative memory size it must
  // count as no measurement.
  double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    hv::Error err;
    std::string want;
  } cases[] = {
      {error_of(c.enroll(Context(), "", "key")), "client: enroll: fingerprint and pubkey required"},
      {error_of(c.enroll(Context(), " fp ", " \t")), "client: enroll: fingerprint and pubkey required"},
      {c.claim(Context(), " ", ""), "client: claim: owner bearer required"},
      {c.claim(Context(), "tok", " \n"), "client: claim: claim code required"},
      {error_of(c.report_models(Context(), {" ", "", "\t"})), "client: models: no usable model ids after normalization"},
      {error_of(c.report_models(Context(), many)), "client: models: too many models reported: 257"},
      {c.report_benchmark(Context(), " ", 0, 0), "client: benchmark: nothing to report"},
      {c.report_benchmark(Context(), "", -5, nan), "client: benchmark: nothing to report"},
      {c.report_benchmark(Context(), "", 0, -1.5), "client: benchmark: nothing to report"},
      {c.submit_result(Context(), with([](UnitResult& r) {
         // Two fields are wrong at once, which fixes the order of the checks: the unit id is
         // reported before the token counts.
         r.unit_id = "  ";
         r.tokens_in = -1;
       })),
       "client: result: unit_id required"},
      {c.submit_result(Context(), with([](UnitResult& r) { r.attempt = 0; })), "client: result: attempt must be >= 1"},
      {c.submit_result(Context(), with([](UnitResult& r) { r.output_ref = " "; })), "client: result: output_ref required"},
      {c.submit_result(Context(), with([](UnitResult& r) { r.output_hash = ""; })), "client: result: output_hash required"},
      {c.submit_result(Context(), with([](UnitResult& r) { r.tokens_in = -1; })), "client: result: token counts must be >= 0"},
      {c.submit_result(Context(), with([](UnitResult& r) { r.tokens_out = -1; })), "client: result: token counts must be >= 0"},
      {error_of(anonymous.poll(Context())), "client: poll: node identity not set; enroll first"},
      {error_of(no_secret.poll(Context())), "client: poll: node identity not set; enroll first"},
      {error_of(anonymous.report_models(Context(), {})), "client: models: node identity not set; enroll first"},
      {anonymous.report_benchmark(Context(), "gpu", 0, 0), "client: benchmark: node identity not set; enroll first"},
      {anonymous.submit_result(Context(), valid), "client: result: node identity not set; enroll first"},
  };
  int64_t seq = last_seq();
  for (const auto& k : cases) {
    ASSERT_TRUE(k.err) << k.want;
    EXPECT_EQ(k.err.text(), k.want);
    const ApiError* e = as<ApiError>(k.err);
    // Local refusals have the same error type as server answers, but with empty method and path,
    // status 0, no wrapped cause and no retry, since the same arguments would be refused again.
    ASSERT_NE(e, nullptr) << k.want;
    EXPECT_EQ(e->method, "");
    EXPECT_EQ(e->path, "");
    EXPECT_EQ(e->status_code, 0);
    EXPECT_FALSE(e->retryable);
    EXPECT_FALSE(e->err);
  }
  EXPECT_EQ(requests_since(seq).size(), 0u);
}

TEST(OperationsPrefixTest, PrefixIsInTheURLAndTheSignature) {
  // A plane of its own, because these options differ from the suite's. With --auto-claim the node
  // can poll straight after enrolling.
  auto dp = hv::testing::Devplane::start({"--prefix", "/api", "--auto-claim"});
  ASSERT_TRUE(dp) << dp.error().text();
  // The blanks and both trailing slashes must go, or the request path, and with it the signed
  // path, would not be exactly /api/node/poll.
  Client c = make_client("  " + (*dp)->url() + "/api//  ", "", "");
  std::string secret = fresh_secret();
  auto got = c.enroll(Context(), "fp-prefix", secret);
  ASSERT_TRUE(got) << got.error().text();
  c.node_id = got->first;
  c.secret = secret;
  auto polled = c.poll(Context());
  ASSERT_TRUE(polled) << polled.error().text();  // the server verified the signature over /api/node/poll
  EXPECT_FALSE(polled->has_value());
  json log = (*dp)->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/api/node/poll");
  EXPECT_EQ(log[1]["headers"]["x-hv-node-sig"], sign(secret, "POST", "/api/node/poll", "{}"));
  // Without the prefix the operation lands nowhere.
  Client bare = c;
  // Same identity and key, only the base URL differs, so the 404 is due to the path alone.
  bare.base_url = (*dp)->url();
  EXPECT_EQ(status_of(bare.poll(Context()).error()), 404);
}

TEST(OperationsTransportTest, PollsShareOneConnection) {
  auto dp = hv::testing::Devplane::start({"--auto-claim"});
  ASSERT_TRUE(dp) << dp.error().text();
  Client c = make_client((*dp)->url(), "", "");
  std::string secret = fresh_secret();
  auto got = c.enroll(Context(), "fp-pool", secret);
  ASSERT_TRUE(got) << got.error().text();
  c.node_id = got->first;
  c.secret = secret;
  // cpp-httplib closes a connection after its fifth request, so five in all.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.poll(Context()));
  // One enroll and four polls. Had they used separate connections, the remote address with its
  // port would differ between entries.
  json log = (*dp)->requests();
  ASSERT_EQ(log.size(), 5u);
  for (const auto& r : log) EXPECT_EQ(r["remote"], log[0]["remote"]) << "a new connection for " << r["path"];
}

// SSL_CERT_FILE names the test CA, as an operator's bundle would.
using hv::testing::ScopedEnv;

TEST(OperationsTransportTest, HttpsWithTheGeneratedCA) {
  // The process id keeps test runs going on at the same time out of each other's certificate
  // directories.
  std::string dir = ::testing::TempDir() + "/client-tls-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto dp = hv::testing::Devplane::start({"--gen-cert", dir, "--auto-claim"});
  ASSERT_TRUE(dp) << dp.error().text();
  ASSERT_TRUE(has_prefix((*dp)->url(), "https://"));
  std::string secret = fresh_secret();
  {
    // An empty bundle trusts nothing: the handshake fails as a transport error.
    std::string empty_bundle = dir + "/empty.pem";
    std::FILE* f = std::fopen(empty_bundle.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Set only within this block, so the generated CA can take its place afterwards. The client is
    // a temporary too, and nothing of it reaches the second half.
    ScopedEnv env("SSL_CERT_FILE", empty_bundle);
    auto got = make_client((*dp)->url(), "", "").enroll(Context(), "fp-tls", secret);
    ASSERT_FALSE(got);
    EXPECT_EQ(as<ApiError>(got.error())->message, "transport");
    // Unlike the 401 and 404 answers, a failed handshake counts as worth another try.
    EXPECT_TRUE(retryable(got.error()));
  }
  ScopedEnv env("SSL_CERT_FILE", (*dp)->ca_file());
  Client c = make_client((*dp)->url(), "", "");
  auto got = c.enroll(Context(), "fp-tls", secret);
  ASSERT_TRUE(got) << got.error().text();
  c.node_id = got->first;
  c.secret = secret;
  for (int i = 0; i < 3; ++i) {
    auto polled = c.poll(Context());
    ASSERT_TRUE(polled) << polled.error().text();
  }
  json log = (*dp)->requests();
  // One enroll and three polls; the attempt with the empty bundle never got as far as a request,
  // so it is not in the log.
  ASSERT_EQ(log.size(), 4u);
  // Entries 1 and 3 are the first and the last poll, so the connection lasted across all three.
  EXPECT_EQ(log[3]["remote"], log[1]["remote"]) << "TLS connections are pooled too";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hv::client
