#include "state/state.h"

#include <cstdlib>

#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/publish.h"
#include "base/text.h"
#include "base/unicode.h"

namespace hv::state {
namespace {

// The platform's user configuration directory, by the same rules the system libraries use.
Result<std::string> user_config_dir() {
  std::string dir = get_env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = get_env("HOME");
    if (dir.empty()) return fail(Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    return dir + "/.config";
  }
  if (!path_is_abs(dir)) return fail(Error::make("path in $XDG_CONFIG_HOME is relative"));
  return dir;
}

}  // namespace

Result<std::string> config_dir() {
  std::string xdg = std::string(trim_space(get_env("XDG_CONFIG_HOME")));
  if (!xdg.empty()) return path_join(xdg, "halvorn");
  std::string home = get_env("HOME");
  if (!home.empty()) return path_join(home, ".config", "halvorn");
  auto dir = user_config_dir();
  if (!dir) return fail(errorf("state: locate config dir: %w", dir.error()));
  return path_join(*dir, "Halvorn");
}

Result<std::string> default_path() {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  return path_join(*dir, "node.json");
}

Result<State> load(const std::string& path) {
  auto data = read_file(path);
  if (!data) return fail(errorf("state: read %s: %w", path, data.error()));
  auto st = decode(*data);
  if (!st) return fail(errorf("state: parse %s: %w", path, st.error()));
  return st;
}

Result<State> decode(std::string_view data) {
  State st;
  json::ObjectReader r("State");
  r.field("node_id", &st.node_id).field("secret", &st.secret).field("fingerprint", &st.fingerprint);
  r.field("claimed", &st.claimed).field("claim_code", &st.claim_code);
  if (Error err = json::unmarshal(data, r)) return fail(err);
  st.node_id = std::string(trim_space(st.node_id));
  st.secret = std::string(trim_space(st.secret));
  st.fingerprint = std::string(trim_space(st.fingerprint));
  st.claim_code = std::string(trim_space(st.claim_code));
  return st;
}

Result<std::string> encode(const State& st) {
  json::Writer w;
  w.begin_object()
      .member("node_id", st.node_id)
      .member("secret", st.secret)
      .member("fingerprint", st.fingerprint)
      .member("claimed", st.claimed);
  if (!st.claim_code.empty()) w.member("claim_code", st.claim_code);
  w.end_object();
  auto compact = w.finish();
  if (!compact) return fail(compact.error());
  return json::indent(*compact) + "\n";
}

namespace {

constexpr mode_t kDirMode = 0700;
// Mode 0600 explicitly, so that neither the umask nor an earlier file decides it.
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kTempPattern = ".node-*.json";
// The node id and claim code lengths check_saveable() makes room for: far beyond what control
// planes hand out (a UUID is 36 bytes, a claim code 8).
constexpr size_t kProbeNodeIdBytes = 1024;
constexpr size_t kProbeClaimCodeBytes = 256;

Error make_dir(const std::string& dir) {
  if (Error err = mkdir_all_synced(dir, kDirMode)) return errorf("state: create %s: %w", dir, err);
  return {};
}

}  // namespace

Error check_saveable(const std::string& path) {
  std::string dir = path_dir(path);
  if (Error err = make_dir(dir)) return err;
  // The temporary goes when tmp does, unpublished.
  auto tmp = TempFile::create(dir, kTempPattern);
  if (!tmp) return errorf("state: create temp in %s: %w", dir, tmp.error());
  if (Error err = tmp->file().chmod(kFileMode)) return errorf("state: chmod temp: %w", err);
  // An empty file fits on a full disk; the identity does not. Writing and syncing as many bytes as
  // the largest identity takes proves there is room for it, on file systems that allocate at write
  // (tmpfs, ext4) and at sync (delayed allocation) alike.
  static const std::string kProbe = [] {
    State largest{std::string(kProbeNodeIdBytes, 'n'), std::string(64, 's'), "hv1-" + std::string(64, 'f'), false,
                  std::string(kProbeClaimCodeBytes, 'c')};
    Result<std::string> data = encode(largest);
    return data ? std::string(data->size(), ' ') : std::string(4096, ' ');
  }();
  if (Error err = tmp->file().write_all(kProbe)) return errorf("state: write temp: %w", err);
  if (Error err = tmp->file().sync()) return errorf("state: sync temp: %w", err);
  return {};
}

Error save(const std::string& path, const State& st) {
  std::string dir = path_dir(path);
  if (Error err = make_dir(dir)) return err;
  auto data = encode(st);
  if (!data) return errorf("state: encode: %w", data.error());

  Error err = publish_file(path, *data, kFileMode, kTempPattern);
  if (!err) return {};
  switch (publish_step(err)) {
    case PublishStep::kCreate:
      return errorf("state: create temp in %s: %w", dir, err);
    case PublishStep::kMode:
      return errorf("state: chmod temp: %w", err);
    case PublishStep::kWrite:
      return errorf("state: write temp: %w", err);
    case PublishStep::kSync:
      return errorf("state: sync temp: %w", err);
    case PublishStep::kClose:
      return errorf("state: close temp: %w", err);
    default:
      return errorf("state: replace %s: %w", path, err);
  }
}

}  // namespace hv::state
