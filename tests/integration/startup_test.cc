// The agent's start-up as an operator meets it: the real hv-agent binary against the real devplane
// control plane on loopback, from a fresh machine through enrollment, the claim notice, auto-claim
// and the wait for a claim, with the identity file, standard output and the log checked each time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <hv/build_config.h>

#include "modelcache/cache.h"
#include "support/agent_proc.h"
#include "support/devplane.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Lines = std::vector<std::string>;

constexpr const char* kOwner = "owner-token-1";

// The notice exactly as an owner sees it on the terminal.
std::string claimNotice(const std::string& nodeID, const std::string& code, const std::string& identity) {
  const std::string rule(66, '=');
  return "\n" + rule + "\n" +
         "  THIS NODE IS ENROLLED BUT NOT YET CLAIMED\n"
         "\n"
         "      CLAIM CODE:   " + code + "\n"
         "\n"
         "  Enter it at " + std::string(build::kClaimPageURL) + " to link this machine\n"
         "  to your account. No work runs, and nothing is earned, until\n"
         "  you do.\n"
         "\n"
         "  node id:  " + nodeID + "\n"
         "  identity: " + identity + "  (back this file up; losing it orphans the node)\n" +
         rule + "\n\n";
}

struct Identity {
  std::string nodeID, secret, fingerprint;
  bool claimed = false;
};

std::string identityText(const Identity& id) {
  return "{\n  \"node_id\": \"" + id.nodeID + "\",\n  \"secret\": \"" + id.secret + "\",\n  \"fingerprint\": \"" +
         id.fingerprint + "\",\n  \"claimed\": " + (id.claimed ? "true" : "false") + "\n}\n";
}

// `prefix` followed by exactly `digits` lower-case hexadecimal characters.
bool hexShaped(const std::string& text, const std::string& prefix, size_t digits) {
  if (text.size() != prefix.size() + digits || text.compare(0, prefix.size(), prefix) != 0) return false;
  return text.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool waitForCount(const AgentProc& p, const std::string& text, size_t n, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (countOf(p.err(), text) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Lines firstLines(const Lines& lines, size_t n) { return Lines(lines.begin(), lines.begin() + std::min(n, lines.size())); }

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dp = Devplane::start({"--prefix", "/api", "--owner-token", kOwner, "--catalog", "m-a"});
    ASSERT_TRUE(dp) << dp.error().text();
    dp_ = std::move(*dp);
    api_ = dp_->url() + "/api";
    state_ = dir_ / "node.json";
  }

  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"--api", api_, "--state", state_, "--executor", "stub", "--no-selfupdate",
                               "--max-runtime", "60s"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  AgentRun run(const std::vector<std::string>& extra = {}) const {
    return run_agent(args(extra), {}, home_.path(), 40s);
  }
  std::unique_ptr<AgentProc> start(const std::vector<std::string>& extra = {}) const {
    return std::make_unique<AgentProc>(args(extra), std::map<std::string, std::string>{}, home_.path());
  }
  // SIGTERM, then the run, which must end at once with "stopped" and status 0.
  static AgentRun stop(AgentProc& p) {
    p.signal(SIGTERM);
    auto r = p.wait(5s);
    if (!r) return AgentRun{};
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(log_messages(r->err).back(), "stopped") << r->err;
    return *r;
  }

  json nodes() const { return dp_->state()["nodes"]; }
  json node(const std::string& id) const {
    for (const auto& n : nodes()) {
      if (n["id"] == id) return n;
    }
    return json();
  }
  size_t requestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : dp_->requests()) n += r["path"] == path;
    return n;
  }

  Identity identity() const {
    json j = json::parse(read_file_or_empty(state_), nullptr, false);
    if (!j.is_object()) return {};
    return Identity{j.value("node_id", ""), j.value("secret", ""), j.value("fingerprint", ""), j.value("claimed", false)};
  }
  // The identity file must hold exactly `id` in its indented form, readable by its owner only.
  void expectIdentityFile(const Identity& id) const {
    EXPECT_EQ(read_file_or_empty(state_), identityText(id));
    EXPECT_EQ(fileMode(state_), 0600);
  }
  // The node as devplane registered it must match the identity file: the fingerprint and the
  // signing key the agent sent are the ones it keeps.
  void expectRegistered(const Identity& id, bool claimed) const {
    json n = node(id.nodeID);
    ASSERT_TRUE(n.is_object()) << "devplane does not know " << id.nodeID;
    EXPECT_EQ(n["fingerprint"], id.fingerprint);
    EXPECT_EQ(n["pubkey"], id.secret);
    EXPECT_EQ(n["claimed"], claimed);
  }
  std::string line(const Identity& id) const { return "node " + id.nodeID + ", backend stub, api " + api_; }

  void addModel(const std::string& modelID) const {
    std::string dir = dir_ / "models";
    std::filesystem::create_directories(dir);
    std::string path = modelcache::Cache(dir).Path(modelID);
    write_text_file(path, "GGUF fake weights");
    write_text_file(path.substr(0, path.size() - 5) + ".json", json{{"model_id", modelID}}.dump(), 0600);
  }

  TempDir home_, dir_;
  std::unique_ptr<Devplane> dp_;
  std::string api_, state_;
};

