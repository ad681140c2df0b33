// Smoke test of devplane, the reference control plane the other integration tests rely on: it is
// started as a real process and spoken to over loopback HTTP(S), with signatures computed here by
// OpenSSL directly, so that a fault in devplane shows up before it hides one in the agent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

// Each test starts its own devplane process, and the constructor returns only after reading the
// child's first line of output or giving up, so base() can go straight to an HTTP client. A node
// then enrolls with kSecret as its key, and signed_post uses the same secret for that node's later
// requests, so enrolling has to come first. Outcomes are checked twice: in the HTTP answers, and
// in the plane's own view through /admin/state. Start-up errors are not thrown; they leave a
// base() without a usable URL, and the first assertion or request in the test fails.
extern char** environ;

namespace {

using nlohmann::json;

// The key is the text itself, not decoded from hex: kSecret counts as 64 bytes of 'a', not as 32
// bytes of 0xaa. SHA-256 gives 32 bytes, so the result is 64 lower-case hex digits.
std::string hmac_hex(const std::string& key, const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, sizeof mac, &len);
  std::string hex;
  char buf[3];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", mac[i]);
    hex += buf;
  }
  return hex;
}

// One devplane process: started with the given options, stopped with SIGTERM at the end.
class Devplane {
 public:
  explicit Devplane(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is how the address it prints
    // gets back here.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), HV_DEVPLANE_BIN);
    // argv points into the strings of args, so args must not change once this is filled; the
    // program name is inserted before for that reason.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, HV_DEVPLANE_BIN, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    // The parent's copy of the write end is closed as well. Otherwise a child that exits silently
    // would give no end of file, and read_first_line would wait out its full deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    base_ = read_first_line();
    const std::string lead = "devplane: listening on ";
    // A first line of any other form stays whole in base_, so a test that prints base() on failure
    // shows what came instead.
    if (base_.rfind(lead, 0) == 0) base_ = base_.substr(lead.size());
  }

  ~Devplane() {
    if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) ::waitpid(pid_, nullptr, 0);
    if (out_ >= 0) ::close(out_);
  }

  // SIGTERM, then the exit status (or -1 when it did not end normally within 10 s).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    // 1000 rounds of 10 ms make up the limit; WNOHANG returns 0 while the child still runs.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its pid may be reused, so the destructor must not signal it
        // again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  const std::string& base() const { return base_; }

 private:
  // Reads byte by byte, so nothing after the newline is consumed. Each poll waits at most 100 ms,
  // so the deadline is looked at again even when the child prints nothing. End of file or the
  // deadline returns whatever has arrived, possibly an empty string.
  std::string read_first_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  // Kept open until destruction although only the first line is read: with no reader left, a later
  // write by the child to its standard output would raise SIGPIPE.
  int out_ = -1;
  std::string base_;
};

const std::string kSecret(64, 'a');

struct Node {
  std::string id;
  std::string code;
};

httplib::Result post(httplib::Client& c, const std::string& path, const std::string& body,
                     const httplib::Headers& headers = {}) {
  return c.Post(path.c_str(), headers, body, "application/json");
}

// Signs the method, path and body joined by newlines, with the same path and body strings that are
// sent. The path must include the plane's prefix. Passing another secret yields a well-formed but
// wrong signature.
httplib::Result signed_post(httplib::Client& c, const Node& node, const std::string& path,
                            const std::string& body, const std::string& secret = kSecret) {
  return post(c, path, body,
              {{"X-HV-Node-Id", node.id},
               {"X-HV-Node-Sig", hmac_hex(secret, "POST\n" + path + "\n" + body)}});
}

// Any failure returns a Node with empty fields, which the callers' checks on the id or on later
// statuses then catch.
Node enroll(httplib::Client& c, const std::string& prefix) {
  auto r = post(c, prefix + "/node/enroll", json{{"fingerprint", "fp"}, {"pubkey", kSecret}}.dump());
  if (!r || r->status != 200) return {};
  auto j = json::parse(r->body);
  return {j.value("node_id", ""), j.value("claim_code", "")};
}

