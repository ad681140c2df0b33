// The first half of an update cycle: ask the control plane for the current release of our channel
// and accept it only under a valid signature of the built-in key, for our channel, newer than us,
// with an https artifact for this platform.
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "updater/internal.h"

namespace hv::updater {

namespace {

using std::chrono::seconds;

constexpr size_t kMaxOfferBytes = 1048576;

HttpOptions checkOptions() {
  HttpOptions o;
  o.overall_timeout = seconds(30);
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.proxy = ProxyMode::kEnvironment;
  return o;
}

// An HTML form value: unreserved characters as they are, a blank as '+', the rest as %XX.
std::string formEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Keys in byte order, as a form encoder sorts them.
std::string formQuery(const std::map<std::string, std::string>& values) {
  std::string q;
  for (const auto& [k, v] : values) {
    if (!q.empty()) q.push_back('&');
    q += formEscape(k) + "=" + formEscape(v);
  }
  return q;
}

std::string updateURL(const Settings& s, const std::string& channel) {
  std::string base = s.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::map<std::string, std::string> q{{"version", s.version}, {"channel", channel}};
  std::string node = s.nodeID ? s.nodeID() : "";
  if (!node.empty()) q["node"] = node;
  return base + "/agent/update?" + formQuery(q);
}

// The request layer refuses nothing of this kind itself, and such a URL must not reach the wire.
hv::Error checkURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return errorf("parse %q: net/url: invalid control character in URL", url);
  }
  return {};
}

// A stream decoder's view of a body that ends early: nothing at all is "EOF", a value cut short
// "unexpected EOF".
hv::Error decodeError(std::string_view body, const hv::Error& err) {
  if (json::only_space(body)) return Error::make("EOF");
  const json::SyntaxError* se = as<json::SyntaxError>(err);
  if (se && se->offset >= body.size()) return Error::make("unexpected EOF");
  return err;
}

}  // namespace

hv::Error decodeOffer(std::string_view body, updateOffer* out) {
  auto first = json::parse_first(body);
  if (!first) return decodeError(body, first.error());
  json::Decoder d(body);
  if (!first->value.is_null() && !first->value.is_object()) return d.type_error(first->value, "updater.updateOffer");
  json::ObjectReader r("updateOffer");
  r.field("version", &out->Version).field("manifest_raw", &out->ManifestRaw).field("manifest_sig", &out->ManifestSig);
  return r.read(first->value, d);
}

namespace {

hv::Error readArtifact(const json::Value& v, json::Decoder& d, artifact* out) {
  if (!v.is_null() && !v.is_object()) return d.type_error(v, "updater.artifact");
  json::ObjectReader r("artifact");
  r.field("url", &out->URL).field("sha256", &out->SHA256);
  return r.read(v, d);
}

}  // namespace

hv::Error decodeManifest(std::string_view text, manifest* out) {
  auto v = json::parse(text);
  if (!v) return v.error();
  json::Decoder d(text);
  if (!v->is_null() && !v->is_object()) return d.type_error(*v, "updater.manifest");
  json::ObjectReader r("manifest");
  r.field("version", &out->Version)
      .field("channel", &out->Channel)
      .field("platforms", [out](const json::Value& pv, json::Decoder& pd) {
        return json::read_map(pv, pd, "map[string]updater.artifact",
                              [out](const std::string& key, const json::Value& av, json::Decoder& ad) {
                                artifact a;  // a repeated key starts afresh
                                hv::Error err = readArtifact(av, ad, &a);
                                out->Platforms[key] = std::move(a);
                                return err;
                              });
      });
  return r.read(*v, d);
}

hv::Error checkOnce(const Context& ctx, const Settings& s) {
  if (!has_prefix_fold_ascii(s.baseURL, "https://")) {
    return errorf("REFUSING update check over non-https control plane (%s)", s.baseURL);
  }
  removeStaleDownloads(s);

  const std::string channel = s.channel.empty() ? "stable" : s.channel;
  HttpRequest req;
  req.url = updateURL(s, channel);
  if (hv::Error err = checkURL(req.url)) return err;

  // Only a 200 body is wanted, and only its first MiB: the transfer is cut there rather than
  // drained, so a hostile server cannot hold the cycle with an endless body.
  const Error enough = Error::make("offer read");
  std::string body;
  HttpSink sink;
  sink.head = [&](const HttpResponse& r) -> Error { return r.status == 200 ? Error{} : enough; };
  sink.body = [&](std::string_view piece) -> Error {
    body.append(piece.substr(0, kMaxOfferBytes - body.size()));
    return body.size() >= kMaxOfferBytes ? enough : Error{};
  };
  HttpClient client(checkOptions());
  HttpResult res = client.send(ctx, req, sink);
  if (!res.got_response()) return res.err;
  if (res.response.status == 204) return {};
  if (res.response.status != 200) return errorf("update check: HTTP %d", res.response.status);

  updateOffer offer;
  if (hv::Error err = decodeOffer(body, &offer)) {
    // A transfer that broke off explains an incomplete offer better than the parser does.
    if (res.err && !res.err.same(enough)) err = res.err;
    return errorf("update check: bad body: %w", err);
  }

  std::optional<std::string> key = decodeBase64(s.publicKey);
  if (!key || key->size() != 32) return Error::make("embedded public key broken");
  std::optional<std::string> sig = decodeBase64(offer.ManifestSig);
  if (!sig || !ed25519Verify(*key, offer.ManifestRaw, *sig)) {
    return errorf("REFUSING update %s: manifest signature invalid", offer.Version);
  }

  // From here on only signed fields decide.
  manifest m;
  if (hv::Error err = decodeManifest(offer.ManifestRaw, &m)) return errorf("manifest unparseable: %w", err);
  std::string signedChannel = m.Channel.empty() ? "stable" : m.Channel;
  if (signedChannel != channel) {
    return errorf("REFUSING update %s: signed channel %q != our channel %q", m.Version, signedChannel, channel);
  }
  std::optional<int> order = compareVersions(m.Version, s.version);
  if (!order) return errorf("REFUSING update: unparseable version (offered %q, running %q)", m.Version, s.version);
  if (*order < 0) return errorf("REFUSING downgrade: offered %s is older than running %s", m.Version, s.version);
  if (*order == 0) return {};
  auto it = m.Platforms.find(std::string(kPlatform));
  if (it == m.Platforms.end()) return errorf("release %s has no artifact for %s", m.Version, kPlatform);
  if (!has_prefix_fold_ascii(it->second.URL, "https://")) return Error::make("REFUSING non-https artifact url");
  return apply(ctx, s, m.Version, it->second.URL, it->second.SHA256);
}

}  // namespace hv::updater