TEST_F(Startup, FreshNodeEnrollsPrintsTheNoticeAndWaitsAndARestartDoesNotEnrollAgain) {
  auto p = start();
  ASSERT_TRUE(p->wait_for_err("waiting to be claimed by an owner")) << p->err();
  AgentRun r = stop(*p);

  Identity id = identity();
  EXPECT_TRUE(hexShaped(id.nodeID, "node-", 16)) << id.nodeID;
  EXPECT_TRUE(hexShaped(id.secret, "", 64)) << id.secret;
  EXPECT_TRUE(hexShaped(id.fingerprint, "hv1-", 64)) << id.fingerprint;
  EXPECT_FALSE(id.claimed);
  expectIdentityFile(id);
  ASSERT_EQ(nodes().size(), 1u);
  expectRegistered(id, false);
  // The salt goes to the configuration directory, not beside the --state file.
  EXPECT_EQ(fileMode(home_ / ".config/halvorn/salt"), 0600);

  EXPECT_EQ(r.out, claimNotice(id.nodeID, node(id.nodeID)["claim_code"], state_));
  EXPECT_EQ(log_messages(r.err), (Lines{line(id), "waiting to be claimed by an owner", "stopped"}));

  // Restarted without claim options: the stored identity is used as it is and the claim awaited.
  std::string before = read_file_or_empty(state_);
  p = start();
  ASSERT_TRUE(p->wait_for_err("waiting to be claimed by an owner")) << p->err();
  r = stop(*p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log_messages(r.err), (Lines{line(id), "waiting to be claimed by an owner", "stopped"}));
  EXPECT_EQ(nodes().size(), 1u);
  EXPECT_EQ(requestsTo("/api/node/enroll"), 1u);
  EXPECT_EQ(read_file_or_empty(state_), before);
}

