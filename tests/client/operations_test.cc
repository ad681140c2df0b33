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
#include "client/client.h"
#include "client/exchange.h"
#include "support/devplane.h"
#include "support/scoped_env.h"

namespace hv::client {
namespace {

using nlohmann::json;

constexpr const char* kOwnerToken = "owner-token-7f3a";

// 64 lowercase hex characters, different for every call.
std::string fresh_secret() {
  static int n = 0;
  std::string s = sprintf("%x", ++n) + "0";
  while (s.size() < 64) s += "a1b2c3d4e5f60789";
  return s.substr(0, 64);
}

class OperationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = hv::testing::Devplane::start({"--owner-token", kOwnerToken, "--catalog", "llama-3-8b,qwen-7b"});
    if (d) {
      dp_ = d->release();
    } else {
      start_error_ = new std::string(d.error().text());
    }
  }
  static void TearDownTestSuite() {
    delete dp_;
    dp_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dp_, nullptr) << *start_error_;
    ASSERT_EQ(dp_->post("/admin/reset-faults", "{}").status, 200);
  }

  // A client with a freshly enrolled node; claimed through the admin API when asked.
  static Client enrolled(bool claimed, std::string* claim_code = nullptr) {
    Client c = New(dp_->url(), "", "");
    std::string secret = fresh_secret();
    auto got = c.Enroll(Context(), "fp-" + secret.substr(0, 8), secret);
    EXPECT_TRUE(got) << got.error().text();
    if (!got) return c;
    c.NodeID = got->first;
    c.Secret = secret;
    if (claim_code) *claim_code = got->second;
    if (claimed) {
      EXPECT_EQ(dp_->post("/admin/claim", json{{"node_id", c.NodeID}}).status, 200);
    }
    return c;
  }

  static int64_t last_seq() {
    json r = dp_->requests();
    return r.empty() ? 0 : r.back()["seq"].get<int64_t>();
  }
  static json requests_since(int64_t seq) {
    json out = json::array();
    for (const auto& r : dp_->requests()) {
      if (r["seq"].get<int64_t>() > seq) out.push_back(r);
    }
    return out;
  }

  static hv::testing::Devplane* dp_;
  static std::string* start_error_;
};
hv::testing::Devplane* OperationsTest::dp_ = nullptr;
std::string* OperationsTest::start_error_ = nullptr;

TEST_F(OperationsTest, WireContractAtTheServer) {
  std::string saved = VersionText();
  VersionText() = "9.8.7-test";
  Client c = New(dp_->url(), "", "");
  std::string secret = fresh_secret();
  int64_t seq = last_seq();

  auto answer = c.Enroll(Context(), "  fp-wire \n", " " + secret + " ");
  ASSERT_TRUE(answer) << answer.error().text();
  c.NodeID = " " + answer->first + "\t";  // sent trimmed
  c.Secret = secret + "\n";                  // the key is the trimmed text
  ASSERT_FALSE(c.Claim(Context(), " " + std::string(kOwnerToken) + " ", " " + answer->second + " ")) << "claim";
  auto models = c.ReportModels(Context(), {" llama-3-8b ", "other-model", "llama-3-8b"});
  ASSERT_TRUE(models) << models.error().text();
  EXPECT_EQ(models->Cached, 1);
  EXPECT_EQ(models->Unknown, std::vector<std::string>{"other-model"});
  ASSERT_FALSE(c.ReportBenchmark(Context(), " RTX <4090> & co ", 24564, 41.5));
  std::string payload = R"({ "messages": [ {"role":"user", "content":"a<b"} ] })";
  ASSERT_EQ(dp_->post("/admin/units", json::array({{{"unit_id", "u-wire"},
                                                    {"job_id", "j-wire"},
                                                    {"model_id", "llama-3-8b"},
                                                    {"inline_payload_raw", payload},
                                                    {"node_id", answer->first}}}))
                .status,
            200);
  auto unit = c.Poll(Context());
  ASSERT_TRUE(unit) << unit.error().text();
  ASSERT_TRUE(unit->has_value());
  const Unit& u = **unit;
  EXPECT_EQ(u.UnitID, "u-wire");
  EXPECT_EQ(u.JobID, "j-wire");
  EXPECT_EQ(u.ModelID, "llama-3-8b");
  EXPECT_EQ(u.Attempt, 1);
  EXPECT_EQ(u.InlinePayload, payload);  // byte for byte, spaces included
  EXPECT_EQ(u.LeaseSeconds, 300);       // none given
  ASSERT_FALSE(c.SubmitResult(Context(), Result{" u-wire ", 1, " out/u-wire.txt ", " abc123 ", "  hi <b> & \"q\"\n", 3, 7}));
  VersionText() = saved;

  std::string ua = "halvorn-agent/9.8.7-test (linux/amd64)";
  struct Want {
    std::string path, body;
    bool signed_;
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
    if (w.signed_) {
      EXPECT_EQ(h.value("x-hv-node-id", ""), answer->first);
      EXPECT_EQ(h.value("x-hv-node-sig", ""), sign(secret, "POST", w.path, w.body));
    } else {
      EXPECT_FALSE(h.contains("x-hv-node-id"));
      EXPECT_FALSE(h.contains("x-hv-node-sig"));
    }
  }
  json st = dp_->state();
  for (const auto& unit_state : st["units"]) {
    if (unit_state["unit_id"] == "u-wire") {
      EXPECT_EQ(unit_state["status"], "done");
    }
  }
}

