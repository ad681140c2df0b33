// The agent's start-up as an operator meets it: the real hv-agent binary against the real devplane
// control plane on loopback, from a fresh machine through enrollment, the claim notice, auto-claim
// and the wait for a claim, with the identity file, standard output and the log checked each time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <hv/build_config.h>

#include "modelcache/cache.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/eventually.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Lines = std::vector<std::string>;

constexpr const char* kOwner = "owner-token-1";

// The notice exactly as an owner sees it on the terminal.
std::string claim_notice(const std::string& node_id, const std::string& code, const std::string& identity) {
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
         "  node id:  " + node_id + "\n"
         "  identity: " + identity + "  (back this file up; losing it orphans the node)\n" +
         rule + "\n\n";
}

struct Identity {
  std::string node_id, secret, fingerprint;
  bool claimed = false;
  std::string claim_code;  // kept only while an auto-claim is pending
};

std::string identity_text(const Identity& id) {
  return "{\n  \"node_id\": \"" + id.node_id + "\",\n  \"secret\": \"" + id.secret + "\",\n  \"fingerprint\": \"" +
         id.fingerprint + "\",\n  \"claimed\": " + (id.claimed ? "true" : "false") +
         (id.claim_code.empty() ? "" : ",\n  \"claim_code\": \"" + id.claim_code + "\"") + "\n}\n";
}

// `prefix` followed by exactly `digits` lower-case hexadecimal characters.
bool hex_shaped(const std::string& text, const std::string& prefix, size_t digits) {
  if (text.size() != prefix.size() + digits || text.compare(0, prefix.size(), prefix) != 0) return false;
  return text.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

int file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool wait_for_count(const AgentProc& p, const std::string& text, size_t n, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_of(p.err(), text) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Lines first_lines(const Lines& lines, size_t n) { return Lines(lines.begin(), lines.begin() + std::min(n, lines.size())); }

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
  size_t requests_to(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : dp_->requests()) n += r["path"] == path;
    return n;
  }

  Identity identity() const {
    json j = json::parse(read_file_or_empty(state_), nullptr, false);
    if (!j.is_object()) return {};
    return Identity{j.value("node_id", ""), j.value("secret", ""), j.value("fingerprint", ""), j.value("claimed", false),
                    j.value("claim_code", "")};
  }
  // The identity file must hold exactly `id` in its indented form, readable by its owner only.
  void expect_identity_file(const Identity& id) const {
    EXPECT_EQ(read_file_or_empty(state_), identity_text(id));
    EXPECT_EQ(file_mode(state_), 0600);
  }
  // The node as devplane registered it must match the identity file: the fingerprint and the
  // signing key the agent sent are the ones it keeps.
  void expect_registered(const Identity& id, bool claimed) const {
    json n = node(id.node_id);
    ASSERT_TRUE(n.is_object()) << "devplane does not know " << id.node_id;
    EXPECT_EQ(n["fingerprint"], id.fingerprint);
    EXPECT_EQ(n["pubkey"], id.secret);
    EXPECT_EQ(n["claimed"], claimed);
  }
  std::string line(const Identity& id) const { return "node " + id.node_id + ", backend stub, api " + api_; }

  void add_model(const std::string& model_id) const {
    std::string dir = dir_ / "models";
    std::filesystem::create_directories(dir);
    std::string path = modelcache::Cache(dir).path(model_id);
    write_text_file(path, "GGUF fake weights");
    write_text_file(path.substr(0, path.size() - 5) + ".json", json{{"model_id", model_id}}.dump(), 0600);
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
  EXPECT_TRUE(hex_shaped(id.node_id, "node-", 16)) << id.node_id;
  EXPECT_TRUE(hex_shaped(id.secret, "", 64)) << id.secret;
  EXPECT_TRUE(hex_shaped(id.fingerprint, "hv1-", 64)) << id.fingerprint;
  EXPECT_FALSE(id.claimed);
  expect_identity_file(id);
  ASSERT_EQ(nodes().size(), 1u);
  expect_registered(id, false);
  // The salt goes to the configuration directory, not beside the --state file.
  EXPECT_EQ(file_mode(home_ / ".config/halvorn/salt"), 0600);

  EXPECT_EQ(r.out, claim_notice(id.node_id, node(id.node_id)["claim_code"], state_));
  EXPECT_EQ(log_messages(r.err), (Lines{line(id), "waiting to be claimed by an owner", "stopped"}));

  // Restarted without claim options: the stored identity is used as it is and the claim awaited.
  std::string before = read_file_or_empty(state_);
  p = start();
  ASSERT_TRUE(p->wait_for_err("waiting to be claimed by an owner")) << p->err();
  r = stop(*p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log_messages(r.err), (Lines{line(id), "waiting to be claimed by an owner", "stopped"}));
  EXPECT_EQ(nodes().size(), 1u);
  EXPECT_EQ(requests_to("/api/node/enroll"), 1u);
  EXPECT_EQ(read_file_or_empty(state_), before);
}

// A directory nobody may create files in, root included: immutable for root (where the file
// system and the capabilities allow it), mode 0500 for anyone else. Undone when it goes.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    if (::geteuid() != 0) {
      set_ = ::chmod(path_.c_str(), 0500) == 0;
      reason_ = "permission denied";
    } else {
      set_ = immutable(true);
      reason_ = "operation not permitted";
    }
  }
  ~ReadOnlyDir() {
    if (!set_) return;
    if (::geteuid() == 0) {
      immutable(false);
    } else {
      ::chmod(path_.c_str(), 0700);
    }
  }
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  bool set() const { return set_; }
  // Why a file cannot be created in it.
  const std::string& reason() const { return reason_; }

 private:
  bool immutable(bool on) const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  std::string path_;
  std::string reason_;
  bool set_ = false;
};

