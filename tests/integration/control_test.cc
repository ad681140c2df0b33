// hv-agentctl against the real agent and devplane, each a child process: every command, a pause
// across a restart, a pause that lets the unit finish and one that abandons it at once, a user the
// socket refuses, and a flood of bad clients while units go on.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "modelcache/cache.h"
#include "support/fake_llama.h"
#include "support/agent_proc.h"
#include "support/child_proc.h"
#include "support/devplane.h"
#include "support/eventually.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOwner = "owner-token-1";

json unit(const std::string& id, const std::string& prompt) {
  return json{{"unit_id", id},
              {"job_id", "j1"},
              {"model_id", "m1"},
              {"lease_seconds", 120},
              {"inline_payload", {{"type", "inference"}, {"model_id", "m1"}, {"prompt", prompt}}}};
}

// Reads fd to its end.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs hv-agentctl with args, as `user` when given. `program` is the build's hv-agentctl unless given.
Ran ctl(const std::vector<std::string>& args, const std::optional<passwd>& user = std::nullopt,
        const std::string& program = HV_AGENTCTL_BIN) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_to_end(argv, user ? &*user : nullptr);
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Devplane::start({"--owner-token", kOwner});
    ASSERT_TRUE(started) << started.error().text();
    dp_ = std::move(*started);
    modelcache::Cache cache(dir_ / "models");
    std::filesystem::create_directories(cache.dir);
    write_text_file(cache.path("m1"), "GGUF");
    modelcache::Record rec;
    rec.model_id = "m1";
    rec.sha256 = std::string(64, 'a');
    rec.size_bytes = 4;
    ASSERT_FALSE(cache.write_record("m1", rec));
    std::filesystem::create_directories(dir_ / "bin");
    write_text_file(dir_ / "bin/llama", kFakeLlamaProgram, 0755);
  }

  std::unique_ptr<AgentProc> start(std::map<std::string, std::string> env = {}) {
    env.emplace("PATH", (dir_ / "bin") + ":/usr/bin:/bin");
    env.emplace("TZ", "UTC");
    auto p = std::make_unique<AgentProc>(
        std::vector<std::string>{"--executor", "llamacpp", "--llama-bin", dir_ / "bin/llama", "--api", dp_->url(),
                                 "--state", dir_ / "node.json", "--models-dir", dir_ / "models", "--claim-owner",
                                 kOwner, "--headless", "--poll-interval", "1s"},
        env, dir_.path());
    EXPECT_TRUE(p->wait_for_err("reported model cache")) << p->err();
    return p;
  }
  void add(const json& units) const { ASSERT_EQ(dp_->post("/admin/units", units).status, 200); }
  std::string status_of(const std::string& id) const {
    json state = dp_->state();
    for (const json& u : state["units"]) {
      if (u["unit_id"] == id) return u["status"];
    }
    return "";
  }

  TempDir dir_;
  std::unique_ptr<Devplane> dp_;
};

