/*
 * Takes URLs apart, writes them back as text and encodes query strings. parse_url cuts off the
 * fragment and hands the rest to parse_into, which removes scheme, query and authority in that
 * order and leaves the path; Url::text joins the pieces again. split_url is a separate route
 * through libcurl's own parser, for scheme, host and port alone. It and query_escape call
 * curl_global_once before they use libcurl.
 */
#include "base/quote.h"
#include "base/url.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>

#include "base/format.h"
#include "base/text.h"

namespace hv {

namespace {

// Which piece of a URL a character belongs to; a host allows fewer characters than a path.
enum class Piece { kPath, kHost };

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers test with is_hex first: whatever is not a digit or a small letter is taken for A to F.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool should_escape(unsigned char c, Piece piece) {
  if (is_alnum(c)) return false;
  if (piece == Piece::kHost) {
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
      // In a path these characters stand for themselves, except '?', which would start the query.
      return c == '?';  // only a host or a path reaches here
    default:
      return true;
  }
}

Error escape_error(std::string_view s) { return Error::make("invalid URL escape " + quote(s)); }

// Percent-decoding; in a host, characters that cannot appear there are refused.
Result<std::string> unescape(std::string_view s, Piece piece) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return fail(escape_error(s.substr(i, 3)));
      // A first digit under 8 means an ASCII byte, which a host must write plainly, "%25" aside:
      // "%41" is refused, "%C3" accepted.
      if (piece == Piece::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return fail(escape_error(s.substr(i, 3)));
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 3;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    if (piece == Piece::kHost && b < 0x80 && should_escape(b, piece)) {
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
    if (should_escape(b, Piece::kPath)) {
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
      // '%' passes without a look at its digits; for a parsed URL, parse_into stored raw_path only
      // after unescape had accepted them.
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (should_escape(static_cast<unsigned char>(c), Piece::kPath)) return false;
    }
  }
  return true;
}

// Takes the port with its colon. No port at all and a bare ":" both pass; the digits are not held
// to a range.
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
  // A bracketed address has colons of its own, so the port is what follows the last ']':
  // "[::1]:80" leaves ":80".
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::make("missing ']' in host");
    colon_port = host.substr(i + 1);
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    colon_port = host.substr(i);
  }
  if (!valid_optional_port(colon_port)) return errorf("invalid port %q after host", colon_port);
  auto decoded = unescape(host, Piece::kHost);
  return decoded ? Error() : decoded.error();
}

bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      // '@' is allowed because parse_into splits at the last one, so earlier ones end up in here.
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error control_char_error(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::make("net/url: invalid control character in URL");
  }
  return {};
}

// Fills u piece by piece, so u must come in empty, and after an error it may be half filled;
// parse_url then drops it.
Error parse_into(std::string_view raw, Url& u) {
  if (Error e = control_char_error(raw)) return e;
  std::string_view rest = raw;
  // Looks for a scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon. Another
  // character first, as in "/a:b", means there is none, and rest stays the whole text.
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
  // A single '?' at the very end leaves no query text to store, so force_query records it for
  // text() to write back.
  if (has_suffix(rest, "?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!has_prefix(rest, "/")) {
    if (!u.scheme.empty()) return {};  // opaque: it has no host
    // Reached by text such as "1a:b": a digit cannot start a scheme, yet the colon would make it
    // look like one.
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
      if (auto ok = unescape(userinfo, Piece::kPath); !ok) return ok.error();
    }
    u.authority = authority;
    u.host = host;
  }
  // Both forms are kept, as decoding loses a difference: "/a%2Fb" and "/a/b" have the same path
  // but not the same raw_path.
  auto path = unescape(rest, Piece::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.raw_path = rest;
  return {};
}

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

}  // namespace

std::string Url::text() const {
  std::string out = scheme + ":";
  if (!host.empty() || !path.empty()) out += "//";
  out += authority;
  // The path as written wins if it can be sent; otherwise the decoded one is escaped afresh, "/a
  // b" giving "/a%20b".
  std::string p = valid_encoded_path(raw_path) ? raw_path : escape_path(path);
  if (!p.empty() && p[0] != '/') out += "/";
  out += p;
  if (force_query || !query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  Url u;
  std::string_view main = raw;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    main = raw.substr(0, hash);
    u.fragment = raw.substr(hash + 1);
  }
  Error e = parse_into(main, u);
  if (!e && !u.fragment.empty()) {
    if (auto frag = unescape(u.fragment, Piece::kPath); !frag) e = frag.error();
  }
  if (e) return fail(errorf("parse %q: %w", raw, e));
  return u;
}

Error check_url_chars(std::string_view raw) {
  if (Error e = control_char_error(raw)) return errorf("parse %q: %w", raw, e);
  return {};
}

std::string query_escape(std::string_view s) {
  // A length of 0 would make libcurl measure the text with strlen, and an empty view need not
  // point at a terminated string.
  if (s.empty()) return "";
  curl_global_once();
  // libcurl escapes every byte but the unreserved ones, in capitals, and takes a length, so a
  // NUL byte is escaped too. Only a blank differs in a form: "+", where libcurl writes "%20" (its
  // own "%" is escaped as well, so every "%20" left is a blank).
  CurlText escaped(curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())));
  if (!escaped) throw std::bad_alloc();
  std::string_view e(escaped.get());
  std::string out;
  out.reserve(e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    if (e.substr(i, 3) == "%20") {
      out.push_back('+');
      i += 2;
    } else {
      out.push_back(e[i]);
    }
  }
  return out;
}

std::string form_query(const std::map<std::string, std::string>& values) {
  std::string q;
  // The map's order fixes the order of the keys: a = "1 2" and b = "&" give "a=1+2&b=%26".
  for (const auto& [k, v] : values) {
    if (!q.empty()) q.push_back('&');
    q += query_escape(k) + "=" + query_escape(v);
  }
  return q;
}

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<UrlParts> split_url(std::string_view url) {
  curl_global_once();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  std::string text(url);
  // The flag lets through schemes that libcurl itself cannot fetch, since the URL is only being
  // taken apart.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // Null until filled, so that the frees below do nothing for a part that was not fetched.
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      UrlParts p;
      p.scheme = lower_ascii(scheme);
      p.host = lower_ascii(host);
      // An IPv6 address loses its brackets: "[::1]" becomes "::1".
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
      // The flag supplies the scheme's default port when the URL names none, 443 for https.
      if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = port;
      out = std::move(p);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace hv
