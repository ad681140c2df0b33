// The parts of a URL that choose a connection, read by libcurl's own URL parser, so that the proxy
// choice and the redirect rules see a URL exactly as libcurl will connect to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hv {

// libcurl's process-wide set-up, done once before the first use of any part of libcurl.
void curl_global_once();

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // the scheme's default when none is given
};

// nullopt when libcurl cannot parse the URL or it names no host.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace hv
