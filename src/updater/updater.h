// Signed self-update: the release check, the verified download and swap, and the loop that runs
// them every few hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace hv::updater {

using NodeIdSource = std::function<std::string()>;
using BusyReader = std::function<bool()>;
using Logger = std::function<void(const std::string&)>;

// Where the loop stands, for whoever watches it (the agent's metrics).
enum class Phase {
  kUnavailable,  // the executable cannot be replaced; the loop has ended
  kWaiting,      // until the next cycle
  kChecking,     // a cycle runs: the check, and a download, wait and swap when there is a release
};

struct Settings {
  std::string base_url;
  std::string version;
  std::string channel;
  NodeIdSource node_id;
  BusyReader busy;
  Logger logger;                    // null: the process-wide logger
  std::string public_key;            // 44 characters of standard base64
  std::chrono::nanoseconds first_wait = std::chrono::seconds(120);
  std::chrono::nanoseconds interval = std::chrono::hours(6);
  std::chrono::nanoseconds idle_wait = std::chrono::minutes(15);
  std::chrono::nanoseconds idle_tick = std::chrono::seconds(5);
  std::string exe_path;              // empty: the running executable
  // Told each phase as the loop enters it, and each cycle's error as the cycle ends (empty: no
  // error), on the loop's thread; null: nobody is told. A cycle cut short by ctx is not told.
  std::function<void(Phase)> on_phase;
  std::function<void(const hv::Error&)> on_cycle;
};

// The loop: the write test, then a cycle after first_wait and every interval after the end of the
// previous cycle. Returns when ctx ends or self-update is disabled.
void run(const Context& ctx, Settings s);

// Closes the way to a swap and restart for good. Once it returns no update cycle swaps the
// executable or restarts the process, and a swap that had begun has ended. The agent calls it as
// it stops, so that a stop or a fatal error ends the process as it says, never as a restart.
void close_restarts();

// The work loop's side of the hold between an update and the work. Work (a poll and the unit it
// brings) happens between begin_work and end_work; begin_work waits while an update holds the
// loop, and returns ctx's error if ctx ends first. An update holds the loop (hold_work) only when
// no work has begun, in the same step as that test, and keeps it until its restart ends the
// process or it gives up (release_work): a unit taken in between would be dropped by the restart.
hv::Error begin_work(const Context& ctx);
void end_work();
// True when the loop was idle and is now held; false while work is under way.
bool hold_work();
void release_work();

// One cycle; no error when there is nothing newer. A successful swap ends the process.
hv::Error check_once(const Context& ctx, const Settings& s);

struct Semver {
  int64_t major = 0, minor = 0, patch = 0;
};
std::optional<Semver> parse_semver(std::string_view v);
// 1 when a is newer, -1 when older, 0 when equal; nullopt when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

hv::Result<std::string> exe_path();
hv::Result<std::string> exe_dir();
hv::Error writable_check(const std::string& dir);
// Plain Ed25519 verification of `message` under a 32-byte key given in base64.
bool verify_ed25519(const std::string& public_key_b64, std::string_view message, const std::string& signature_b64);

}  // namespace hv::updater
