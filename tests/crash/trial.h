// Crash trials: an operation runs in a forked child that is killed with SIGKILL at a chosen
// moment, as the OOM killer or a pulled plug would stop the agent, and the test then looks at
// what the operation left on disk.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace hv::testing {

// Trials per scenario.
inline constexpr int kCrashTrials = 200;

struct Trial {
  bool killed = false;  // SIGKILL ended the child before it finished
  int exit_code = -1;   // the child's exit status when it finished
};

// Forks; the child runs `op` and _exit()s with its result, never returning into the test. The
// parent sends SIGKILL `after` the fork (never when `after` is negative) and reaps the child.
Trial run_child(const std::function<int()>& op, std::chrono::nanoseconds after);

// The median time of `runs` complete runs of `op` in a child, fork to reap; `reset` runs before
// each. Kill moments are drawn across this span.
std::chrono::nanoseconds measure(const std::function<int()>& op, const std::function<void()>& reset, int runs);

// A kill moment: half of the trials uniformly across [0, span], the other half in its last 30 %,
// where the publishing steps sit.
std::chrono::nanoseconds kill_moment(std::mt19937_64& rng, int trial, std::chrono::nanoseconds span);

// Counts of what the trials saw, printed as one line per scenario so that a run shows where the
// kills landed.
class Tally {
 public:
  explicit Tally(std::string scenario) : scenario_(std::move(scenario)) {}
  void add(const std::string& what) { ++counts_[what]; }
  int count(const std::string& what) const {
    auto it = counts_.find(what);
    return it == counts_.end() ? 0 : it->second;
  }
  std::string text() const;
  void print() const { std::printf("[  crash   ] %s\n", text().c_str()); }

 private:
  std::string scenario_;
  std::map<std::string, int> counts_;
};

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir);

// The seed of this run's kill moments, printed so that a failure names it.
uint64_t crash_seed();

}  // namespace hv::testing
