#include "agent/work_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "executor/stub.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeProbes;
using testing::FnExecutor;
using testing::LogCapture;
using testing::TempDir;
using testing::TestPlane;

constexpr Duration kPollInterval = 7s;

json unitJSON(const std::string& id, bool valid = true) {
  json payload{{"type", "inference"}, {"model_id", "m1"}};
  if (valid) payload["prompt"] = "hello";
  return json{{"unit_id", id}, {"job_id", "job"}, {"model_id", "m1"}, {"attempt", 1},
              {"inline_payload", payload}, {"lease_seconds", 60}};
}

class WorkLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.headless = true;
    opts.idleThreshold = 60;
    opts.pollInterval = kPollInterval;
    cache.Dir = tmp.path() + "/models";
    // Sleeps are recorded, not slept; the loop is stopped at the sleep numbered stopAtSleep.
    pacing.sleep = [this](const Context&, Duration d) -> Error {
      sleeps.push_back(d);
      if (static_cast<int>(sleeps.size()) >= stopAtSleep) {
        cancel();
        return stop.err();
      }
      return {};
    };
  }
  UnitEnv env(const executor::Executor& backend) {
    return UnitEnv{client, backend, cache, tmp.path() + "/outputs", opts, probes};
  }

  TempDir tmp;
  TestPlane plane;
  client::Client client = plane.client();
  modelcache::Cache cache;
  Options opts;
  FakeProbes fake;
  Probes probes = fake.probes();
  LogCapture log;
  executor::StubExecutor stub;

  std::pair<Context, CancelFunc> stopPair = with_cancel(Context());
  Context& stop = stopPair.first;
  CancelFunc& cancel = stopPair.second;
  LoopPacing pacing;
  std::vector<Duration> sleeps;
  int stopAtSleep = 1000;
};

TEST_F(WorkLoop, BackoffGrowsToTheCeilingAndResetsAfterASuccessfulPoll) {
  for (int i = 0; i < 10; ++i) plane.queuePoll(503, R"({"error":"maintenance"})");
  plane.queuePoll(204, "");
  plane.queuePoll(503, R"({"error":"maintenance"})");
  stopAtSleep = 12;
  Error err = workLoop(stop, env(stub), pacing);
  EXPECT_TRUE(err.same(ErrCanceled())) << err.text();

  const std::vector<Duration> want = {3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 34171875us,
                                      51257812500ns, 60s, 60s, kPollInterval, 3s};
  EXPECT_EQ(sleeps, want);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 11u);
  for (const std::string& l : lines) EXPECT_EQ(l, "poll failed: client: poll (POST /node/poll): http 503: maintenance");
}

TEST_F(WorkLoop, IdentityAndQuarantineLines) {
  plane.queuePoll(401, R"({"error":"bad signature"})");
  plane.queuePoll(403, R"({"error":"quarantined"})");
  plane.queuePoll(403, "");
  stopAtSleep = 3;
  workLoop(stop, env(stub), pacing);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "control plane rejected this node's identity: client: poll (POST /node/poll): http 401: bad signature",
                "node is quarantined by the control plane; no work will be leased until an operator clears it",
                "node is quarantined by the control plane; no work will be leased until an operator clears it"}));
  EXPECT_EQ(sleeps, (std::vector<Duration>{3s, 4500ms, 6750ms}));
}

TEST_F(WorkLoop, UnreachablePlaneIsAPollFailure) {
  // A port that was free a moment ago and has no listener now.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  close(fd);
  client = client::New("http://127.0.0.1:" + std::to_string(port), "node-1", std::string(64, 'a'));
  stopAtSleep = 2;
  workLoop(stop, env(stub), pacing);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(has_prefix(lines[0], "poll failed: client: poll (POST /node/poll): transport: ")) << lines[0];
}

TEST_F(WorkLoop, PresenceLinesOnChangesOnly) {
  opts.headless = false;
  // Busy twice (with different reasons), free twice, busy again.
  std::vector<double> idles = {1, 2, 1e9, 1e9, 3};
  size_t next = 0;
  probes.idleSeconds = [&]() -> Result<double> { return next < idles.size() ? idles[next++] : 1e9; };
  stopAtSleep = 5;
  workLoop(stop, env(stub), pacing);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"machine in use (input 1s ago); standing down",
                                                   "machine idle; asking for work",
                                                   "machine in use (input 3s ago); standing down"}));
  EXPECT_EQ(sleeps, (std::vector<Duration>{5s, 5s, kPollInterval, kPollInterval, 5s}));
  EXPECT_EQ(plane.polls(), 2);  // none while the machine was in use
}

