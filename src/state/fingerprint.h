// The node secret and the machine fingerprint. The fingerprint digests the host name, the
// machine's physical hardware addresses and a random per-machine salt kept in the salt file, so
// that it is stable on one machine and unrelated across machines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/state.h"

namespace hv::state {

// The pieces of NewFingerprint (declared in state/state.h), exposed for tests.

struct Salt {
  std::string value;
  bool replaced = false;  // the file was there without a salt and now holds a new one
};
// The salt at path (trimmed), or a new one published there durably (mode 0600) when the file is
// missing or holds no salt (blank, or the NUL bytes a power cut can leave). A file found without
// a salt is replaced, and the result says so: the caller logs it.
Result<Salt> machine_salt(const std::string& path);

// One network interface as the fingerprint sees it.
struct Iface {
  std::string name;
  unsigned flags = 0;   // IFF_* flags
  std::string hwaddr;   // raw hardware address bytes; empty when the interface has none
};

// The machine's interfaces in listing order; empty when they cannot be listed.
std::vector<Iface> list_interfaces();
// The qualifying addresses of ifaces ("aa:bb:cc:dd:ee:ff"), unique and sorted.
std::vector<std::string> hardware_addrs_of(const std::vector<Iface>& ifaces);
// hardware_addrs_of(list_interfaces()).
std::vector<std::string> hardware_addrs();
// Whether the name (trimmed, lower-cased) begins with a virtual-interface prefix.
bool is_virtual_iface(std::string_view name);

// The fingerprint of a host name (trimmed, lower-cased; blank means "unknown-host"), the address
// list and the salt.
std::string fingerprint_from(std::string_view host, const std::vector<std::string>& addrs, std::string_view salt);

}  // namespace hv::state
