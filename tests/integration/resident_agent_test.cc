// The real agent in the llama.cpp backend's resident mode, against devplane on loopback and the
// stand-in llama-server: the server it starts for a unit stays after the unit, and ends with the
// agent however the agent ends (SIGTERM: the agent stops it; SIGKILL: the kernel's parent-death
// signal does).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "executor/fake_programs.h"
#include "modelcache/cache.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/eventually.h"
#include "support/process_group.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kOwner = "owner-token-1";
constexpr const char* kModel = "m-a";


class ResidentAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent's API sits under /api, which args() adds to the URL; the /admin calls are made
    // without it.
    auto dp = Devplane::start({"--prefix", "/api", "--owner-token", kOwner, "--catalog", kModel});
    ASSERT_TRUE(dp) << dp.error().text();
    dp_ = std::move(*dp);
    fs::create_directories(bin_);
    fs::create_symlink(executor::testing::fake("replay.sh"), bin_ + "/llama-completion");
    fs::create_symlink(HV_FAKE_LLAMA_SERVER, bin_ + "/llama-server");
    // Uses the cache's own naming, so the agent finds the weights already in place and has nothing
    // to download. The directory is the one beside node.json, as args() names no other.
    model_ = modelcache::Cache(dir_ / "models").path(kModel);
    fs::create_directories(fs::path(model_).parent_path());
    write_text_file(model_, "GGUF fake weights");
    // Dropping the 5 characters of ".gguf" puts the record beside the weights under the same stem.
    write_text_file(model_.substr(0, model_.size() - 5) + ".json", json{{"model_id", kModel}}.dump(), 0600);
  }

  // A failed ASSERT leaves only this helper, not the calling test, which then goes on to wait for
  // a unit that was never queued.
  void queue_unit(const std::string& id) {
    json unit{{"unit_id", id},
              {"job_id", "job"},
              {"model_id", kModel},
              {"lease_seconds", 60},
              {"inline_payload", {{"type", "inference"}, {"model_id", kModel}, {"prompt", "The capital of France is"}}}};
    ASSERT_EQ(dp_->post("/admin/units", json::array({unit})).status, 200);
  }
  // The state file is the same for each start within a test, so later agents there find the
  // identity of the first.
  std::vector<std::string> args() const {
    return {"--api", dp_->url() + "/api", "--state", dir_ / "node.json", "--executor", "llamacpp", "--headless",
            "--claim-owner", kOwner, "--poll-interval", "300ms", "--no-selfupdate", "--max-runtime", "60s"};
  }
  // The environment of an agent in the resident mode, with `more` put over it.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> e = {
        {"PATH", bin_ + ":/usr/bin:/bin"},
        {"HV_LLAMA_RESIDENT", "1"},
        {"FAKE_SERVER_LOG", dir_ / "events"},
        {"FAKE_SERVER_CAPTURE", std::string(HV_FIXTURES_DIR) + "/llama-server/v0.9.0/plain-n16-t0"},
    };
    // Assignment replaces an existing value, so `more` wins: {"HV_LLAMA_RESIDENT", "0"} turns the
    // "1" above into "0".
    for (auto& [name, value] : more) e[name] = value;
    return e;
  }
  // The index follows the order of queueing and counts units of earlier rounds too, as devplane
  // lives through the whole test.
  std::string unit_status(size_t i) const { return dp_->state()["units"][i]["status"]; }
  // One process id per server start, so the size is the number of starts. "start 1234" gives 1234,
  // the 6 characters cut being "start " with its blank. With no events file the list is empty: no
  // server was started.
  std::vector<pid_t> servers() const {
    std::vector<pid_t> pids;
    for (const std::string& line : lines_of(read_file_or_empty(dir_ / "events"))) {
      if (has_prefix(line, "start ")) pids.push_back(std::stoi(line.substr(6)));
    }
    return pids;
  }

  TempDir home_, dir_;
  // Built from dir_, which must therefore stay declared before it: members are initialised in
  // order of declaration.
  std::string bin_ = dir_ / "bin";
  std::string model_;
  std::unique_ptr<Devplane> dp_;
};

// Two units of one model run on one server, which outlives them and ends with the agent.
TEST_F(ResidentAgent, ServerStaysBetweenUnitsAndEndsWithTheAgent) {
  struct Case {
    int sig;
    const char* name;
  };
  // Runs on across both rounds: the first waits for units 0 and 1, the second for 2 and 3.
  size_t queued = 0;
  for (Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGKILL, "SIGKILL"}}) {
    SCOPED_TRACE(c.name);
    // Clears the last round's starts, so that servers() counts only this agent's. Removing a file
    // that is not there is no error.
    fs::remove(dir_ / "events");
    queue_unit(std::string("u-") + c.name);
    queue_unit(std::string("v-") + c.name);
    queued += 2;
    AgentProc p(args(), env(), home_.path());
    ASSERT_TRUE(eventually([&] { return unit_status(queued - 2) == "done" && unit_status(queued - 1) == "done"; }))
        << p.err();
    std::vector<pid_t> started = servers();
    // Exactly one start for two finished units shows that the second reused the server. It is
    // fatal because started[0] is read next.
    ASSERT_EQ(started.size(), 1u) << read_file_or_empty(dir_ / "events");
    pid_t server = started[0];
    // Both units are done by now, so a live process here is one kept beyond its work.
    EXPECT_TRUE(alive(server));
    EXPECT_NE(p.err().find("llamacpp: llama-server for " + model_ + " ready in "), std::string::npos) << p.err();

    p.signal(c.sig);
    std::optional<AgentRun> r = p.wait(10s);
    ASSERT_TRUE(r);
    // SIGKILL cannot be caught, so neither a clean status nor a last log line can be asked of that
    // round.
    if (c.sig == SIGTERM) {
      EXPECT_EQ(r->status, 0) << r->err;
      EXPECT_EQ(log_messages(r->err).back(), "stopped");
    }
    // Checked after wait() has returned, when the agent itself is gone.
    EXPECT_TRUE(all_ended(server, {server})) << "the server outlived the agent";
  }
}

