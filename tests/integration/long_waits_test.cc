// The longest durations the command line accepts, in the real agent against devplane: a wait that
// long must last (not wrap around the clock and end at once) and still end at once on a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/agent_proc.h"
#include "support/devplane.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;

// The largest duration the parser accepts: 2^63-1 nanoseconds.
constexpr const char* kLongest = "2562047h47m16.854775807s";
constexpr const char* kOwner = "owner-token-1";

size_t polls(const Devplane& dp) {
  size_t n = 0;
  for (const auto& r : dp.requests()) n += r.value("path", "") == "/node/poll" ? 1 : 0;
  return n;
}

TEST(LongWaits, LongestPollIntervalAndMaxRuntimeWaitUntilTheStop) {
  auto started = Devplane::start({"--owner-token", kOwner});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  TempDir home;
  AgentProc agent({"--headless", "--executor", "stub", "--api", dp.url(), "--state", home / "node.json",
                   "--claim-owner", kOwner, "--no-selfupdate", "--poll-interval", kLongest, "--max-runtime", kLongest},
                  {}, home.path());

  // The queue is empty: after the first poll the agent sleeps for the poll interval.
  for (auto until = std::chrono::steady_clock::now() + 20s; polls(dp) == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(polls(dp), 0u) << agent.err();
  std::this_thread::sleep_for(3s);
  EXPECT_LE(polls(dp), 2u) << "the poll interval ended early";
  EXPECT_FALSE(agent.wait(0ms)) << "the run ended before its maximum runtime";

  agent.signal(SIGTERM);
  auto r = agent.wait(5s);
  ASSERT_TRUE(r) << "the stop did not end the wait:\n" << agent.err();
  EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_EQ(log_messages(r->err).back(), "stopped") << r->err;
}

}  // namespace
}  // namespace hv::testing
