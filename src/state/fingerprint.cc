#include "state/fingerprint.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/publish.h"
#include "base/text.h"
#include "base/unicode.h"
#include "state/state.h"

namespace hv::state {
namespace {

// Names that belong to loopback, bridges, containers, hypervisors and VPNs: their addresses are
// not this machine's hardware and often change, so they stay out of the fingerprint.
constexpr std::array<std::string_view, 23> kVirtualPrefixes = {
    "awdl", "bluetooth", "br-", "bridge", "docker", "hyper-v", "isatap", "llw",
    "lo", "npcap", "tailscale", "tap", "teredo", "tun", "utun", "veth",
    "vethernet", "vboxnet", "virbr", "vmnet", "vpn", "wg", "zt",
};

Error random_error() {
  unsigned long code = ERR_get_error();
  char buf[256] = "random source unavailable";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error::make(buf);
}

Result<std::string> random_hex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return fail(random_error());
  return hex_lower(bytes.data(), n);
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

Result<std::string> new_secret() {
  auto hex = random_hex(32);
  if (!hex) return fail(errorf("state: generate secret: %w", hex.error()));
  return hex;
}

Result<Fingerprint> new_fingerprint() {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  std::string path = path_join(*dir, "salt");
  auto salt = machine_salt(path);
  if (!salt) return fail(salt.error());
  return Fingerprint{fingerprint_from(host_name(), hardware_addrs(), salt->value), salt->replaced ? path : ""};
}

std::string fingerprint_from(std::string_view host, const std::vector<std::string>& addrs, std::string_view salt) {
  std::string h = to_lower(trim_space(host));
  if (h.empty()) h = "unknown-host";
  std::string input = "hv1|" + h + "|" + join(addrs, ",") + "|" + std::string(salt);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  return "hv1-" + hex_lower(digest, len);
}

namespace {

// No salt: nothing but white space, or the NUL bytes that a file system can leave of a write that
// was never synced when the power went.
bool holds_no_salt(std::string_view content) {
  std::string rest;
  for (char c : content) {
    if (c != '\0') rest.push_back(c);
  }
  return trim_space(rest).empty();
}

// The salt file's content; nullopt when there is no file.
Result<std::optional<std::string>> read_salt_file(const std::string& path) {
  auto content = read_file(path);
  if (content) return std::optional<std::string>(std::move(*content));
  if (is(content.error(), err_not_exist())) return std::optional<std::string>();
  return fail(errorf("state: read salt %s: %w", path, content.error()));
}

// An exclusive lock on a directory for one scope, released when its descriptor closes. Where the
// file system has no locks it holds nothing, and two starts that find no salt at the same moment
// may each write their own, the last one staying.
struct DirLock {
  File dir;
  explicit DirLock(const std::string& path) {
    if (auto d = open_file(path, O_RDONLY | O_DIRECTORY)) {
      dir = std::move(*d);
      while (::flock(dir.fd(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
};

}  // namespace

Result<Salt> machine_salt(const std::string& path) {
  auto found = read_salt_file(path);
  if (!found) return fail(found.error());
  if (*found && !holds_no_salt(**found)) return Salt{std::string(trim_space(**found)), false};

  std::string dir = path_dir(path);
  if (Error err = mkdir_all_synced(dir, 0700)) return fail(errorf("state: create %s: %w", dir, err));
  // Looked at again under the lock: another start may have written the salt meanwhile.
  DirLock lock(dir);
  found = read_salt_file(path);
  if (!found) return fail(found.error());
  if (*found && !holds_no_salt(**found)) return Salt{std::string(trim_space(**found)), false};

  auto salt = random_hex(16);
  if (!salt) return fail(errorf("state: generate salt: %w", salt.error()));
  // On disk before anything is derived from it: a fingerprint whose salt a power cut then takes
  // away would not be this machine's at the next start. Published whole, so that no reader and
  // no crash sees a salt file empty or cut short.
  Error err = publish_file(path, *salt + "\n", 0600, ".salt-*");
  if (err) {
    switch (publish_step(err)) {
      case PublishStep::kWrite:
        return fail(errorf("state: write salt: %w", err));
      case PublishStep::kSync:
        return fail(errorf("state: sync salt: %w", err));
      case PublishStep::kClose:
        return fail(errorf("state: close salt: %w", err));
      default:
        return fail(errorf("state: create salt %s: %w", path, err));
    }
  }
  return Salt{*salt, found->has_value()};
}

std::vector<Iface> list_interfaces() {
  std::vector<Iface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // Every interface, up or down, has one AF_PACKET entry carrying its link-layer address.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    Iface iface;
    iface.name = a->ifa_name ? a->ifa_name : "";
    iface.flags = a->ifa_flags;
    size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    iface.hwaddr.assign(reinterpret_cast<const char*>(ll->sll_addr), n);
    out.push_back(std::move(iface));
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> hardware_addrs_of(const std::vector<Iface>& ifaces) {
  std::vector<std::string> out;
  for (const Iface& i : ifaces) {
    if (i.flags & IFF_LOOPBACK) continue;
    if (i.hwaddr.size() != 6) continue;
    if (std::all_of(i.hwaddr.begin(), i.hwaddr.end(), [](char c) { return c == 0; })) continue;
    if (is_virtual_iface(i.name)) continue;
    std::string text;
    for (size_t k = 0; k < 6; ++k) {
      if (k) text += ':';
      text += hex_lower(reinterpret_cast<const unsigned char*>(&i.hwaddr[k]), 1);
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> hardware_addrs() { return hardware_addrs_of(list_interfaces()); }

bool is_virtual_iface(std::string_view name) {
  std::string n = to_lower(trim_space(name));
  for (std::string_view p : kVirtualPrefixes) {
    if (has_prefix(n, p)) return true;
  }
  return false;
}

}  // namespace hv::state