TEST_F(WorkLoop, BusyGpuStandsDownBeforeAPoll) {
  opts.headless = false;
  fake.gpuBusy = true;
  stopAtSleep = 2;
  workLoop(stop, env(stub), pacing);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"machine in use (gpu busy); standing down"});
  EXPECT_EQ(plane.polls(), 0);
}

TEST_F(WorkLoop, HeadlessNeverAsksTheProbes) {
  fake.idle = 0;
  fake.gpuBusy = true;
  stopAtSleep = 2;
  workLoop(stop, env(stub), pacing);
  EXPECT_EQ(fake.calls, 0);
  EXPECT_TRUE(log.lines().empty()) << testing::join(log.lines());
  EXPECT_EQ(plane.polls(), 2);
}

TEST_F(WorkLoop, CompletedUnitPollsAgainAtOnceOthersWait) {
  plane.queueUnit(unitJSON("u1"));
  plane.queueUnit(unitJSON("u2", /*valid=*/false));
  plane.queueUnit(unitJSON("u3"));
  stopAtSleep = 2;  // the second sleep follows the empty poll after u3
  Error err = workLoop(stop, env(stub), pacing);
  EXPECT_TRUE(err.same(ErrCanceled()));
  EXPECT_EQ(sleeps, (std::vector<Duration>{kPollInterval, kPollInterval}));
  EXPECT_EQ(plane.polls(), 4);
  EXPECT_EQ(plane.results().size(), 2u);
}

TEST_F(WorkLoop, OnceEndsAfterTheFirstCompletedUnitAndBusyFlagCoversOnlyTheUnit) {
  opts.once = true;
  std::vector<bool> busyAtPoll;
  std::vector<bool> busyInRun;
  plane.onPoll = [&] { busyAtPoll.push_back(busyFlag().load()); };
  FnExecutor backend("stub", [&](const Context& ctx, const std::string& path, const executor::Request& req) {
    busyInRun.push_back(busyFlag().load());
    return stub.Run(ctx, path, req);
  });
  plane.queueUnit(unitJSON("refused", /*valid=*/false));
  plane.queueUnit(unitJSON("u1"));
  plane.queueUnit(unitJSON("u2"));
  Error err = workLoop(stop, env(backend), pacing);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(sleeps, std::vector<Duration>{kPollInterval});
  EXPECT_EQ(plane.polls(), 2);
  ASSERT_EQ(plane.results().size(), 1u);
  EXPECT_EQ(plane.results()[0]["unit_id"], "u1");
  EXPECT_EQ(busyAtPoll, (std::vector<bool>{false, false}));
  EXPECT_EQ(busyInRun, std::vector<bool>{true});
  EXPECT_FALSE(busyFlag().load());
}

TEST_F(WorkLoop, StopDuringAUnitEndsTheLoop) {
  FnExecutor backend("stub", [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::waitForEnd(ctx, 30s);
  });
  plane.queueUnit(unitJSON("u1"));
  std::thread stopper([this] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  Error err = workLoop(stop, env(backend), pacing);
  stopper.join();
  EXPECT_TRUE(err.same(ErrCanceled())) << err.text();
  EXPECT_FALSE(busyFlag().load());
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(log.lines().empty()) << testing::join(log.lines());
}

TEST_F(WorkLoop, StopInterruptsRealSleeps) {
  struct Case {
    const char* name;
    bool headless;
    bool gpuBusy;
    int status;
  };
  const Case cases[] = {
      {"poll interval", true, false, 204},
      {"back-off", true, false, 500},
      {"stand-down", false, true, 204},
  };
  for (const Case& c : cases) {
    auto [s, stopIt] = with_cancel(Context());
    opts.headless = c.headless;
    opts.pollInterval = 1h;
    fake.gpuBusy = c.gpuBusy;
    LoopPacing real;
    real.standDown = 1h;
    real.backoffStart = 1h;
    real.backoffMax = 2h;
    plane.queuePoll(c.status, "");
    std::thread stopper([&stopIt] {
      std::this_thread::sleep_for(200ms);
      stopIt();
    });
    auto started = Clock::now();
    Error err = workLoop(s, env(stub), real);
    stopper.join();
    EXPECT_TRUE(err.same(ErrCanceled())) << c.name << ": " << err.text();
    EXPECT_LT(Clock::now() - started, 5s) << c.name;
  }
  // A stop that has already happened ends the loop before any poll.
  int before = plane.polls();
  cancel();
  EXPECT_TRUE(workLoop(stop, env(stub), pacing).same(ErrCanceled()));
  EXPECT_EQ(plane.polls(), before);
}

}  // namespace
}  // namespace hv::agent
