// The llama.cpp backend on a machine without its program, against devplane on loopback: the agent
// says once what it looked for and where, and asks for no work (a lease it cannot run would only
// burn an attempt of the unit); once the program is there it says so and takes the work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/options.h"
#include "agent/run.h"
#include "base/log.h"
#include "base/text.h"
#include "executor/fake_programs.h"
#include "modelcache/cache.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/eventually.h"
#include "support/scoped_env.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char* kOwner = "owner-token-1";
constexpr const char* kModel = "m-a";


size_t count_of(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class LlamaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dp = Devplane::start({"--prefix", "/api", "--owner-token", kOwner, "--catalog", kModel});
    ASSERT_TRUE(dp) << dp.error().text();
    dp_ = std::move(*dp);
    api_ = dp_->url() + "/api";
    // The agent's whole PATH: a directory with no llama.cpp program in it (yet).
    fs::create_directories(bin_);
    std::string model = modelcache::Cache(dir_ / "models").path(kModel);
    fs::create_directories(fs::path(model).parent_path());
    write_text_file(model, "GGUF fake weights");
    write_text_file(model.substr(0, model.size() - 5) + ".json", json{{"model_id", kModel}}.dump(), 0600);
    json unit{{"unit_id", "u1"},
              {"job_id", "job"},
              {"model_id", kModel},
              {"lease_seconds", 60},
              {"inline_payload", {{"type", "inference"}, {"model_id", kModel}, {"prompt", "The sky is"}}}};
    ASSERT_EQ(dp_->post("/admin/units", json::array({unit})).status, 200);
  }

  std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a{"--api", api_, "--state", dir_ / "node.json", "--executor", "llamacpp", "--headless",
                               "--claim-owner", kOwner, "--poll-interval", "300ms", "--no-selfupdate",
                               "--max-runtime", "60s"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  size_t polls() const {
    size_t n = 0;
    for (const auto& r : dp_->requests()) n += r["path"] == "/api/node/poll";
    return n;
  }
  json unit() const { return dp_->state()["units"][0]; }

  TempDir home_, dir_;
  std::string bin_ = dir_ / "bin";
  std::unique_ptr<Devplane> dp_;
  std::string api_;
};

// Without the program the agent never polls: the queued unit stays where it is, unleased, and the
// line that says why comes once, however long the agent waits.
TEST_F(LlamaProgram, MissingProgramIsSaidOnceAndNoWorkIsAskedFor) {
  const std::string missing_bin = dir_ / "llama/llama-cli";
  struct Case {
    std::vector<std::string> extra;
    std::string why;
  };
  const Case cases[] = {
      {{}, "llamacpp: neither llama-completion nor llama-cli found in $PATH (" + bin_ + ")"},
      {{"--llama-bin", missing_bin},
       "llamacpp: exec: \"" + missing_bin + "\": stat " + missing_bin + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string want = "not asking for work: " + c.why + "; looking again every 1m0s";
    AgentProc p(args(c.extra), {{"PATH", bin_}}, home_.path());
    ASSERT_TRUE(p.wait_for_err("not asking for work")) << p.err();
    std::this_thread::sleep_for(3s);
    p.signal(SIGTERM);
    auto r = p.wait(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->err;
    Lines msgs = log_messages(r->err);
    EXPECT_EQ(count_of(msgs, want), 1u) << r->err;
    EXPECT_EQ(msgs.back(), "stopped");
    EXPECT_EQ(polls(), 0u);
    EXPECT_EQ(unit()["status"], "pending");
    EXPECT_EQ(unit()["attempt"], 0);
  }
}

// The program installed while the agent waits is found at the next look (shortened here from a
// minute), said once, and the queued unit runs on it; when it goes away again the agent stops
// asking for work again.
TEST_F(LlamaProgram, ProgramInstalledLaterIsFoundAndRunsTheUnit) {
  ScopedEnv path("PATH", bin_);
  ScopedEnv config("XDG_CONFIG_HOME", home_.path());
  // No system bus, wherever the test runs: the line that says so is the same everywhere.
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-system-bus"));
  const std::string log_path = dir_ / "agent.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  set_log_fd(log_fd);
  auto log = [&] { return log_messages(read_file_or_empty(log_path)); };
  const std::string missing =
      "not asking for work: llamacpp: neither llama-completion nor llama-cli found in $PATH (" + bin_ +
      "); looking again every 100ms";

  auto opts = agent::parse_options(args());
  ASSERT_TRUE(opts) << opts.error().text();
  agent::LoopPacing pacing;
  pacing.program_recheck = 100ms;
  auto [stop, cancel] = with_cancel(Context());
  Error err;
  std::thread agent([&, stop = stop] { err = agent::run(stop, *opts, pacing); });

  EXPECT_TRUE(eventually([&] { return count_of(log(), missing) == 1; })) << join(log(), "\n");
  EXPECT_EQ(polls(), 0u);
  const std::string program = bin_ + "/llama-cli";
  fs::create_symlink(executor::testing::fake("replay.sh"), program);
  EXPECT_TRUE(eventually([&] { return unit()["status"] == "done"; })) << join(log(), "\n");
  fs::remove(program);
  EXPECT_TRUE(eventually([&] { return count_of(log(), missing) == 2; })) << join(log(), "\n");

  cancel();
  agent.join();
  set_log_fd(-1);
  ::close(log_fd);
  EXPECT_TRUE(is_context_error(err)) << err.text();

  Lines msgs = log();
  ASSERT_GE(msgs.size(), 10u) << join(msgs, "\n");
  EXPECT_TRUE(RE2::FullMatch(msgs[8], R"(unit u1: done in \S+, 5 tokens out)")) << msgs[8];
  msgs[8] = "unit u1: done";
  const std::string node = dp_->state()["nodes"][0]["id"];
  EXPECT_EQ(msgs, (Lines{"node " + node + " auto-claimed by its owner",
                         "node " + node + ", backend llama.cpp, api " + api_,
                         // No server installed: one run per unit, the program found later or not.
                         "llamacpp: one run of llama-cli per unit (no llama-server installed beside it or in $PATH)",
                         "reported model cache: 1 of 1 references accepted by the catalog",
                         "no NVIDIA GPU visible; skipping the hardware report", missing,
                         "llama.cpp program found at " + program + "; asking for work",
                         "no logind: call org.freedesktop.DBus.GetNameOwner: connect to the system bus at unix:path=" +
                             (dir_ / "no-system-bus") + ": no such file or directory; the machine's sleep is not watched",
                         "unit u1: done", missing}));
}

}  // namespace
}  // namespace hv::testing
