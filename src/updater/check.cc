// The first half of an update cycle: ask the control plane for the current release of our channel
// and accept it only under a valid signature of the built-in key, for our channel, newer than us,
// with an https artifact for this platform.
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/http.h"
#include "base/json_decode.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/url.h"
#include "updater/internal.h"

namespace hv::updater {

namespace {

using std::chrono::seconds;

constexpr size_t kMaxOfferBytes = 1048576;

HttpOptions check_options() {
  HttpOptions o;
  o.overall_timeout = seconds(30);
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.proxy = ProxyMode::kEnvironment;
  return o;
}

std::string update_url(const Settings& s, const std::string& channel) {
  std::string base = s.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::map<std::string, std::string> q{{"version", s.version}, {"channel", channel}};
  std::string node = s.node_id ? s.node_id() : "";
  if (!node.empty()) q["node"] = node;
  return base + "/agent/update?" + form_query(q);
}

// A stream decoder's view of a body that ends early: nothing at all is "EOF", a value cut short
// "unexpected EOF".
hv::Error decode_error(std::string_view body, const hv::Error& err) {
  if (json::only_space(body)) return Error::make("EOF");
  const json::SyntaxError* se = as<json::SyntaxError>(err);
  if (se && se->offset >= body.size()) return Error::make("unexpected EOF");
  return err;
}

}  // namespace

hv::Error decode_offer(std::string_view body, UpdateOffer* out) {
  json::ObjectReader r("updateOffer");
  r.field("version", &out->version).field("manifest_raw", &out->manifest_raw).field("manifest_sig", &out->manifest_sig);
  hv::Error err = json::unmarshal_first(
      body,
      [&](json::Value& v, json::Decoder& d) -> hv::Error {
        if (!v.is_null() && !v.is_object()) return d.type_error(v, "updater.updateOffer");
        return r.read(v, d);
      },
      json::Mode::kLenient, nullptr);
  if (as<json::SyntaxError>(err)) return decode_error(body, err);
  return err;
}

namespace {

hv::Error read_artifact(json::Value& v, json::Decoder& d, Artifact* out) {
  if (!v.is_null() && !v.is_object()) return d.type_error(v, "updater.artifact");
  json::ObjectReader r("artifact");
  r.field("url", &out->url).field("sha256", &out->sha256);
  return r.read(v, d);
}

}  // namespace

hv::Error decode_manifest(std::string_view text, Manifest* out) {
  json::ObjectReader r("manifest");
  r.field("version", &out->version)
      .field("channel", &out->channel)
      .field("platforms", [out](json::Value& pv, json::Decoder& pd) {
        return json::read_map(pv, pd, "map[string]updater.artifact",
                              [out](const std::string& key, json::Value& av, json::Decoder& ad) {
                                Artifact a;  // a repeated key starts afresh
                                hv::Error err = read_artifact(av, ad, &a);
                                out->platforms[key] = std::move(a);
                                return err;
                              });
      });
  return json::unmarshal(text, [&](json::Value& v, json::Decoder& d) -> hv::Error {
    if (!v.is_null() && !v.is_object()) return d.type_error(v, "updater.manifest");
    return r.read(v, d);
  });
}

hv::Error check_once(const Context& ctx, const Settings& s) {
  if (!has_prefix_fold_ascii(s.base_url, "https://")) {
    return errorf("REFUSING update check over non-https control plane (%s)", s.base_url);
  }
  remove_stale_downloads(s);

  const std::string channel = s.channel.empty() ? "stable" : s.channel;
  HttpRequest req;
  req.url = update_url(s, channel);
  // The request layer refuses nothing of this kind itself, and such a URL must not reach the wire.
  if (hv::Error err = check_url_chars(req.url)) return err;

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
  HttpClient client(check_options());
  HttpResult res = client.send(ctx, req, sink);
  if (!res.got_response()) return res.err;
  if (res.response.status == 204) return {};
  if (res.response.status != 200) return errorf("update check: HTTP %d", res.response.status);

  UpdateOffer offer;
  if (hv::Error err = decode_offer(body, &offer)) {
    // A transfer that broke off explains an incomplete offer better than the parser does.
    if (res.err && !res.err.same(enough)) err = res.err;
    return errorf("update check: bad body: %w", err);
  }

  std::optional<std::string> key = decode_base64(s.public_key);
  if (!key || key->size() != 32) return Error::make("embedded public key broken");
  std::optional<std::string> sig = decode_base64(offer.manifest_sig);
  if (!sig || !ed25519_verify(*key, offer.manifest_raw, *sig)) {
    return errorf("REFUSING update %s: manifest signature invalid", offer.version);
  }

  // From here on only signed fields decide.
  Manifest m;
  if (hv::Error err = decode_manifest(offer.manifest_raw, &m)) return errorf("manifest unparseable: %w", err);
  std::string signed_channel = m.channel.empty() ? "stable" : m.channel;
  if (signed_channel != channel) {
    return errorf("REFUSING update %s: signed channel %q != our channel %q", m.version, signed_channel, channel);
  }
  std::optional<int> order = compare_versions(m.version, s.version);
  if (!order) return errorf("REFUSING update: unparseable version (offered %q, running %q)", m.version, s.version);
  if (*order < 0) return errorf("REFUSING downgrade: offered %s is older than running %s", m.version, s.version);
  if (*order == 0) return {};
  auto it = m.platforms.find(std::string(kPlatform));
  if (it == m.platforms.end()) return errorf("release %s has no artifact for %s", m.version, kPlatform);
  if (!has_prefix_fold_ascii(it->second.url, "https://")) return Error::make("REFUSING non-https artifact url");
  return apply(ctx, s, m.version, it->second.url, it->second.sha256);
}

}  // namespace hv::updater
