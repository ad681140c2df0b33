// Resolving an operation's path against the base URL. The URL is parsed with the rules (and the
// error texts) of Go's net/url, which the control plane's operators know from its documentation,
// so that a mistyped base URL reads the same everywhere.
#include "base/format.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "client/exchange.h"

namespace hv::client {

hv::Result<Endpoint> endpoint(std::string_view base_url, std::string_view op_path) {
  std::string_view base = trim_space(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return fail(Error::make("BaseURL is empty"));
  std::string raw = std::string(base) + std::string(op_path);
  auto u = parse_url(raw);
  if (!u) return fail(errorf("parse url: %w", u.error()));
  // An opaque URL ("http:x") has no host either.
  if (u->scheme.empty() || u->host.empty()) return fail(errorf("invalid BaseURL %q", base_url));
  return Endpoint{u->text(), u->path};
}

}  // namespace hv::client
