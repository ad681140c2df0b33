// Which proxy a request goes through, chosen from the proxy variables as Go's net/http chooses it
// (ProxyFromEnvironment), because the networks the agent runs in are set up for that behaviour.
// Pure logic: the environment is read only by ProxyEnv::from_environment.
#pragma once

#include <string>
#include <string_view>

namespace hv {

// The proxy variables, read as Go reads them: for each, the upper-case name when it is non-empty,
// else the lower-case one.
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyEnv from_environment();
};

// The proxy URL for a request URL ("" for a direct connection), as Go's ProxyFromEnvironment
// chooses it: https URLs use https_proxy, http URLs http_proxy, other schemes none; "localhost" and
// loopback addresses never use a proxy; no_proxy lists "*", host names (matching the host and its
// subdomains; a leading "." or "*." matches subdomains only), IP addresses and CIDR ranges, each
// optionally with ":port". A proxy without a scheme is taken as http://.
std::string proxy_for_url(const ProxyEnv& env, std::string_view url);

}  // namespace hv
