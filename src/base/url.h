// URLs, in one place. Parsing follows Go's net/url, rules and error texts alike ("parse "u":
// invalid port ":8a" after host"), because the control plane's operators know those texts from its
// documentation and a mistyped URL should read the same in every message. Escaping a query and
// finding a URL's scheme, host and port are left to libcurl, which sends the requests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hv {

// A URL as Go's url.Parse splits it.
struct Url {
  std::string scheme;     // lower case
  std::string authority;  // userinfo@host, as written
  std::string host;       // with its port, as written
  std::string path;       // decoded
  std::string raw_path;   // as written
  std::string query;      // as written, without the "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;   // as written, without the "#"

  // The URL as it goes on the wire: the path as written when that needs no escaping, else the
  // decoded path escaped again.
  std::string text() const;
};

// Go's url.Parse. Failures read `parse "<raw>": <cause>` with Go's texts for the cause. A URL
// without "//" after its scheme is opaque and parses with an empty host.
Result<Url> parse_url(std::string_view raw);

// The first of url.Parse's checks alone, for URLs handed to libcurl as they are: a control
// character fails as `parse "<raw>": net/url: invalid control character in URL` rather than
// reaching the wire.
Error check_url_chars(std::string_view raw);

// One key or value of an HTML form query: unreserved characters as they are, a blank as "+", every
// other byte as %XX in capitals.
std::string query_escape(std::string_view s);
// "k=v" pairs, escaped, joined with "&", in the map's (byte) order of keys.
std::string form_query(const std::map<std::string, std::string>& values);

// libcurl's process-wide set-up, done once before the first use of any part of libcurl.
void curl_global_once();

// The parts of a URL that choose a connection, read by libcurl's own URL parser, so that the proxy
// choice and the redirect rules see a URL exactly as libcurl will connect to it.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // the scheme's default when none is given
};

// nullopt when libcurl cannot parse the URL or it names no host.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace hv