TEST_F(OperationsTest, SignatureIsCheckedByTheServer) {
  Client c = enrolled(true);
  auto ok = c.Poll(Context());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->has_value());

  Client tampered = c;
  tampered.Secret[0] = tampered.Secret[0] == 'f' ? 'e' : 'f';
  auto got = tampered.Poll(Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "client: poll (POST /node/poll): http 401: bad signature");
  EXPECT_FALSE(retryable(got.error()));
  EXPECT_EQ(got.error().text().find(tampered.Secret), std::string::npos);

  Client stranger = c;
  stranger.NodeID = "node-unknown";
  EXPECT_EQ(status_of(stranger.SubmitResult(Context(), Result{"u", 1, "r", "h", "", 0, 0})), 401);
}

TEST_F(OperationsTest, ClaimOutcomes) {
  std::string code;
  Client c = enrolled(false, &code);
  // Unclaimed: the model report is refused with 401, which activation waits on.
  auto waiting = c.ReportModels(Context(), {"llama-3-8b"});
  ASSERT_FALSE(waiting);
  EXPECT_EQ(status_of(waiting.error()), 401);

  hv::Error bad_token = c.Claim(Context(), "not-the-owner", code);
  EXPECT_EQ(bad_token.text(), "client: claim (POST /gamer/claim): http 401: bad owner token");
  EXPECT_EQ(bad_token.text().find("not-the-owner"), std::string::npos);

  // Claim codes match ignoring case at this control plane.
  EXPECT_FALSE(c.Claim(Context(), kOwnerToken, to_lower(code)));
  EXPECT_FALSE(c.Claim(Context(), kOwnerToken, code)) << "409 already claimed counts as success";

  hv::Error unknown = c.Claim(Context(), kOwnerToken, "NOSUCHCODE");
  EXPECT_EQ(unknown.text(), "client: claim (POST /gamer/claim): http 404: unknown claim code");
  EXPECT_FALSE(retryable(unknown));
  EXPECT_EQ(unknown.text().find(kOwnerToken), std::string::npos);

  auto claimed = c.ReportModels(Context(), {"llama-3-8b"});
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(claimed->Cached, 1);
}