TEST_F(Control, EveryCommandAndAPauseAcrossARestart) {
  auto agent = start();
  std::string sock = agent->control_socket();
  EXPECT_NE(agent->err().find(std::string(kControlLine) + sock + "\n"), std::string::npos) << agent->err();
  EXPECT_EQ((std::filesystem::status(sock).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Ran st = ctl({"-i", sock, "status"});
  ASSERT_EQ(st.status, 0) << st.err;
  std::string node = json::parse(read_file_or_empty(dir_ / "node.json"))["node_id"];
  EXPECT_EQ(lines_of(st.out)[0], "asking for work") << st.out;
  EXPECT_NE(st.out.find("  node      " + node + "\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("  backend   llama.cpp\n"), std::string::npos) << st.out;

  add(json::array({unit("u1", "hello")}));
  ASSERT_TRUE(agent->wait_for_err("unit u1: done")) << agent->err();
  Ran units = ctl({"-i", sock, "units", "--json", "5"});
  ASSERT_EQ(units.status, 0) << units.err;
  json u = json::parse(units.out)["units"];
  ASSERT_EQ(u.size(), 1u) << units.out;
  EXPECT_EQ(u[0]["id"], "u1");
  EXPECT_EQ(u[0]["outcome"], "done");
  EXPECT_EQ(u[0]["tokens_out"], 5);
  EXPECT_EQ(u[0]["output_ref"], "file://" + (dir_ / "outputs/j1/u1-1.txt")) << units.out;
  Ran table = ctl({"-i", sock, "units"});
  EXPECT_NE(table.out.find("u1"), std::string::npos) << table.out;

  // A pause of an hour, kept across a restart, then resumed.
  Ran paused = ctl({"-i", sock, "pause", "1h"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out.rfind("paused until ", 0), 0u) << paused.out;
  ASSERT_TRUE(agent->wait_for_err("standing down: paused until ")) << agent->err();
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait(30s));
  add(json::array({unit("u2", "hello")}));
  agent = start();
  sock = agent->control_socket();
  EXPECT_NE(agent->err().find(", as asked before the restart"), std::string::npos) << agent->err();
  Ran js = ctl({"-i", sock, "status", "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  json s = json::parse(js.out);
  EXPECT_EQ(s["words"].get<std::string>().rfind("paused until ", 0), 0u) << js.out;
  EXPECT_EQ(s["paused"]["now"], false);
  EXPECT_EQ(s["paused"]["until"].get<int64_t>() - s["paused"]["since"].get<int64_t>(), 3600);
  EXPECT_EQ(s["node_id"], node);
  EXPECT_EQ(status_of("u2"), "pending");

  Ran resumed = ctl({"-i", sock, "resume"});
  EXPECT_EQ(resumed.out, "resumed\n") << resumed.err;
  ASSERT_TRUE(agent->wait_for_err("unit u2: done")) << agent->err();
  EXPECT_NE(agent->err().find("no longer standing down: resumed by hand"), std::string::npos) << agent->err();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pause.json"));
  EXPECT_EQ(ctl({"-i", sock, "resume"}).out, "not paused\n");
}

// Without --now the running unit finishes and no other is taken; with it the unit is abandoned at
// once, not at the watcher's next look.
TEST_F(Control, APauseLetsTheUnitFinishUnlessNow) {
  auto agent = start();
  std::string sock = agent->control_socket();
  add(json::array({unit("u-slow", "please-dawdle"), unit("u-next", "hello")}));
  ASSERT_TRUE(eventually([&] { return status_of("u-slow") == "leased"; })) << agent->err();
  Ran st = ctl({"-i", sock, "status"});
  EXPECT_EQ(st.out.rfind("working on unit u-slow for ", 0), 0u) << st.out;
  Ran paused = ctl({"-i", sock, "pause"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out, "paused until resumed; the running unit finishes first\n");
  ASSERT_TRUE(agent->wait_for_err("standing down: paused until resumed")) << agent->err();
  EXPECT_NE(agent->err().find("unit u-slow: done"), std::string::npos) << agent->err();
  EXPECT_EQ(status_of("u-next"), "pending");
  EXPECT_EQ(lines_of(ctl({"-i", sock, "status"}).out)[0], "paused until resumed");

  ASSERT_EQ(ctl({"-i", sock, "resume"}).status, 0);
  add(json::array({unit("u-hang", "please-hang")}));
  ASSERT_TRUE(agent->wait_for_err("unit u-next: done")) << agent->err();
  ASSERT_TRUE(eventually([&] { return status_of("u-hang") == "leased"; })) << agent->err();
  // Past the watcher's first look, so that only the abandon of the pause itself can end the unit
  // within the bound below (the watcher looks once a second).
  std::this_thread::sleep_for(1200ms);
  Ran now = ctl({"-i", sock, "pause", "--now", "30m"});
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_NE(now.out.find("; the running unit was abandoned"), std::string::npos) << now.out;
  ASSERT_TRUE(agent->wait_for_err("unit u-hang: abandoned after ", 5s)) << agent->err();
  EXPECT_NE(agent->err().find("(paused by hand); the control plane will re-lease it"), std::string::npos)
      << agent->err();
}

TEST_F(Control, ExitStatusesAScriptCanRelyOn) {
  TempDir nowhere;
  Ran none = ctl({"-i", nowhere / "control.sock", "status"});
  EXPECT_EQ(none.status, 3) << none.err;
  EXPECT_EQ(none.err.rfind("hv-agentctl: agent not running: ", 0), 0u) << none.err;
  Ran bad = ctl({"-i", nowhere / "control.sock", "pause", "soon"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(lines_of(bad.err)[0], "hv-agentctl: invalid duration \"soon\"");
  EXPECT_EQ(ctl({"pause", "400d"}).status, 2);
  EXPECT_EQ(ctl({"frobnicate"}).status, 2);
  Ran help = ctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: hv-agentctl ", 0), 0u);
}

// A user who is neither root nor the agent's is kept out by the socket's directory and mode, and,
// where those were opened wide, by the agent's check of the peer's credentials.
TEST_F(Control, AnotherUserIsNotAllowed) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  passwd user = *nobody;
  // Where that user can run nothing at all (a root directory closed to others, as in some chroots),
  // there is nothing to learn from its refusals.
  if (ctl({}, user, "/bin/true").status != 0) GTEST_SKIP() << "user nobody cannot run programs on this system";
  auto agent = start();
  std::string sock = agent->control_socket();
  // The test's own directories lead there.
  chmod(dir_.path().c_str(), 0755);
  chmod(std::filesystem::path(sock).parent_path().parent_path().c_str(), 0755);
  // The build tree may lie where the other user cannot go (a clone in root's home): a copy of the
  // program where they can.
  const std::string program = dir_ / "hv-agentctl";
  std::filesystem::copy_file(HV_AGENTCTL_BIN, program);
  chmod(program.c_str(), 0755);
  Ran kept_out = ctl({"-i", sock, "pause"}, user, program);
  EXPECT_EQ(kept_out.status, 4) << kept_out.err;
  EXPECT_NE(kept_out.err.find("not allowed"), std::string::npos) << kept_out.err;

  chmod(std::filesystem::path(sock).parent_path().c_str(), 0755);
  chmod(sock.c_str(), 0666);
  Ran refused = ctl({"-i", sock, "pause"}, user, program);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_EQ(refused.err.rfind("hv-agentctl: not allowed: only root", 0), 0u) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pause.json"));
  EXPECT_EQ(ctl({"-i", sock, "status"}).status, 0);
}

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Clients that send garbage, too much, nothing, or never read hold up neither the units nor a
// well-behaved client.
TEST_F(Control, AFloodOfBadClientsCostsNothing) {
  auto agent = start();
  std::string sock = agent->control_socket();
  json units = json::array();
  for (int i = 0; i < 6; ++i) units.push_back(unit("u" + std::to_string(i), "hello"));
  add(units);
  std::vector<int> fds;
  std::string garbage(10000, '\xff');
  for (int i = 0; i < 60; ++i) {
    int fd = connect_to(sock);
    if (fd < 0) continue;  // past the backlog: refused, which is fine
    fds.push_back(fd);
    switch (i % 4) {
      case 0: (void)!write(fd, garbage.data(), garbage.size()); break;  // too long, not text
      case 1: break;                                                     // nothing at all
      case 2: (void)!write(fd, "status\n", 7); break;                   // asks and never reads
      case 3: (void)!write(fd, "pause 5x\nunits 0\n", 17); break;       // malformed
    }
  }
  ASSERT_TRUE(agent->wait_for_err("unit u5: done")) << agent->err();
  Ran st = ctl({"-i", sock, "status", "--json"});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_EQ(json::parse(st.out)["units_done"], 6);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pause.json"));
  for (int fd : fds) close(fd);
  // Garbage earns an answer that says so.
  int fd = connect_to(sock);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "reboot\n", 7), 7);
  std::string answer = drain(fd);
  close(fd);
  EXPECT_EQ(answer, "{\"error\":\"unknown request \\\"reboot\\\"\",\"code\":\"bad_request\"}\n");
}

}  // namespace
}  // namespace hv::testing
