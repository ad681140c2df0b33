// The six operations the agent asks of the control plane, each a thin layer over the exchange.

#include "base/format.h"
#include "base/unicode.h"
#include "client/exchange.h"

#include <hv/build_config.h>

namespace hv::client {

namespace {

constexpr int64_t kDefaultLeaseSeconds = 300;

// An integer field that the control plane's records declare as a plain int.
json::ReadFn int_field(int64_t* out) {
  // The reader keeps the pointer, so out must live until decoding has finished. A JSON null leaves
  // its value as it was.
  return [out](const json::Value& v, json::Decoder& d) -> hv::Error {
    if (v.is_null()) return {};
    if (!v.is_number()) return d.type_error(v, "int");
    std::optional<int64_t> n = v.to_int64();
    if (!n) return d.type_error("number " + v.text, "int");
    *out = *n;
    return {};
  };
}

// Reads a whole body into a record; `type` names the record in a top-level type error.
hv::Error decode_record(std::string_view body, const json::ObjectReader& r, std::string_view type) {
  return json::unmarshal(body, [&](json::Value& v, json::Decoder& d) -> hv::Error {
    // An array, string or number at the top level fails here under the record's own name; null is
    // passed on to the reader like an object.
    if (!v.is_null() && !v.is_object()) return d.type_error(v, type);
    return r.read(v, d);
  });
}

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

}  // namespace

hv::Error decode_unit(std::string_view body, Unit* out) {
  // The payload is collected as raw JSON text and handed to the unit afterwards, so inline_payload
  // stays untouched when the member is absent.
  json::Raw payload;
  json::ObjectReader r("Unit");
  r.field("unit_id", &out->unit_id)
      .field("job_id", &out->job_id)
      .field("model_id", &out->model_id)
      .field("attempt", int_field(&out->attempt))
      .field("payload_ref", &out->payload_ref)
      .field("inline_payload", &payload)
      .field("lease_seconds", int_field(&out->lease_seconds));
  // The error is held back until the payload has been moved. On failure out may be partly filled;
  // poll then drops the whole unit.
  hv::Error err = decode_record(body, r, "client.Unit");
  if (payload.present) out->inline_payload = std::move(payload.text);
  return err;
}

hv::Error decode_enroll(std::string_view body, std::string* node_id, std::string* claim_code) {
  json::ObjectReader r("enrollResponse");
  r.field("node_id", node_id).field("claim_code", claim_code);
  return decode_record(body, r, "client.enrollResponse");
}

hv::Error decode_models(std::string_view body, int64_t* cached, json::Raw* unknown) {
  json::ObjectReader r("modelsResponse");
  // "unknown" stays undecoded because a count can only be interpreted against the references that
  // were sent, which report_models has and this decoder does not.
  r.field("cached", int_field(cached)).field("unknown", unknown);
  return decode_record(body, r, "client.modelsResponse");
}

Client make_client(const std::string& base_url, const std::string& node_id, const std::string& secret) {
  Client c;
  // Only a blank URL is replaced. Any other is stored as given, and endpoint trims and checks it
  // on each request, so a malformed URL shows up at the first call rather than here.
  c.base_url = trim_space(base_url).empty() ? std::string(build::kDefaultApiUrl) : base_url;
  c.node_id = node_id;
  c.secret = secret;
  // Each client made here gets its own HttpClient, which copies of the Client share; the
  // process-wide default serves only a Client whose pointer is null.
  c.http_client = new_http_client();
  return c;
}

hv::Result<std::pair<std::string, std::string>> Client::enroll(const Context& ctx, const std::string& fingerprint,
                                                               const std::string& pubkey) const {
  std::string fp = trimmed(fingerprint);
  std::string key = trimmed(pubkey);
  if (fp.empty() || key.empty()) return fail(refuse("enroll", "fingerprint and pubkey required"));
  std::string node_id;
  std::string claim_code;
  // Sent unsigned, since enrolling is what yields the node id that a signed request must carry.
  // The decoder writes into the two local strings while exchange runs.
  Outcome o = exchange(
      *this, ctx, "enroll", "POST", "/node/enroll",
      [&](json::Writer& w) { w.begin_object().member("fingerprint", fp).member("pubkey", key).end_object(); },
      [&](std::string_view body) { return decode_enroll(body, &node_id, &claim_code); }, false);
  if (o.err) return fail(o.err);
  node_id = trimmed(node_id);
  claim_code = trimmed(claim_code);
  // A 204 or a blank 2xx body counts as success in roundtrip and leaves both strings empty, so
  // this check is what turns such an answer into an error.
  if (node_id.empty() || claim_code.empty()) return fail(refuse("enroll", "response missing node_id or claim_code"));
  return std::pair{node_id, claim_code};
}

hv::Error Client::claim(const Context& ctx, const std::string& owner_bearer, const std::string& claim_code) const {
  std::string token = trimmed(owner_bearer);
  std::string code = trimmed(claim_code);
  if (token.empty()) return refuse("claim", "owner bearer required");
  if (code.empty()) return refuse("claim", "claim code required");
  // Goes to roundtrip directly because the claim is authorised by the owner's bearer token instead
  // of the node's signature. The null decoder means the answer's body is ignored on success.
  Outcome o = roundtrip(
      *this, ctx, "claim", "POST", "/gamer/claim",
      [&](json::Writer& w) { w.begin_object().member("claim_code", code).end_object(); }, nullptr,
      [&](HttpRequest& req, const std::string&, const std::string&) -> hv::Error {
        req.headers.emplace_back("Authorization", "Bearer " + token);
        return {};
      });
  // Already claimed (by this owner or before a restart): the node is where it should be.
  if (o.status == 409) return {};
  return o.err;
}

hv::Result<Client::ModelsAnswer> Client::report_models(const Context& ctx, const std::vector<std::string>& model_refs) const {
  std::vector<std::string> refs = normalize_model_refs(model_refs);
  // An empty input list is still reported, as an empty array. Only a list that had entries and
  // lost them all, such as one holding just blanks, is refused.
  if (!model_refs.empty() && refs.empty()) return fail(refuse("models", "no usable model ids after normalization"));
  // The limit applies after duplicates are dropped: 300 references with 50 repeats leave 250 and
  // pass, while 257 distinct ones are refused.
  if (refs.size() > kMaxModelRefs) {
    return fail(refuse("models", sprintf("too many models reported: %d", static_cast<int64_t>(refs.size()))));
  }
  ModelsAnswer answer;
  json::Raw unknown;
  Outcome o = exchange(
      *this, ctx, "models", "POST", "/node/models",
      [&](json::Writer& w) { w.begin_object().member("model_ids", refs).end_object(); },
      [&](std::string_view body) { return decode_models(body, &answer.cached, &unknown); }, true);
  if (o.err) return fail(o.err);
  // The comparison uses the normalized list, the one actually sent. With 3 references sent, a
  // count of 3 names all of them, while a count of 2 names none because it cannot say which.
  answer.unknown = parse_unknown(unknown.text, refs);
  return answer;
}

hv::Error Client::report_benchmark(const Context& ctx, const std::string& gpu_name, int64_t vram_mb, double tok_per_sec) const {
  std::string name = trimmed(gpu_name);
  // Each measurement is optional: a blank name or a value that is not positive is left out of the
  // request rather than sent as empty or zero, and one usable value is enough to report.
  bool has_name = !name.empty();
  bool has_vram = vram_mb > 0;
  bool has_rate = tok_per_sec > 0;  // false for NaN
  if (!has_name && !has_vram && !has_rate) return refuse("benchmark", "nothing to report");
  Outcome o = exchange(
      *this, ctx, "benchmark", "POST", "/node/benchmark",
      [&](json::Writer& w) {
        w.begin_object();
        if (has_name) w.member("gpu_name", name);
        if (has_vram) w.member("vram_mb", vram_mb);
        if (has_rate) w.member("benchmark_tok_s", tok_per_sec);
        w.end_object();
      },
      nullptr, true);
  return o.err;
}

hv::Result<std::optional<Unit>> Client::poll(const Context& ctx) const {
  Unit unit;
  // The request body is "{}" and not empty, and those two bytes are what gets signed.
  Outcome o = exchange(
      *this, ctx, "poll", "POST", "/node/poll", [](json::Writer& w) { w.begin_object().end_object(); },
      [&](std::string_view body) { return decode_unit(body, &unit); }, true);
  if (o.err) return fail(o.err);
  // Must come before the unit_id check, because a 204 leaves the unit unfilled and would otherwise
  // be reported as a bad lease.
  if (o.status == 204) return std::optional<Unit>();
  if (trim_space(unit.unit_id).empty()) return fail(refuse("poll", "lease response has no unit_id"));
  // The payload is raw JSON text, so an explicit null arrives as the word null and is treated as
  // no payload.
  if (unit.inline_payload && trim_space(*unit.inline_payload) == "null") unit.inline_payload.reset();
  // Raises the attempt to the lowest value submit_result accepts, so that a result can be sent
  // back with it. The lease length gets a default in the same way.
  if (unit.attempt < 1) unit.attempt = 1;
  if (unit.lease_seconds < 1) unit.lease_seconds = kDefaultLeaseSeconds;
  return std::optional<Unit>(std::move(unit));
}

hv::Error Client::submit_result(const Context& ctx, const UnitResult& r) const {
  // Works on a copy because r is const and the trimmed values are what must be both checked and
  // sent. The checks run in order, so the first bad field decides the message.
  UnitResult sent = r;
  sent.unit_id = trimmed(r.unit_id);
  sent.output_ref = trimmed(r.output_ref);
  sent.output_hash = trimmed(r.output_hash);
  if (sent.unit_id.empty()) return refuse("result", "unit_id required");
  if (sent.attempt < 1) return refuse("result", "attempt must be >= 1");
  if (sent.output_ref.empty()) return refuse("result", "output_ref required");
  if (sent.output_hash.empty()) return refuse("result", "output_hash required");
  // Zero tokens are accepted; only negative counts are refused.
  if (sent.tokens_in < 0 || sent.tokens_out < 0) return refuse("result", "token counts must be >= 0");
  // output_text goes out exactly as given, neither trimmed nor checked, so an empty text is still
  // written as a member.
  Outcome o = exchange(
      *this, ctx, "result", "POST", "/node/result",
      [&](json::Writer& w) {
        w.begin_object()
            .member("unit_id", sent.unit_id)
            .member("attempt", sent.attempt)
            .member("output_ref", sent.output_ref)
            .member("output_hash", sent.output_hash)
            .member("output_text", sent.output_text)
            .member("tokens_in", sent.tokens_in)
            .member("tokens_out", sent.tokens_out)
            .end_object();
      },
      nullptr, true);
  return o.err;
}

}  // namespace hv::client
