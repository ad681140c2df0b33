/*
 * Times a child process on the monotonic clock, kills it when asked to, and reads from its wait
 * status whether the signal or its own exit came first. Spans measured over unkilled runs give the
 * range from which kill moments are drawn, so an operation is measured before it is killed. A seed
 * fixed once per process, a sorted directory listing and a tally line support the reports.
 */
#include "crash/trial.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace hv::testing {

namespace {

timespec to_timespec(std::chrono::nanoseconds d) {
  return timespec{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
}

// Both nanosecond parts are below one second, so one carry is enough: 1.9 s plus 0.3 s gives 1 s
// and 1,200,000,000 ns, which becomes 2 s and 200,000,000 ns.
timespec add(timespec t, std::chrono::nanoseconds d) {
  timespec dd = to_timespec(d);
  t.tv_sec += dd.tv_sec;
  t.tv_nsec += dd.tv_nsec;
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1'000'000'000;
  }
  return t;
}

}  // namespace

Trial run_child(const std::function<int()>& op, std::chrono::nanoseconds after) {
  std::fflush(nullptr);  // nothing buffered may be written twice
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = op();
    ::_exit(code);  // no atexit handlers, no leak check, no gtest tear-down in the child
  }
  Trial t;
  if (pid < 0) return t;
  if (after.count() >= 0) {
    // The deadline is absolute and counted from before the fork, so a sleep resumed after a signal
    // does not push it back. A child that has already exited stays a zombie until waitpid, so its
    // pid cannot be reused and the kill changes nothing.
    timespec when = add(start, after);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  t.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) t.exit_code = WEXITSTATUS(status);
  return t;
}

std::chrono::nanoseconds measure(const std::function<int()>& op, const std::function<void()>& reset, int runs) {
  std::vector<std::chrono::nanoseconds> spans;
  for (int i = 0; i < runs; ++i) {
    reset();
    auto t0 = std::chrono::steady_clock::now();
    Trial t = run_child(op, std::chrono::nanoseconds(-1));
    auto span = std::chrono::steady_clock::now() - t0;
    if (t.exit_code == 0) spans.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(span));
  }
  if (spans.empty()) return std::chrono::nanoseconds(0);
  std::sort(spans.begin(), spans.end());
  // With an even number of spans this is the upper of the middle two: index 2 of 4.
  return spans[spans.size() / 2];
}

std::chrono::nanoseconds kill_moment(std::mt19937_64& rng, int trial, std::chrono::nanoseconds span) {
  double s = static_cast<double>(span.count());
  std::uniform_real_distribution<double> across(0, s);
  std::uniform_real_distribution<double> late(0.7 * s, s);
  // For a span of 10 ms, even trials draw from 0 to 10 ms and odd ones from 7 to 10 ms.
  double at = trial % 2 == 0 ? across(rng) : late(rng);
  return std::chrono::nanoseconds(static_cast<int64_t>(at));
}

std::string Tally::text() const {
  std::string out = scenario_ + ":";
  const char* sep = " ";
  for (const auto& [what, n] : counts_) {
    out += sep + what + " " + std::to_string(n);
    sep = ", ";
  }
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives an end iterator, and so an empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t crash_seed() {
  static const uint64_t kSeed = [] {
    std::random_device rd;
    uint64_t s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    std::printf("[  crash   ] kill moments seeded with %llu\n", static_cast<unsigned long long>(s));
    return s;
  }();
  return kSeed;
}

}  // namespace hv::testing
