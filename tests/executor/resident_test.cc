// The llama.cpp backend's resident mode against a stand-in llama-server (tools/fake-llama-server)
// that replays an answer captured from the real one: readiness, units kept on one server, a model
// switch, a unit abandoned mid-generation, a server that crashes or hangs, release and idle stop,
// and never a server process left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "executor/fake_programs.h"
#include "executor/llamacpp.h"
#include "support/eventually.h"
#include "support/process_group.h"

namespace hv::executor {
namespace {

using namespace std::chrono_literals;
using hv::testing::alive;
using hv::testing::eventually;
using testing::fake;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;

const std::string kCapture = std::string(HV_FIXTURES_DIR) + "/llama-server/v0.9.0/plain-n16-t0";


std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Resident : public ::testing::Test {
 protected:
  void SetUp() override {
    // The completion program and the server of one install, side by side.
    std::filesystem::create_directory(bin_);
    std::filesystem::create_symlink(fake("replay.sh"), bin_ + "/llama-completion");
    std::filesystem::create_symlink(HV_FAKE_LLAMA_SERVER, server_);
    log_fd_ = ::open(scratch_.file("agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    set_log_fd(log_fd_);
  }
  void TearDown() override {
    backend_.resident.reset();  // the server goes with its owner
    set_log_fd(-1);
    ::close(log_fd_);
    for (pid_t pid : started()) EXPECT_FALSE(alive(pid)) << "server " << pid << " left running";
  }

  // A backend in resident mode with these settings (short limits for the tests).
  void resident(ResidentSettings s = {}) {
    backend_.bin_path = bin_ + "/llama-completion";
    backend_.resident = std::make_shared<ResidentServer>(s);
  }
  Result<Response> unit(const std::string& model, const Context& ctx = Context::background()) {
    return backend_.run(ctx, model, Request{.prompt = "The capital of France is", .max_tokens = 16});
  }
  Result<Response> unit_for(const std::string& model, std::chrono::milliseconds limit) {
    auto [ctx, cancel] = with_timeout(Context::background(), limit);
    return unit(model, ctx);
  }
  pid_t server_pid() const { return backend_.resident->server_pid(); }

  // The fake's events, and the servers it started (their pids, in order).
  std::vector<std::string> events() const { return lines(slurp(events_file_)); }
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    for (const std::string& e : events()) {
      if (has_prefix(e, "start ")) pids.push_back(std::atoi(e.c_str() + 6));
    }
    return pids;
  }
  size_t count(const std::string& event) const {
    auto ev = events();
    return static_cast<size_t>(std::count(ev.begin(), ev.end(), event));
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const std::string& l : lines(slurp(scratch_.file("agent.log")))) out.push_back(l.size() >= 30 ? l.substr(30) : l);
    return out;
  }
  bool logged(const std::string& line) const {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  ScratchDir scratch_;
  std::string bin_ = scratch_.file("bin");
  std::string server_ = bin_ + "/llama-server";
  std::string model_ = scratch_.model("m1.gguf");
  std::string events_file_ = scratch_.file("events");
  ScopedEnv events_{"FAKE_SERVER_LOG", events_file_};
  ScopedEnv capture_{"FAKE_SERVER_CAPTURE", kCapture};
  ScopedEnv once_{"FAKE_SERVER_ONCE", scratch_.file("once")};
  int log_fd_ = -1;
  LlamaCppExecutor backend_;
};

// Units of one model go to one server, started once: each is one POST /completion with the prompt,
// token budget and temperature of the completion program's command line, and comes back as a run
// of that program would (the completion cleaned and trimmed), with the server's own token counts.
TEST_F(Resident, UnitsOfOneModelShareOneServer) {
  resident();
  ScopedEnv load("FAKE_SERVER_LOAD_MS", "300");  // /health says "Loading model" meanwhile
  for (int i = 0; i < 3; ++i) {
    Result<Response> r = unit(model_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, "światBob since lat since latocationkturopp зі Storage Iowa CASE comput instructions selenium");
    EXPECT_EQ(r->tokens_in, 6);
    EXPECT_EQ(r->tokens_out, 16);
    EXPECT_TRUE(r->rerun_notes.empty());
  }
  ASSERT_EQ(started().size(), 1u);
  EXPECT_EQ(server_pid(), started()[0]);
  EXPECT_TRUE(alive(server_pid()));
  EXPECT_GE(count("health 503"), 1u);  // it waited for the model to load

  std::vector<std::string> ev = events();
  std::string start = ev[0];
  EXPECT_TRUE(has_prefix(start, "start " + std::to_string(server_pid()) + " -m " + model_ + " --host /")) << start;
  EXPECT_TRUE(has_suffix(start, "/llama-server.sock -np 1")) << start;
  const std::string body =
      R"(completion {"prompt":"The capital of France is","n_predict":16,"temperature":0,"stream":false,)"
      R"("response_fields":["content","tokens_predicted","tokens_evaluated","timings/prompt_n","timings/predicted_n"]})";
  EXPECT_EQ(count(body), 3u) << slurp(events_file_);
  // The socket lives in a directory only the agent's user may enter.
  std::string sock = start.substr(start.find("--host ") + 7);
  sock = sock.substr(0, sock.find(' '));
  struct stat st {};
  ASSERT_EQ(::stat(path_dir(sock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::string> l = log();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(has_prefix(l[0], "llamacpp: llama-server for " + model_ + " ready in ")) << l[0];

  backend_.resident.reset();
  EXPECT_FALSE(alive(started()[0]));
  EXPECT_FALSE(std::filesystem::exists(path_dir(sock)));  // the socket and its directory go with it
}

// The server comes from the completion program's install, else from PATH; without one, the
// backend says what it looked for (the work loop then asks for no work).
TEST_F(Resident, ServerIsFoundBesideTheCompletionProgramElseOnPath) {
  resident();
  EXPECT_EQ(backend_.find_program().value_or("?"), server_);
  ScratchDir other;
  std::filesystem::create_symlink(fake("replay.sh"), other.file("llama-completion"));
  backend_.bin_path = other.file("llama-completion");
  {
    ScopedEnv path("PATH", bin_);
    EXPECT_EQ(backend_.find_program().value_or("?"), server_);
  }
  ScopedEnv path("PATH", other.path());
  Result<std::string> none = backend_.find_program();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "llamacpp: llama-server found neither beside " + other.file("llama-completion") +
                                     " nor in $PATH (" + other.path() + ")");
  Result<Response> r = unit(model_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), none.error().text());
}

// A server that cannot get ready fails the unit with its own words, and is not left running.
TEST_F(Resident, ServerThatNeverGetsReadyFailsTheUnit) {
  struct Case {
    std::string mode;
    std::string capture;  // what the server says at start-up
    std::string want_prefix;
    std::string want_end;
    // A server that exits ends the wait at once, so its limit only has to outlast a slow start on
    // a busy machine; one that never gets ready is waited for the whole limit, which must still
    // leave it time to print its last line.
    std::chrono::milliseconds start_limit;
  };
  const std::string dir = std::string(HV_FIXTURES_DIR) + "/llama-server/v0.9.0/";
  const Case cases[] = {
      {"exit", dir + "missing-model", "llamacpp: " + server_ + " exited before it was ready: exit status 1 (stderr: ",
       "E srv  server_run_i: exiting due to model loading error)", 30s},
      {"never-ready", dir + "plain-n16-t0", "llamacpp: " + server_ + " not ready after 2s (stderr: ",
       "I srv  server_on_li: listening on unix:///tmp/tmp.IFP82yMeIw/llama-server.sock)", 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::unlink(scratch_.file("once").c_str());
    ScopedEnv mode("FAKE_SERVER_MODE", c.mode);
    resident(ResidentSettings{.start_limit = c.start_limit});
    Result<Response> r = [&] {
      ScopedEnv capture("FAKE_SERVER_CAPTURE", c.capture);
      return unit(model_);
    }();
    ASSERT_FALSE(r);
    EXPECT_TRUE(has_prefix(r.error().text(), c.want_prefix)) << r.error().text();
    EXPECT_TRUE(has_suffix(r.error().text(), c.want_end)) << r.error().text();
    EXPECT_EQ(server_pid(), -1);
    EXPECT_FALSE(alive(started().back()));
    // The next unit starts a new server, which comes up this time.
    Result<Response> again = unit(model_);
    EXPECT_TRUE(again) << again.error().text();
  }
}

// An error answer (here: a prompt longer than the context) fails the unit with the server's words;
// the server is fine and stays.
TEST_F(Resident, ErrorAnswerFailsTheUnitAndKeepsTheServer) {
  resident();
  ScopedEnv mode("FAKE_SERVER_MODE", "error");
  ScopedEnv error("FAKE_SERVER_ERROR", std::string(HV_FIXTURES_DIR) + "/llama-server/v0.9.0/exceed-context");
  Result<Response> r = unit(model_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "llamacpp: " + server_ + " answered 400 Bad Request: " +
                                  std::string(trim_space(slurp(std::string(HV_FIXTURES_DIR) +
                                                               "/llama-server/v0.9.0/exceed-context.message"))));
  pid_t pid = server_pid();
  EXPECT_TRUE(alive(pid));
  ASSERT_TRUE(unit(model_));
  EXPECT_EQ(server_pid(), pid);
}

// A unit for another model stops the server and starts one for that model.
TEST_F(Resident, AnotherModelReplacesTheServer) {
  resident();
  std::string m2 = scratch_.model("m2.gguf");
  ASSERT_TRUE(unit(model_));
  pid_t first = server_pid();
  ASSERT_TRUE(unit(m2));
  pid_t second = server_pid();
  EXPECT_NE(first, second);
  EXPECT_FALSE(alive(first));
  EXPECT_NE(slurp(events_file_).find("start " + std::to_string(second) + " -m " + m2 + " "), std::string::npos)
      << slurp(events_file_);
  EXPECT_TRUE(logged("llamacpp: stopping llama-server for " + model_ + " to load " + m2));
  ASSERT_TRUE(unit(m2));
  EXPECT_EQ(server_pid(), second);
}

// A unit abandoned mid-generation closes its connection: the server stops generating and stays for
// the next unit.
TEST_F(Resident, AbandonedUnitCancelsItsRequestAndKeepsTheServer) {
  resident();
  ScopedEnv mode("FAKE_SERVER_MODE", "slow");
  Result<Response> r = unit_for(model_, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "llamacpp: " + server_ + " cancelled mid-inference: context deadline exceeded");
  EXPECT_TRUE(eventually([&] { return count("cancelled") == 1; })) << slurp(events_file_);
  pid_t pid = server_pid();
  EXPECT_TRUE(alive(pid));
  Result<Response> next = unit(model_);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(server_pid(), pid);
  EXPECT_EQ(started().size(), 1u);
}

// A server that dies mid-unit fails the unit as a crashed completion program does, with the end
// of what it printed; the next unit gets a new server.
TEST_F(Resident, CrashMidUnitFailsItAndTheNextUnitStartsANewServer) {
  resident();
  ScopedEnv mode("FAKE_SERVER_MODE", "crash");
  Result<Response> r = unit(model_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(has_prefix(r.error().text(), "llamacpp: " + server_ + " failed: signal: aborted")) << r.error().text();
  EXPECT_NE(r.error().text().find("GGML_ASSERT(n_tokens > 0) failed)"), std::string::npos) << r.error().text();
  EXPECT_EQ(server_pid(), -1);
  std::vector<std::string> l = log();
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const std::string& line) {
    return has_prefix(line, "llamacpp: llama-server for " + model_ + " exited mid-unit (signal: aborted") &&
           has_suffix(line, "); the next unit starts a new one");
  })) << join(log(), "\n");

  Result<Response> next = unit(model_);
  ASSERT_TRUE(next) << next.error().text();
  ASSERT_EQ(started().size(), 2u);
  EXPECT_EQ(server_pid(), started()[1]);
}

// A server that no longer answers is killed before the next unit and replaced; one that died while
// idle is replaced too. Both with a log line.
TEST_F(Resident, HungOrDeadServerIsReplacedForTheNextUnit) {
  resident(ResidentSettings{.health_limit = 300ms});
  {
    ScopedEnv mode("FAKE_SERVER_MODE", "hang");
    ASSERT_FALSE(unit_for(model_, 500ms));
  }
  pid_t hung = server_pid();
  EXPECT_TRUE(alive(hung));
  ASSERT_TRUE(unit(model_));
  EXPECT_FALSE(alive(hung));
  EXPECT_NE(server_pid(), hung);
  EXPECT_TRUE(logged("llamacpp: llama-server for " + model_ +
                     " did not answer its health check within 300ms: Get \"http://localhost/health\": context "
                     "deadline exceeded; starting a new one"))
      << join(log(), "\n");

  pid_t killed = server_pid();
  ::kill(killed, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !alive(killed); }));
  ASSERT_TRUE(unit(model_));
  EXPECT_NE(server_pid(), killed);
  EXPECT_TRUE(logged("llamacpp: llama-server for " + model_ + " exited while idle (signal: killed); starting a new one"))
      << join(log(), "\n");
  EXPECT_EQ(started().size(), 3u);
}

// A hung server whose health check outlasts the unit's lease (shorter than the check's limit) is
// killed with that unit, not kept for the next one to be abandoned against it in turn.
TEST_F(Resident, HungServerIsStoppedWhenTheLeaseEndsDuringItsHealthCheck) {
  resident(ResidentSettings{.health_limit = 1h});
  {
    ScopedEnv mode("FAKE_SERVER_MODE", "hang");
    ASSERT_FALSE(unit_for(model_, 500ms));
  }
  pid_t hung = server_pid();
  ASSERT_TRUE(alive(hung));
  Result<Response> r = unit_for(model_, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "llamacpp: " + server_ + " cancelled mid-inference: context deadline exceeded");
  ASSERT_EQ(server_pid(), -1) << "the hung server was kept";
  EXPECT_FALSE(alive(hung));
  EXPECT_TRUE(logged("llamacpp: stopped llama-server for " + model_ +
                     ": no answer to its health check before the unit ended; the next unit starts a new one"))
      << join(log(), "\n");
  ASSERT_TRUE(unit(model_));
  EXPECT_EQ(started().size(), 2u);
}

// A killed agent's socket directory is removed at the next start; a live agent's, another user's
// and anything not named as the agent names them stay.
TEST_F(Resident, StaleSocketDirectoriesOfGoneAgentsAreRemovedAtStart) {
  std::string runtime = scratch_.file("runtime");
  std::filesystem::create_directory(runtime);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::string dead = "hv-llama-" + std::to_string(gone) + "-aB3xYz";
  std::string live = "hv-llama-" + std::to_string(::getpid()) + "-aB3xYz";
  for (const std::string& d : {dead, live, std::string("hv-llama-aB3xYz"), "hv-llama-" + std::to_string(gone) + "-x"}) {
    std::filesystem::create_directory(runtime + "/" + d);
    std::ofstream(runtime + "/" + d + "/llama-server.sock") << "";
  }
  std::string linked = "hv-llama-" + std::to_string(gone) + "-link00";
  std::filesystem::create_directory_symlink(runtime + "/" + live, runtime + "/" + linked);
  std::string others = "hv-llama-" + std::to_string(gone) + "-nobody";
  std::vector<std::string> kept = {"hv-llama-" + std::to_string(gone) + "-x", linked, live, "hv-llama-aB3xYz"};
  if (::geteuid() == 0) {  // another user's directory, only where the test can make one
    std::filesystem::create_directory(runtime + "/" + others);
    ASSERT_EQ(::chown((runtime + "/" + others).c_str(), 65534, 65534), 0);
    kept.push_back(others);
  }

  resident();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(runtime)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(std::filesystem::exists(runtime + "/" + live + "/llama-server.sock"));
}

// Released (the owner is back), the server is stopped at once; the next unit starts a new one.
TEST_F(Resident, ReleaseStopsTheServer) {
  resident();
  ASSERT_TRUE(unit(model_));
  pid_t pid = server_pid();
  backend_.release();
  EXPECT_EQ(server_pid(), -1);
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(logged("llamacpp: stopped llama-server for " + model_ + " to free its memory"));
  ASSERT_TRUE(unit(model_));
  EXPECT_EQ(started().size(), 2u);
}

// Left without units for the idle time, the server is stopped; the next unit starts a new one.
// On a clock that moves on by itself whenever a thread sleeps on it: the start's readiness polls
// and the idle wait take no real time.
TEST_F(Resident, IdleTimeStopsTheServer) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(1);
  resident(ResidentSettings{.idle_stop = 10min});
  Clock::time_point begun = Clock::now();
  ASSERT_TRUE(unit(model_));
  pid_t pid = server_pid();
  EXPECT_TRUE(eventually([&] { return server_pid() == -1; }));
  EXPECT_GE(Clock::now() - begun, 10min);
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(logged("llamacpp: stopped llama-server for " + model_ + " after 10m0s without units"));
  ASSERT_TRUE(unit(model_));
  EXPECT_EQ(started().size(), 2u);
  backend_.resident.reset();  // its idle thread ends before the clock goes
}

}  // namespace
}  // namespace hv::executor
