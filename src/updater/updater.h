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

using NodeIDSource = std::function<std::string()>;
using BusyReader = std::function<bool()>;
using Logger = std::function<void(const std::string&)>;

struct Settings {
  std::string baseURL;
  std::string version;
  std::string channel;
  NodeIDSource nodeID;
  BusyReader busy;
  Logger logger;                    // null: the process-wide logger
  std::string publicKey;            // 44 characters of standard base64
  std::chrono::nanoseconds firstWait = std::chrono::seconds(120);
  std::chrono::nanoseconds interval = std::chrono::hours(6);
  std::chrono::nanoseconds idleWait = std::chrono::minutes(15);
  std::chrono::nanoseconds idleTick = std::chrono::seconds(5);
  std::string exePath;              // empty: the running executable
};

// The loop: the write test, then a cycle after firstWait and every interval after the end of the
// previous cycle. Returns when ctx ends or self-update is disabled.
void Run(const Context& ctx, Settings s);

// One cycle; no error when there is nothing newer. A successful swap ends the process.
hv::Error checkOnce(const Context& ctx, const Settings& s);

struct Semver {
  int64_t major = 0, minor = 0, patch = 0;
};
std::optional<Semver> parseSemver(std::string_view v);
// 1 when a is newer, -1 when older, 0 when equal; nullopt when either does not parse.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

hv::Result<std::string> exePath();
hv::Result<std::string> exeDir();
hv::Error writableCheck(const std::string& dir);
// Plain Ed25519 verification of `message` under a 32-byte key given in base64.
bool verifyEd25519(const std::string& publicKeyB64, std::string_view message, const std::string& signatureB64);

}  // namespace hv::updater
