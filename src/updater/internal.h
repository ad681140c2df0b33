// Pieces shared by the update cycle's files; not part of the updater's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "updater/updater.h"

struct evp_md_ctx_st;

namespace hv::updater {

// The largest artifact accepted (200 MiB); the body is cut one byte later.
inline constexpr int64_t kMaxArtifactBytes = 209715200;
inline constexpr std::string_view kPlatform = "linux-amd64";
inline constexpr std::string_view kUpdateTempPattern = ".hv-agent-update-*";
inline constexpr std::string_view kUpdateTempPrefix = ".hv-agent-update-";
inline constexpr std::string_view kWriteTestPattern = ".hv-agent-wtest-*";

// Standard base64 (+ and /, padded to a multiple of four); nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text);
// Plain Ed25519 over raw bytes: a 32-byte key and a 64-byte signature.
bool ed25519Verify(std::string_view key, std::string_view message, std::string_view signature);

// SHA-256 fed piece by piece, as an artifact streams to disk.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view piece);
  // 64 lowercase hexadecimal characters; the hash cannot be fed after this.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The executable the cycle works on: Settings::exePath with its links resolved, or the running one.
hv::Result<std::string> resolveExe(const Settings& s);
// Removes artifact downloads left behind by earlier cycles, ignoring every failure.
void removeStaleDownloads(const Settings& s);

// A log line through the settings' logger, or the process-wide one.
void say(const Settings& s, const std::string& line);

// The second half of a cycle: download, verify, wait for idle, swap, restart. Returns only on
// failure.
hv::Error apply(const Context& ctx, const Settings& s, const std::string& newVersion, const std::string& url,
                const std::string& sha256);

}  // namespace hv::updater
