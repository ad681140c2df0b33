// Pieces shared by the update cycle's files; not part of the updater's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.h"

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/publish.h"
#include "updater/updater.h"

namespace hv::updater {

// The largest artifact accepted (200 MiB); the body is cut one byte later.
inline constexpr int64_t kMaxArtifactBytes = 209715200;
inline constexpr std::string_view kPlatform = "linux-amd64";
inline constexpr std::string_view kUpdateTempPattern = ".hv-agent-update-*";
inline constexpr std::string_view kUpdateTempPrefix = ".hv-agent-update-";
inline constexpr std::string_view kWriteTestPattern = ".hv-agent-wtest-*";

// The control plane's answer to a release check. Its version is not signed and names the release
// only in the refusal of a bad signature.
struct UpdateOffer {
  std::string version;
  std::string manifest_raw;
  std::string manifest_sig;
};

struct Artifact {
  std::string url;
  std::string sha256;
};

// The signed release description inside an offer.
struct Manifest {
  std::string version;
  std::string channel;
  std::map<std::string, Artifact> platforms;
};

// Reads the first JSON value of an offer body (what follows it is not looked at, as a stream
// decoder would not); an empty body is "EOF", one cut short "unexpected EOF".
hv::Error decode_offer(std::string_view body, UpdateOffer* out);
// Reads the signed manifest text (one JSON value, leniently).
hv::Error decode_manifest(std::string_view text, Manifest* out);

// Standard base64 (+ and /, padded to a multiple of four); nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text);
// Plain Ed25519 over raw bytes: a 32-byte key and a 64-byte signature.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature);

using hv::Sha256;

// The executable the cycle works on: Settings::exe_path with its links resolved, or the running one.
hv::Result<std::string> resolve_exe(const Settings& s);
// Removes artifact downloads left behind by earlier cycles, ignoring every failure.
void remove_stale_downloads(const Settings& s);

// A log line through the settings' logger, or the process-wide one.
void say(const Settings& s, const std::string& line, Severity severity = Severity::kInfo);

// Swaps and restarts unless the agent is stopping: `swap` runs only while ctx is live and restarts
// are open, and `restart` (which does not return) only when ctx is still live after the swap. A
// stop (close_restarts) waits for a swap that has begun. Returns the swap's error, or the stop's.
hv::Error swap_and_restart(const Context& ctx, const std::function<hv::Error()>& swap,
                           const std::function<void()>& restart);

// Puts the staged executable (synced, its mode set) in place of exe, keeping the old one as
// exe + ".old"; on a failure before the rename, the files are as they were.
hv::Error swap_in(const std::string& exe, TempFile& temp);

// The second half of a cycle: download, verify, wait for idle, swap, restart. Returns only on
// failure.
hv::Error apply(const Context& ctx, const Settings& s, const std::string& new_version, const std::string& url,
                const std::string& sha256);

}  // namespace hv::updater