TEST_F(OperationsTest, ReportModelsSendsTheNormalisedList) {
  Client c = enrolled(true);
  int64_t seq = last_seq();

  auto empty = c.ReportModels(Context(), {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->Cached, 0);
  EXPECT_TRUE(empty->Unknown.empty());

  // 300 references, 256 distinct after trimming, one of 257 bytes dropped silently.
  std::vector<std::string> refs;
  for (int i = 0; i < 256; ++i) refs.push_back("m-" + std::to_string(i));
  for (int i = 0; i < 43; ++i) refs.push_back("  m-" + std::to_string(i) + "\t");
  refs.push_back(std::string(257, 'z'));
  auto big = c.ReportModels(Context(), refs);
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->Unknown.size(), 256u);

  json log = requests_since(seq);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"], R"({"model_ids":[]})");
  json sent = json::parse(log[1]["body"].get<std::string>())["model_ids"];
  ASSERT_EQ(sent.size(), 256u);
  EXPECT_EQ(sent[0], "m-0");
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
  for (const auto& k : cases) {
    ASSERT_EQ(dp_->fault({{"path", "/node/models"}, {"status", 200}, {"body", k.body}}).status, 200);
    auto got = c.ReportModels(Context(), {"a", "b", "c"});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Unknown, k.unknown) << k.body;
    EXPECT_EQ(got->Cached, k.cached) << k.body;
  }
  ASSERT_EQ(dp_->fault({{"path", "/node/models"}, {"status", 200}, {"body", R"({"cached":"1"})"}}).status, 200);
  auto bad = c.ReportModels(Context(), {"a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "client: models (POST /node/models): http 200: malformed response: json: cannot unmarshal string into Go "
            "struct field modelsResponse.cached of type int");
}

TEST_F(OperationsTest, PollAnswersAndDefaults) {
  Client c = enrolled(true);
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
    ASSERT_EQ(dp_->fault({{"path", "/node/poll"}, {"status", 200}, {"body", k.body}}).status, 200);
    auto got = c.Poll(Context());
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->UnitID, k.unit_id);
    EXPECT_EQ((*got)->InlinePayload, k.payload);
    EXPECT_EQ((*got)->Attempt, k.attempt);
    EXPECT_EQ((*got)->LeaseSeconds, k.lease);
  }
  // Only 204 means no work; an answer without a unit id is an error.
  for (std::string body : {"null", "{}", R"({"unit_id":" \t "})", R"({"job_id":"j"})", " "}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(dp_->fault({{"path", "/node/poll"}, {"status", 200}, {"body", body}}).status, 200);
    auto got = c.Poll(Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "client: poll: lease response has no unit_id");
  }
}

TEST_F(OperationsTest, LocalRefusalsSendNothing) {
  Client c = New(dp_->url(), "node-x", fresh_secret());
  Client anonymous = New(dp_->url(), " ", "");
  Client no_secret = New(dp_->url(), "node-x", " \n");
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back("m" + std::to_string(i));
  Result valid{"u", 1, "ref", "hash", "", 0, 0};
  auto with = [&](auto change) {
    Result r = valid;
    change(r);
    return r;
  };
  auto error_of = [](const auto& result) { return result ? hv::Error() : result.error(); };
  double nan = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    hv::Error err;
    std::string want;
  } cases[] = {
      {error_of(c.Enroll(Context(), "", "key")), "client: enroll: fingerprint and pubkey required"},
      {error_of(c.Enroll(Context(), " fp ", " \t")), "client: enroll: fingerprint and pubkey required"},
      {c.Claim(Context(), " ", ""), "client: claim: owner bearer required"},
      {c.Claim(Context(), "tok", " \n"), "client: claim: claim code required"},
      {error_of(c.ReportModels(Context(), {" ", "", "\t"})), "client: models: no usable model ids after normalization"},
      {error_of(c.ReportModels(Context(), many)), "client: models: too many models reported: 257"},
      {c.ReportBenchmark(Context(), " ", 0, 0), "client: benchmark: nothing to report"},
      {c.ReportBenchmark(Context(), "", -5, nan), "client: benchmark: nothing to report"},
      {c.ReportBenchmark(Context(), "", 0, -1.5), "client: benchmark: nothing to report"},
      {c.SubmitResult(Context(), with([](Result& r) {
         r.UnitID = "  ";
         r.TokensIn = -1;
       })),
       "client: result: unit_id required"},
      {c.SubmitResult(Context(), with([](Result& r) { r.Attempt = 0; })), "client: result: attempt must be >= 1"},
      {c.SubmitResult(Context(), with([](Result& r) { r.OutputRef = " "; })), "client: result: output_ref required"},
      {c.SubmitResult(Context(), with([](Result& r) { r.OutputHash = ""; })), "client: result: output_hash required"},
      {c.SubmitResult(Context(), with([](Result& r) { r.TokensIn = -1; })), "client: result: token counts must be >= 0"},
      {c.SubmitResult(Context(), with([](Result& r) { r.TokensOut = -1; })), "client: result: token counts must be >= 0"},
      {error_of(anonymous.Poll(Context())), "client: poll: node identity not set; enroll first"},
      {error_of(no_secret.Poll(Context())), "client: poll: node identity not set; enroll first"},
      {error_of(anonymous.ReportModels(Context(), {})), "client: models: node identity not set; enroll first"},
      {anonymous.ReportBenchmark(Context(), "gpu", 0, 0), "client: benchmark: node identity not set; enroll first"},
      {anonymous.SubmitResult(Context(), valid), "client: result: node identity not set; enroll first"},
  };
  int64_t seq = last_seq();
  for (const auto& k : cases) {
    ASSERT_TRUE(k.err) << k.want;
    EXPECT_EQ(k.err.text(), k.want);
    const APIError* e = as<APIError>(k.err);
    ASSERT_NE(e, nullptr) << k.want;
    EXPECT_EQ(e->Method, "");
    EXPECT_EQ(e->Path, "");
    EXPECT_EQ(e->StatusCode, 0);
    EXPECT_FALSE(e->Retryable);
    EXPECT_FALSE(e->Err);
  }
  EXPECT_EQ(requests_since(seq).size(), 0u);
}