TEST_F(ResidentAgent, BadSettingsAreFatalErrors) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"HV_LLAMA_RESIDENT_IDLE", "5 minutes"}}, "HV_LLAMA_RESIDENT_IDLE: invalid duration \"5 minutes\""},
      {{{"HV_LLAMA_RESIDENT", "yes"}},
       "HV_LLAMA_RESIDENT: invalid value \"yes\": want 1 (keep llama-server) or 0 (one run per unit)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    // merge() leaves keys that are already present alone, so the bad value survives and env() only
    // fills in the rest: "yes" is not overwritten by "1". This is the reverse of env(more), where
    // the argument wins.
    c.env.merge(env());
    AgentRun r = run_agent(args(), c.env, home_.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// Left unset, the mode is the server's wherever one is installed (the per-run programs lose
// their output now and then), said in the line after the start line; 0 keeps one run per unit.
TEST_F(ResidentAgent, ModeLeftUnsetIsChosenByWhatIsInstalled) {
  const std::string completion = bin_ + "/llama-completion";
  struct Case {
    const char* name;
    std::string setting;  // HV_LLAMA_RESIDENT; empty: unset
    bool server_installed;
    std::vector<std::string> extra_args;
    std::string mode_line;  // empty: none
    bool resident;
  } cases[] = {
      {"unset, server installed", "", true, {},
       "llamacpp: units go to " + bin_ + "/llama-server, kept running between units "
       "(HV_LLAMA_RESIDENT=0: one run of llama-completion per unit)", true},
      {"unset, no server", "", false, {},
       "llamacpp: one run of llama-completion per unit (no llama-server installed beside it or in $PATH)", false},
      // A named program counts only the server beside it, not one elsewhere on PATH.
      {"unset, --llama-bin elsewhere", "", true, {"--llama-bin", executor::testing::fake("replay.sh")},
       "llamacpp: one run of " + executor::testing::fake("replay.sh") + " per unit (no llama-server installed beside it)",
       false},
      {"unset, --llama-bin beside the server", "", true, {"--llama-bin", completion},
       "llamacpp: units go to " + bin_ + "/llama-server, kept running between units (HV_LLAMA_RESIDENT=0: one run of " +
           completion + " per unit)", true},
      {"0", "0", true, {}, "", false},
      {"1", "1", true, {}, "", true},
  };
  size_t queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "events");
    // Taken away and put back for each case, so that server_installed alone decides;
    // create_symlink would also throw on a link left over.
    fs::remove(bin_ + "/llama-server");
    if (c.server_installed) fs::create_symlink(HV_FAKE_LLAMA_SERVER, bin_ + "/llama-server");
    // The increment gives ids u-0, u-1 and so on, and leaves the new unit at index queued - 1.
    queue_unit(std::string("u-") + std::to_string(queued++));
    std::vector<std::string> a = args();
    a.insert(a.end(), c.extra_args.begin(), c.extra_args.end());
    // The setting is passed even when empty, since env() would otherwise leave its own "1" in
    // force and the mode would not be the agent's choice.
    AgentProc p(a, env({{"HV_LLAMA_RESIDENT", c.setting}}), home_.path());
    ASSERT_TRUE(eventually([&] { return unit_status(queued - 1) == "done"; })) << p.err();
    p.signal(SIGTERM);
    std::optional<AgentRun> r = p.wait(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->err;
    std::vector<std::string> lines = log_messages(r->err);
    // The start line is recognised by ", backend "; the mode line, if there is one, must come
    // directly after it.
    auto start = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(", backend ") != std::string::npos; });
    ASSERT_NE(start, lines.end()) << r->err;
    // Makes start[1] valid below. The check before it has to come first, as stepping past end() is
    // undefined.
    ASSERT_NE(start + 1, lines.end()) << r->err;
    if (c.mode_line.empty()) {
      // With the mode set outright to 0 or 1 the agent has made no choice to explain, so the next
      // line must not be a llamacpp one.
      EXPECT_FALSE(has_prefix(start[1], "llamacpp: ")) << start[1];
    } else {
      EXPECT_EQ(start[1], c.mode_line);
    }
    // Confirms by deed what the mode line claims: the unit finished either way, and with no server
    // started it must have gone through the per-run program.
    EXPECT_EQ(servers().size(), c.resident ? 1u : 0u) << r->err;
  }
}

}  // namespace
}  // namespace hv::testing
