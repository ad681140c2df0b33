#include "state/fingerprint.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/format.h"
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

Result<std::string> new_fingerprint() {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  auto salt = machine_salt(path_join(*dir, "salt"));
  if (!salt) return fail(salt.error());
  return fingerprint_from(host_name(), hardware_addrs(), *salt);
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

Result<std::string> machine_salt(const std::string& path) {
  auto content = read_file(path);
  if (content) {
    std::string_view s = trim_space(*content);
    if (!s.empty()) return std::string(s);
  } else if (!is(content.error(), err_not_exist())) {
    return fail(errorf("state: read salt %s: %w", path, content.error()));
  }

  std::string dir = path_dir(path);
  if (Error err = mkdir_all(dir, 0700)) return fail(errorf("state: create %s: %w", dir, err));
  auto salt = random_hex(16);
  if (!salt) return fail(errorf("state: generate salt: %w", salt.error()));

  auto f = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) {
    if (is(f.error(), err_exist())) {
      // Another process created it first: use its salt once it is there.
      auto again = read_file(path);
      if (!again) return fail(errorf("state: read salt %s: %w", path, again.error()));
      std::string_view s = trim_space(*again);
      if (!s.empty()) return std::string(s);
    }
    return fail(errorf("state: create salt %s: %w", path, f.error()));
  }
  // The file was created here, so a failed write (a full disk) takes it away again: left empty or
  // cut short it would be read back as the salt, or refuse every later start as existing.
  if (Error err = f->write_all(*salt + "\n")) {
    f->close();
    remove_path(path);
    return fail(errorf("state: write salt: %w", err));
  }
  if (Error err = f->close()) {
    remove_path(path);
    return fail(errorf("state: close salt: %w", err));
  }
  return salt;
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