// An identity that could not be saved would orphan the node it names, one node per start under a
// supervisor that restarts the agent. So a start that cannot save one does not enroll: it names
// the path and the reason, and ends as a failed save does. Three starts, three ways, no node.
TEST_F(Startup, StateThatCannotBeSavedEnrollsNoNode) {
  const std::vector<std::vector<std::string>> starts{{}, {"--enroll-only"}, {"--claim-owner", kOwner}};
  auto expect_no_node = [&](const std::string& want_start, const std::string& want_end) {
    for (const auto& extra : starts) {
      AgentRun r = run(extra);
      EXPECT_EQ(r.status, 1) << r.err;
      Lines msgs = log_messages(r.err);
      ASSERT_EQ(msgs.size(), 1u) << r.err;
      EXPECT_TRUE(msgs[0].starts_with(want_start) && msgs[0].ends_with(want_end)) << msgs[0];
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(nodes().size(), 0u);
    EXPECT_EQ(requests_to("/api/node/enroll"), 0u);
  };
  {
    SCOPED_TRACE("read-only directory");
    const std::string dir = dir_ / "ro";
    ReadOnlyDir ro(dir);
    if (ro.set()) {
      state_ = dir + "/node.json";
      expect_no_node("cannot save identity to " + state_ + ", not enrolling: state: create temp in " + dir + ": open " +
                         dir + "/.node-",
                     ".json: " + ro.reason());
      EXPECT_TRUE(std::filesystem::is_empty(dir));
    } else {
      std::cout << "no read-only directory here; only the next layout is tried\n";
    }
  }
  {
    // A state directory that is a link to a place that is gone: it cannot be created either, and
    // this works for anyone anywhere.
    SCOPED_TRACE("dangling link");
    const std::string link = dir_ / "link";
    std::filesystem::create_directory_symlink(dir_ / "gone/halvorn", link);
    state_ = link + "/node.json";
    const std::string want =
        "cannot save identity to " + state_ + ", not enrolling: state: create " + link + ": mkdir " + link + ": file exists";
    expect_no_node(want, "");
  }
}

TEST_F(Startup, EnrollOnlyOnFreshThenUnclaimedThenClaimedNode) {
  AgentRun r = run({"--enroll-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  Identity first = identity();
  ASSERT_FALSE(first.node_id.empty()) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, claim_notice(first.node_id, node(first.node_id)["claim_code"], state_));
  expect_identity_file(first);
  expect_registered(first, false);

  // Unclaimed: a new enrollment with a new code and secret, the stored fingerprint kept.
  r = run({"--enroll-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  Identity second = identity();
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(nodes().size(), 2u);
  EXPECT_NE(second.node_id, first.node_id);
  EXPECT_NE(second.secret, first.secret);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_FALSE(second.claimed);
  std::string code = node(second.node_id)["claim_code"];
  EXPECT_NE(code, node(first.node_id)["claim_code"].get<std::string>());
  EXPECT_EQ(r.out, claim_notice(second.node_id, code, state_));
  expect_identity_file(second);
  expect_registered(second, false);

  // The owner claims it; the next start learns so from its first report, without a 401 before it.
  ASSERT_EQ(dp_->post("/admin/claim", json{{"node_id", second.node_id}}).status, 200);
  auto p = start();
  ASSERT_TRUE(p->wait_for_err("reported model cache")) << p->err();
  EXPECT_EQ(first_lines(log_messages(p->err()), 2),
            (Lines{line(second), "reported model cache: 0 of 0 references accepted by the catalog"}));
  stop(*p);
  second.claimed = true;
  expect_identity_file(second);

  // Claimed: nothing to enroll, nothing printed.
  r = run({"--enroll-only"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log_messages(r.err), Lines{"node " + second.node_id + " is already claimed; nothing to do"});
  EXPECT_EQ(nodes().size(), 2u);
  EXPECT_EQ(requests_to("/api/node/enroll"), 2u);
  expect_identity_file(second);
}

TEST_F(Startup, ClaimOwnerOnFreshNodeClaimsWithoutNoticeAndNotAgainOnRestart) {
  auto p = start({"--claim-owner", kOwner});
  ASSERT_TRUE(p->wait_for_err("reported model cache")) << p->err();
  Identity id = identity();
  EXPECT_EQ(first_lines(log_messages(p->err()), 3),
            (Lines{"node " + id.node_id + " auto-claimed by its owner", line(id),
                   "reported model cache: 0 of 0 references accepted by the catalog"}));
  AgentRun r = stop(*p);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(id.claimed);
  expect_identity_file(id);
  expect_registered(id, true);
  EXPECT_EQ(node(id.node_id)["claimed_by"], "owner");

  p = start({"--claim-owner", kOwner});
  ASSERT_TRUE(p->wait_for_err("reported model cache")) << p->err();
  EXPECT_EQ(first_lines(log_messages(p->err()), 2),
            (Lines{line(id), "reported model cache: 0 of 0 references accepted by the catalog"}));
  r = stop(*p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(requests_to("/api/node/enroll"), 1u);
  EXPECT_EQ(requests_to("/api/gamer/claim"), 1u);
  expect_identity_file(id);
}

TEST_F(Startup, ClaimOwnerWithAWrongTokenIsFatalAndTheRightOneClaimsTheSameNode) {
  AgentRun r = run({"--claim-owner", "not-the-owner"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(log_messages(r.err),
            Lines{"auto-claim: client: claim (POST /api/gamer/claim): http 401: bad owner token"});
  // The enrollment itself stands: the node is enrolled and unclaimed, its claim code kept.
  Identity first = identity();
  EXPECT_EQ(first.claim_code, node(first.node_id)["claim_code"].get<std::string>());
  expect_identity_file(first);
  expect_registered(first, false);

  // Given the right owner, the same node is claimed with the kept code; no second node.
  r = run({"--enroll-only", "--claim-owner", kOwner});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Identity second = identity();
  EXPECT_EQ(second.node_id, first.node_id);
  EXPECT_EQ(second.secret, first.secret);
  EXPECT_TRUE(second.claimed);
  EXPECT_EQ(second.claim_code, "");
  EXPECT_EQ(log_messages(r.err), (Lines{"node " + second.node_id + " auto-claimed by its owner",
                                        "node " + second.node_id + " is already claimed; nothing to do"}));
  expect_identity_file(second);
  expect_registered(second, true);
  EXPECT_EQ(nodes().size(), 1u);
  EXPECT_EQ(requests_to("/api/node/enroll"), 1u);
}

// The agent killed (SIGKILL) at each moment between its enrollment and the record of its claim:
// before the claim request, with the claim on its way (the control plane claims the node after the
// agent is gone), or after the claim is made. Whatever the moment, the next start ends with the
// one node, claimed for the owner and recorded so.
TEST_F(Startup, KilledDuringAutoClaimNeverMakesASecondNode) {
  struct Case {
    const char* name;
    json fault;  // on the claim request
    bool claimed_before_restart;
  } cases[] = {
      // Killed as soon as its identity is saved; a claim sent by then is dropped unanswered.
      {"before the claim", json{{"path", "/gamer/claim"}, {"drop", true}}, false},
      // Killed while the control plane holds its claim request, which then claims the node: as a
      // kill after the claim and before its record leaves it.
      {"during the claim", json{{"path", "/gamer/claim"}, {"delay_ms", 5000}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_);
    const size_t nodes_before = nodes().size();
    ASSERT_EQ(dp_->post("/admin/fault", c.fault).status, 200);
    auto p = start({"--claim-owner", kOwner});
    // Once the identity is saved, the agent is at or past its claim request.
    ASSERT_TRUE(eventually([&] { return !identity().node_id.empty(); }, 20s)) << p->err();
    Identity first = identity();
    // devplane takes the fault as the request arrives.
    if (c.claimed_before_restart) {
      ASSERT_TRUE(eventually([&] { return dp_->state()["faults"].empty(); }, 20s));
    }
    p->signal(SIGKILL);
    (void)p->wait(10s);  // killed: its status says nothing
    if (c.claimed_before_restart) {
      ASSERT_TRUE(eventually([&] { return node(first.node_id)["claimed"] == true; }, 20s));
    }
    EXPECT_FALSE(identity().claimed);
    // The kill may come before the claim went out: a fault it never met must not meet the restart.
    ASSERT_EQ(dp_->post("/admin/reset-faults", json::object()).status, 200);

    AgentRun r = run({"--enroll-only", "--claim-owner", kOwner});
    EXPECT_EQ(r.status, 0) << r.err;
    Identity second = identity();
    EXPECT_EQ(second.node_id, first.node_id);
    EXPECT_TRUE(second.claimed);
    expect_identity_file(second);
    expect_registered(second, true);
    EXPECT_EQ(nodes().size(), nodes_before + 1) << nodes().dump();
    ASSERT_EQ(dp_->post("/admin/reset-faults", json::object()).status, 200);
  }
}

TEST_F(Startup, EnrollOnlyWithClaimOwnerOnFreshNode) {
  AgentRun r = run({"--enroll-only", "--claim-owner", kOwner});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Identity id = identity();
  EXPECT_EQ(log_messages(r.err), (Lines{"node " + id.node_id + " auto-claimed by its owner",
                                        "node " + id.node_id + " is already claimed; nothing to do"}));
  EXPECT_TRUE(id.claimed);
  expect_identity_file(id);
  ASSERT_EQ(nodes().size(), 1u);
  expect_registered(id, true);
  // Enroll-only ends before activation: no model report was made.
  EXPECT_EQ(requests_to("/api/node/models"), 0u);
}

TEST_F(Startup, ClaimMadeWhileWaitingStartsWork) {
  add_model("m-a");
  auto p = start();
  ASSERT_TRUE(p->wait_for_err("waiting to be claimed by an owner")) << p->err();
  Identity id = identity();
  EXPECT_FALSE(id.claimed);
  // The cache is read afresh for every report, so a model that arrives during the wait counts.
  add_model("m-b");
  ASSERT_EQ(dp_->post("/admin/claim", json{{"node_id", id.node_id}}).status, 200);
  ASSERT_TRUE(p->wait_for_err("reported model cache")) << p->err();
  EXPECT_EQ(first_lines(log_messages(p->err()), 5),
            (Lines{line(id), "waiting to be claimed by an owner", "node claimed; starting work",
                   "reported model cache: 1 of 2 references accepted by the catalog", "not in the catalog: m-b"}));
  json reports = dp_->state()["model_reports"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["model_ids"], json({"m-a", "m-b"}));

  // Past activation the agent goes on to ask for work; by then the claim is on file.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (requests_to("/api/node/poll") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_GT(requests_to("/api/node/poll"), 0u) << p->err();
  id.claimed = true;
  expect_identity_file(id);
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
  ASSERT_TRUE(wait_for_count(*p, unavailable, 2)) << p->err();
  auto stop_at = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  auto r = p->wait(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2s);
  EXPECT_EQ(r->status, 0);
  Identity id = identity();
  EXPECT_EQ(log_messages(r->err), (Lines{line(id), unavailable, unavailable, "stopped"}));
  EXPECT_FALSE(id.claimed);
  expect_identity_file(id);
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
  EXPECT_EQ(requests_to("/api/node/models"), 1u);
  EXPECT_FALSE(id.claimed);
  expect_identity_file(id);
}

}  // namespace
}  // namespace hv::testing
