/*
 * Chooses the proxy by URL scheme first, then lets the bypass list veto it. proxy_for_url splits
 * the URL and passes its host and port to use_proxy, which returns false at the first rule that
 * matches and true when none does. Each list entry is tried as "*", then as a CIDR range, an
 * address and a host name; once it parses as a range or an address, it is not tried as a later
 * form. Addresses are reduced to one form by parse_ip before they are compared.
 */
#include "base/proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/environment.h"
#include "base/numbers.h"
#include "base/text.h"
#include "base/url.h"

namespace hv {
namespace {

// Go's getEnvAny: the first of the names with a non-empty value.
std::string env_any(const char* upper, const char* lower) {
  std::string v = get_env(upper);
  return v.empty() ? get_env(lower) : v;
}

// An IP address; IPv4 and IPv4-mapped IPv6 addresses are both held as 4 bytes, so that they
// compare equal as Go's net.IP does.
struct Ip {
  // 4 or 16 once parse_ip has succeeded; bytes of b past len stay zero.
  int len = 0;
  unsigned char b[16] = {};
};

std::optional<Ip> parse_ip(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not guarantee.
  std::string text(s);
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.b) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.b) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.b, kMapped, 12) == 0) {
      std::memmove(ip.b, ip.b + 12, 4);
      std::memset(ip.b + 4, 0, 12);
      ip.len = 4;
    } else {
      ip.len = 16;
    }
    return ip;
  }
  return std::nullopt;
}

bool is_loopback(const Ip& ip) {
  if (ip.len == 4) return ip.b[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, kOne, 16) == 0;
}

bool same_ip(const Ip& a, const Ip& b) { return a.len == b.len && std::memcmp(a.b, b.b, a.len) == 0; }

struct Cidr {
  Ip net;
  int bits = 0;
  bool contains(const Ip& ip) const {
    if (ip.len != net.len) return false;
    for (int i = 0; i < bits; i++) {
      // Bits count from the most significant: bit 9 is mask 0x40 of byte 1. parse_cidr keeps bits
      // within the address length, so the index stays inside it.
      int mask = 0x80 >> (i % 8);
      if ((ip.b[i / 8] & mask) != (net.b[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parse_cidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(s.substr(0, slash));
  auto bits = parse_int64(s.substr(slash + 1));
  if (!ip || !bits || *bits < 0) return std::nullopt;
  // A mapped address written in IPv6 form keeps IPv6 prefix lengths.
  bool v6_text = s.substr(0, slash).find(':') != std::string_view::npos;
  int max_bits = v6_text ? 128 : 32;
  if (*bits > max_bits) return std::nullopt;
  int b = static_cast<int>(*bits);
  if (v6_text && ip->len == 4) {
    if (b < 96) return std::nullopt;
    b -= 96;
  }
  return Cidr{*ip, b};
}

// Go's net.SplitHostPort: "[v6]:port" or "host:port" with exactly one colon.
bool split_host_port(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  size_t colon = s.rfind(':');
  // A bare IPv6 address such as "::1" fails here, and use_proxy then takes the whole entry as the
  // host.
  if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Whether a request to host:port goes through the proxy under this NO_PROXY list.
bool use_proxy(std::string_view no_proxy, const std::string& host_in, const std::string& port) {
  std::string host = lower_ascii(trim_blanks(host_in));
  if (host.empty()) return true;
  if (host == "localhost") return false;
  auto ip = parse_ip(host);
  if (ip && is_loopback(*ip)) return false;
  size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string p = lower_ascii(trim_blanks(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return false;
    if (auto cidr = parse_cidr(p)) {
      if (ip && cidr->contains(*ip)) return false;
      // A range that does not cover the host settles this entry only; later ones may still match.
      continue;
    }
    std::string phost, pport;
    if (!split_host_port(p, phost, pport)) {
      phost = p;
      pport.clear();
    } else if (phost.empty()) {
      continue;  // ":80" names no host
    }
    if (auto pip = parse_ip(phost)) {
      if (ip && same_ip(*ip, *pip) && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    // Only the "*" goes; the dot that stays makes the entry match subdomains alone.
    if (has_prefix(phost, "*.")) phost = phost.substr(1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      // The added dot keeps matches on label boundaries: "example.com" matches "a.example.com" but
      // not "badexample.com". The bare host is compared separately, without the dot.
      phost = "." + phost;
    }
    if (has_suffix(host, phost) || (match_host && host == phost.substr(1))) {
      // Ports are compared as text, and a mismatch moves on to the next entry.
      if (pport.empty() || pport == port) return false;
    }
  }
  return true;
}

}  // namespace

ProxyEnv ProxyEnv::from_environment() {
  return ProxyEnv{env_any("HTTP_PROXY", "http_proxy"), env_any("HTTPS_PROXY", "https_proxy"),
                  env_any("NO_PROXY", "no_proxy")};
}

std::string proxy_for_url(const ProxyEnv& env, std::string_view url) {
  auto u = split_url(url);
  if (!u) return "";
  std::string proxy;
  if (u->scheme == "https") {
    proxy = env.https_proxy;
  } else if (u->scheme == "http") {
    proxy = env.http_proxy;
  }
  if (proxy.empty() || !use_proxy(env.no_proxy, u->host, u->port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace hv