TEST_F(Startup, EnrollOnlyOnFreshThenUnclaimedThenClaimedNode) {
  AgentRun r = run({"--enroll-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  Identity first = identity();
  ASSERT_FALSE(first.nodeID.empty()) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, claimNotice(first.nodeID, node(first.nodeID)["claim_code"], state_));
  expectIdentityFile(first);
  expectRegistered(first, false);

  // Unclaimed: a new enrollment with a new code and secret, the stored fingerprint kept.
  r = run({"--enroll-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  Identity second = identity();
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(nodes().size(), 2u);
  EXPECT_NE(second.nodeID, first.nodeID);
  EXPECT_NE(second.secret, first.secret);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_FALSE(second.claimed);
  std::string code = node(second.nodeID)["claim_code"];
  EXPECT_NE(code, node(first.nodeID)["claim_code"]);
  EXPECT_EQ(r.out, claimNotice(second.nodeID, code, state_));
  expectIdentityFile(second);
  expectRegistered(second, false);

  // The owner claims it; the next start learns so from its first report, without a 401 before it.
  ASSERT_EQ(dp_->post("/admin/claim", json{{"node_id", second.nodeID}}).status, 200);
  auto p = start();
  ASSERT_TRUE(p->wait_for_err("reported model cache")) << p->err();
  EXPECT_EQ(firstLines(log_messages(p->err()), 2),
            (Lines{line(second), "reported model cache: 0 of 0 references accepted by the catalog"}));
  stop(*p);
  second.claimed = true;
  expectIdentityFile(second);

  // Claimed: nothing to enroll, nothing printed.
  r = run({"--enroll-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log_messages(r.err), Lines{"node " + second.nodeID + " is already claimed; nothing to do"});
  EXPECT_EQ(nodes().size(), 2u);
  EXPECT_EQ(requestsTo("/api/node/enroll"), 2u);
  expectIdentityFile(second);
}

TEST_F(Startup, ClaimOwnerOnFreshNodeClaimsWithoutNoticeAndNotAgainOnRestart) {
  auto p = start({"--claim-owner", kOwner});
  ASSERT_TRUE(p->wait_for_err("reported model cache")) << p->err();
  Identity id = identity();
  EXPECT_EQ(firstLines(log_messages(p->err()), 3),
            (Lines{"node " + id.nodeID + " auto-claimed by its owner", line(id),
                   "reported model cache: 0 of 0 references accepted by the catalog"}));
  AgentRun r = stop(*p);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(id.claimed);
  expectIdentityFile(id);
  expectRegistered(id, true);
  EXPECT_EQ(node(id.nodeID)["claimed_by"], "owner");

  p = start({"--claim-owner", kOwner});
  ASSERT_TRUE(p->wait_for_err("reported model cache")) << p->err();
  EXPECT_EQ(firstLines(log_messages(p->err()), 2),
            (Lines{line(id), "reported model cache: 0 of 0 references accepted by the catalog"}));
  r = stop(*p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(requestsTo("/api/node/enroll"), 1u);
  EXPECT_EQ(requestsTo("/api/gamer/claim"), 1u);
  expectIdentityFile(id);
}

TEST_F(Startup, ClaimOwnerWithAWrongTokenIsFatalAndTheRightOneReEnrollsAndClaims) {
  AgentRun r = run({"--claim-owner", "not-the-owner"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log_messages(r.err),
            Lines{"auto-claim: client: claim (POST /api/gamer/claim): http 401: bad owner token"});
  // The enrollment itself stands: the node is enrolled and unclaimed.
  Identity first = identity();
  expectIdentityFile(first);
  expectRegistered(first, false);

  // An enrolled, unclaimed node given an owner enrolls afresh for a code it can use.
  r = run({"--enroll-only", "--claim-owner", kOwner});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Identity second = identity();
  EXPECT_NE(second.nodeID, first.nodeID);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_TRUE(second.claimed);
  EXPECT_EQ(log_messages(r.err), (Lines{"node " + second.nodeID + " auto-claimed by its owner",
                                        "node " + second.nodeID + " is already claimed; nothing to do"}));
  expectIdentityFile(second);
  expectRegistered(second, true);
  expectRegistered(first, false);
}

TEST_F(Startup, EnrollOnlyWithClaimOwnerOnFreshNode) {
  AgentRun r = run({"--enroll-only", "--claim-owner", kOwner});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Identity id = identity();
  EXPECT_EQ(log_messages(r.err), (Lines{"node " + id.nodeID + " auto-claimed by its owner",
                                        "node " + id.nodeID + " is already claimed; nothing to do"}));
  EXPECT_TRUE(id.claimed);
  expectIdentityFile(id);
  ASSERT_EQ(nodes().size(), 1u);
  expectRegistered(id, true);
  // Enroll-only ends before activation: no model report was made.
  EXPECT_EQ(requestsTo("/api/node/models"), 0u);
}

TEST_F(Startup, ClaimMadeWhileWaitingStartsWork) {
  addModel("m-a");
  auto p = start();
  ASSERT_TRUE(p->wait_for_err("waiting to be claimed by an owner")) << p->err();
  Identity id = identity();
  EXPECT_FALSE(id.claimed);
  // The cache is read afresh for every report, so a model that arrives during the wait counts.
  addModel("m-b");
  ASSERT_EQ(dp_->post("/admin/claim", json{{"node_id", id.nodeID}}).status, 200);
  ASSERT_TRUE(p->wait_for_err("reported model cache")) << p->err();
  EXPECT_EQ(firstLines(log_messages(p->err()), 5),
            (Lines{line(id), "waiting to be claimed by an owner", "node claimed; starting work",
                   "reported model cache: 1 of 2 references accepted by the catalog", "not in the catalog: m-b"}));
  json reports = dp_->state()["model_reports"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["model_ids"], json({"m-a", "m-b"}));

  // Past activation the agent goes on to ask for work; by then the claim is on file.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (requestsTo("/api/node/poll") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_GT(requestsTo("/api/node/poll"), 0u) << p->err();
  id.claimed = true;
  expectIdentityFile(id);
  stop(*p);
}

TEST_F(Startup, UnavailableControlPlaneIsRetriedUntilStopped) {
  ASSERT_EQ(dp_->fault(json{{"path", "/node/models"}, {"count", -1}, {"status", 503},
                            {"body", {{"error", "maintenance"}}}})
                .status,
            200);
  auto p = start();
  const std::string unavailable = "control plane unavailable: client: models (POST /api/node/models): http 503: maintenance";
  // The first retry comes after the 3 s wait; the agent is then in its 4.5 s wait.
  ASSERT_TRUE(waitForCount(*p, unavailable, 2)) << p->err();
  auto stopAt = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  auto r = p->wait(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
  EXPECT_EQ(r->status, 0);
  Identity id = identity();
  EXPECT_EQ(log_messages(r->err), (Lines{line(id), unavailable, unavailable, "stopped"}));
  EXPECT_FALSE(id.claimed);
  expectIdentityFile(id);
}

TEST_F(Startup, ModelReportRefusedOutrightEndsStartUp) {
  ASSERT_EQ(dp_->fault(json{{"path", "/node/models"}, {"count", -1}, {"status", 400},
                            {"body", {{"error", "model_ids malformed"}}}})
                .status,
            200);
  AgentRun r = run();
  EXPECT_EQ(r.status, 1);
  Identity id = identity();
  EXPECT_EQ(log_messages(r.err),
            (Lines{line(id), "report model cache: client: models (POST /api/node/models): http 400: model_ids malformed"}));
  EXPECT_EQ(requestsTo("/api/node/models"), 1u);
  EXPECT_FALSE(id.claimed);
  expectIdentityFile(id);
}

}  // namespace
}  // namespace hv::testing