// A failed request gives a null value; indexing into it yields further nulls, so a comparison in a
// test fails instead of throwing.
json state(httplib::Client& c) {
  auto r = c.Get("/admin/state");
  return r && r->status == 200 ? json::parse(r->body) : json();
}

TEST(Devplane, EnrollClaimPollAndResultWithSignatures) {
  Devplane dp({"--prefix", "/api", "--owner-token", "tok", "--catalog", "m1"});
  ASSERT_EQ(dp.base().rfind("http://127.0.0.1:", 0), 0u) << dp.base();
  httplib::Client c(dp.base());
  auto queued = post(c, "/admin/units",
                     R"([{"unit_id":"u1","job_id":"j1","model_id":"m1","payload_ref":"",
                          "inline_payload":{"prompt":"hi","max_tokens":4},"lease_seconds":60}])");
  ASSERT_TRUE(queued && queued->status == 200);

  Node node = enroll(c, "/api");
  ASSERT_EQ(node.id.rfind("node-", 0), 0u);
  ASSERT_EQ(node.code.size(), 8u);

  // Model reports are refused until the owner claims the node.
  auto models = signed_post(c, node, "/api/node/models", R"({"model_ids":["m1","x"]})");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 401);
  EXPECT_EQ(json::parse(models->body), json({{"error", "node not claimed"}}));

  std::string claim = json{{"claim_code", node.code}}.dump();
  struct ClaimCase {
    std::string token;
    int status;
  };
  // The order matters: the wrong token must leave the code usable for the 200 that follows, and
  // only then does a repeat meet 409.
  for (const auto& [token, status] :
       std::vector<ClaimCase>{{"wrong", 401}, {"tok", 200}, {"tok", 409}}) {
    auto r = post(c, "/api/gamer/claim", claim, {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << token;
  }
  auto unknown = post(c, "/api/gamer/claim", R"({"claim_code":"NOSUCH00"})",
                      {{"Authorization", "Bearer tok"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  models = signed_post(c, node, "/api/node/models", R"({"model_ids":["m1","x"]})");
  ASSERT_TRUE(models);
  EXPECT_EQ(json::parse(models->body), json::parse(R"({"cached":1,"unknown":["x"]})"));

  // The signature covers the prefixed path and the exact body: any other key, path or node fails.
  auto wrong_key = signed_post(c, node, "/api/node/poll", "{}", std::string(64, 'b'));
  auto wrong_path = post(c, "/api/node/poll", "{}",
                         {{"X-HV-Node-Id", node.id},
                          {"X-HV-Node-Sig", hmac_hex(kSecret, "POST\n/node/poll\n{}")}});
  auto no_headers = post(c, "/api/node/poll", "{}");
  for (auto* r : {&wrong_key, &wrong_path, &no_headers}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 401);
  }
  // None of the three refused polls may have leased the unit.
  EXPECT_EQ(state(c)["units"][0]["status"], "pending");

  auto lease = signed_post(c, node, "/api/node/poll", "{}");
  ASSERT_TRUE(lease);
  ASSERT_EQ(lease->status, 200);
  // Compared as text, not as parsed JSON, so the order of the fields is checked too.
  EXPECT_EQ(lease->body,
            R"({"unit_id":"u1","job_id":"j1","model_id":"m1","attempt":1,"payload_ref":"",)"
            R"("inline_payload":{"prompt":"hi","max_tokens":4},"lease_seconds":60})");
  auto empty = signed_post(c, node, "/api/node/poll", "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);

  // Attempt 1 holds the lease, so a result for attempt 2 is refused, and the refusal must not end
  // the lease: the next request still succeeds with attempt 1.
  auto stale = signed_post(c, node, "/api/node/result", R"({"unit_id":"u1","attempt":2})");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  auto done = signed_post(c, node, "/api/node/result",
                          R"({"unit_id":"u1","attempt":1,"output_ref":"o","output_hash":"h"})");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);

  json s = state(c);
  EXPECT_EQ(s["units"][0]["status"], "done");
  EXPECT_EQ(s["units"][0]["results"][0]["result"]["output_hash"], "h");
  EXPECT_TRUE(s["nodes"][0]["claimed"].get<bool>());
  EXPECT_EQ(dp.stop(), 0);
}

TEST(Devplane, ExpiredLeaseIsLeasedAgainWithTheNextAttempt) {
  Devplane dp({"--auto-claim"});
  httplib::Client c(dp.base());
  ASSERT_TRUE(post(c, "/admin/units", R"([{"unit_id":"u1","lease_seconds":1}])"));
  Node node = enroll(c, "");
  auto first = signed_post(c, node, "/node/poll", "{}");
  ASSERT_TRUE(first && first->status == 200);
  EXPECT_EQ(json::parse(first->body)["attempt"], 1);
  // 1.3 s outlasts the 1 s lease. The late result goes out before the second poll, so it is
  // refused because of the expiry alone, not because a newer attempt exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // The old attempt's result no longer counts; the unit goes out again as attempt 2.
  auto late = signed_post(c, node, "/node/result", R"({"unit_id":"u1","attempt":1})");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
  auto second = signed_post(c, node, "/node/poll", "{}");
  ASSERT_TRUE(second && second->status == 200);
  EXPECT_EQ(json::parse(second->body)["attempt"], 2);
}

TEST(Devplane, ScriptedFaultsAnswerInsteadOfThePlane) {
  Devplane dp({});
  httplib::Client c(dp.base());
  // Each fault serves one request to its path, in the order listed: the first enroll gets 503, the
  // second is dropped, and the third reaches the plane.
  ASSERT_TRUE(post(c, "/admin/fault",
                   R"([{"path":"/node/enroll","status":503,"body":{"error":"maintenance"}},
                       {"path":"/node/enroll","drop":true}])"));
  std::string body = json{{"fingerprint", "fp"}, {"pubkey", kSecret}}.dump();
  auto maintenance = post(c, "/node/enroll", body);
  ASSERT_TRUE(maintenance);
  EXPECT_EQ(maintenance->status, 503);
  EXPECT_EQ(maintenance->body, R"({"error":"maintenance"})");
  auto dropped = post(c, "/node/enroll", body);
  EXPECT_FALSE(dropped);  // no answer at all
  auto normal = post(c, "/node/enroll", body);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->status, 200);
  // Every request is in the log with its exact body, the dropped one with status 0.
  json requests = state(c)["requests"];
  // Three enrolls and nothing else: the post to /admin/fault is not counted.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["status"], 0);
  EXPECT_EQ(requests[2]["body"], body);
}

TEST(Devplane, ServesHttpsWithGeneratedCertificate) {
  // The pid in the name keeps test processes running at the same time out of each other's
  // certificates.
  auto dir = std::filesystem::temp_directory_path() / ("devplane-test-" + std::to_string(::getpid()));
  Devplane dp({"--gen-cert", dir.string()});
  ASSERT_EQ(dp.base().rfind("https://127.0.0.1:", 0), 0u) << dp.base();
  httplib::Client trusting(dp.base());
  trusting.set_ca_cert_path((dir / "ca.pem").c_str());
  trusting.enable_server_certificate_verification(true);
  Node node = enroll(trusting, "");
  EXPECT_EQ(node.id.rfind("node-", 0), 0u);

  httplib::Client untrusting(dp.base());  // the system's trust store only
  untrusting.enable_server_certificate_verification(true);
  // The certificate check fails during the handshake, so there is no response at all, not an error
  // status.
  EXPECT_FALSE(untrusting.Get("/admin/state"));
  EXPECT_EQ(dp.stop(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
