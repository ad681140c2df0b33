// Resolving an operation's path against the base URL. The URL is parsed with the rules (and the
// error texts) of Go's net/url, which the control plane's operators know from its documentation,
// so that a mistyped base URL reads the same everywhere.
#include <optional>

#include "base/format.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/exchange.h"

namespace hv::client {

namespace {

enum class Part { kPath, kHost };

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool should_escape(unsigned char c, Part part) {
  if (is_alnum(c)) return false;
  if (part == Part::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      return c == '?';  // only a host or a path reaches here
    default:
      return true;
  }
}

Error escape_error(std::string_view s) { return Error::make("invalid URL escape " + quote(s)); }

// Percent-decoding; in a host, characters that cannot appear there are refused.
hv::Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return fail(escape_error(s.substr(i, 3)));
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return fail(escape_error(s.substr(i, 3)));
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 3;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    if (part == Part::kHost && b < 0x80 && should_escape(b, part)) {
      return fail(Error::make("invalid character " + quote(s.substr(i, 1)) + " in host name"));
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string escape_path(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (should_escape(b, Part::kPath)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether a raw path can be sent as written (it needs no further escaping).
bool valid_encoded_path(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (should_escape(static_cast<unsigned char>(c), Part::kPath)) return false;
    }
  }
  return true;
}

bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error check_host(std::string_view host) {
  std::string_view colon_port;
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::make("missing ']' in host");
    colon_port = host.substr(i + 1);
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    colon_port = host.substr(i);
  }
  if (!valid_optional_port(colon_port)) return errorf("invalid port %q after host", colon_port);
  auto decoded = unescape(host, Part::kHost);
  return decoded ? Error() : decoded.error();
}

bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

struct Url {
  std::string scheme;
  std::string authority;  // userinfo@host, as written
  std::string host;
  std::string path;       // decoded
  std::string raw_path;   // as written
  std::string query;
  bool force_query = false;
  std::string fragment;   // as written

  std::string text() const {
    std::string out = scheme + ":";
    if (!host.empty() || !path.empty()) out += "//";
    out += authority;
    std::string p = valid_encoded_path(raw_path) ? raw_path : escape_path(path);
    if (!p.empty() && p[0] != '/') out += "/";
    out += p;
    if (force_query || !query.empty()) out += "?" + query;
    if (!fragment.empty()) out += "#" + fragment;
    return out;
  }
};

Error parse_into(std::string_view raw, Url& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::make("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::make("missing protocol scheme");
      for (char s : raw.substr(0, i)) u.scheme.push_back((s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (has_suffix(rest, "?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!has_prefix(rest, "/")) {
    if (!u.scheme.empty()) return {};  // opaque: it has no host, which the caller refuses
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return Error::make("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || !has_prefix(rest, "///")) && has_prefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (Error e = check_host(host)) return e;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!valid_userinfo(userinfo)) return Error::make("net/url: invalid userinfo");
      if (auto ok = unescape(userinfo, Part::kPath); !ok) return ok.error();
    }
    u.authority = authority;
    u.host = host;
  }
  auto path = unescape(rest, Part::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.raw_path = rest;
  return {};
}

// Go's url.Parse, whose errors read `parse "URL": cause`.
hv::Result<Url> parse_url(std::string_view raw) {
  Url u;
  std::string_view main = raw;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    main = raw.substr(0, hash);
    u.fragment = raw.substr(hash + 1);
  }
  Error e = parse_into(main, u);
  if (!e && !u.fragment.empty()) {
    if (auto frag = unescape(u.fragment, Part::kPath); !frag) e = frag.error();
  }
  if (e) return fail(errorf("parse %q: %w", raw, e));
  return u;
}

}  // namespace

hv::Result<Endpoint> endpoint(std::string_view base_url, std::string_view op_path) {
  std::string_view base = trim_space(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return fail(Error::make("BaseURL is empty"));
  std::string raw = std::string(base) + std::string(op_path);
  auto u = parse_url(raw);
  if (!u) return fail(errorf("parse url: %w", u.error()));
  if (u->scheme.empty() || u->host.empty()) return fail(errorf("invalid BaseURL %q", base_url));
  return Endpoint{u->text(), u->path};
}

}  // namespace hv::client