TEST(OperationsPrefixTest, PrefixIsInTheURLAndTheSignature) {
  auto dp = hv::testing::Devplane::start({"--prefix", "/api", "--auto-claim"});
  ASSERT_TRUE(dp) << dp.error().text();
  Client c = New("  " + (*dp)->url() + "/api//  ", "", "");
  std::string secret = fresh_secret();
  auto got = c.Enroll(Context(), "fp-prefix", secret);
  ASSERT_TRUE(got) << got.error().text();
  c.NodeID = got->first;
  c.Secret = secret;
  auto polled = c.Poll(Context());
  ASSERT_TRUE(polled) << polled.error().text();  // the server verified the signature over /api/node/poll
  EXPECT_FALSE(polled->has_value());
  json log = (*dp)->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/api/node/poll");
  EXPECT_EQ(log[1]["headers"]["x-hv-node-sig"], sign(secret, "POST", "/api/node/poll", "{}"));
  // Without the prefix the operation lands nowhere.
  Client bare = c;
  bare.BaseURL = (*dp)->url();
  EXPECT_EQ(status_of(bare.Poll(Context()).error()), 404);
}

TEST(OperationsTransportTest, PollsShareOneConnection) {
  auto dp = hv::testing::Devplane::start({"--auto-claim"});
  ASSERT_TRUE(dp) << dp.error().text();
  Client c = New((*dp)->url(), "", "");
  std::string secret = fresh_secret();
  auto got = c.Enroll(Context(), "fp-pool", secret);
  ASSERT_TRUE(got) << got.error().text();
  c.NodeID = got->first;
  c.Secret = secret;
  // cpp-httplib closes a connection after its fifth request, so five in all.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Poll(Context()));
  json log = (*dp)->requests();
  ASSERT_EQ(log.size(), 5u);
  for (const auto& r : log) EXPECT_EQ(r["remote"], log[0]["remote"]) << "a new connection for " << r["path"];
}

// SSL_CERT_FILE names the test CA, as an operator's bundle would.
using hv::testing::ScopedEnv;

TEST(OperationsTransportTest, HttpsWithTheGeneratedCA) {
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
    ScopedEnv env("SSL_CERT_FILE", empty_bundle);
    auto got = New((*dp)->url(), "", "").Enroll(Context(), "fp-tls", secret);
    ASSERT_FALSE(got);
    EXPECT_EQ(as<APIError>(got.error())->Message, "transport");
    EXPECT_TRUE(retryable(got.error()));
  }
  ScopedEnv env("SSL_CERT_FILE", (*dp)->ca_file());
  Client c = New((*dp)->url(), "", "");
  auto got = c.Enroll(Context(), "fp-tls", secret);
  ASSERT_TRUE(got) << got.error().text();
  c.NodeID = got->first;
  c.Secret = secret;
  for (int i = 0; i < 3; ++i) {
    auto polled = c.Poll(Context());
    ASSERT_TRUE(polled) << polled.error().text();
  }
  json log = (*dp)->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3]["remote"], log[1]["remote"]) << "TLS connections are pooled too";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hv::client
