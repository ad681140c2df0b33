// The six operations the agent asks of the control plane, each a thin layer over the exchange.

#include "base/format.h"
#include "base/text.h"
#include "client/exchange.h"

#include <hv/build_config.h>

namespace hv::client {

namespace {

constexpr int64_t kDefaultLeaseSeconds = 300;

// An integer field that the control plane's records declare as a plain int.
json::ReadFn int_field(int64_t* out) {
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
  auto v = json::parse(body);
  if (!v) return v.error();
  json::Decoder d(body);
  if (!v->is_null() && !v->is_object()) return d.type_error(*v, type);
  return r.read(*v, d);
}

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

}  // namespace

hv::Error decodeUnit(std::string_view body, Unit* out) {
  json::Raw payload;
  json::ObjectReader r("Unit");
  r.field("unit_id", &out->UnitID)
      .field("job_id", &out->JobID)
      .field("model_id", &out->ModelID)
      .field("attempt", int_field(&out->Attempt))
      .field("payload_ref", &out->PayloadRef)
      .field("inline_payload", &payload)
      .field("lease_seconds", int_field(&out->LeaseSeconds));
  hv::Error err = decode_record(body, r, "client.Unit");
  if (payload.present) out->InlinePayload = std::move(payload.text);
  return err;
}

hv::Error decodeEnroll(std::string_view body, std::string* nodeID, std::string* claimCode) {
  json::ObjectReader r("enrollResponse");
  r.field("node_id", nodeID).field("claim_code", claimCode);
  return decode_record(body, r, "client.enrollResponse");
}

hv::Error decodeModels(std::string_view body, int64_t* cached, json::Raw* unknown) {
  json::ObjectReader r("modelsResponse");
  r.field("cached", int_field(cached)).field("unknown", unknown);
  return decode_record(body, r, "client.modelsResponse");
}

Client New(const std::string& baseURL, const std::string& nodeID, const std::string& secret) {
  Client c;
  c.BaseURL = trim_space(baseURL).empty() ? std::string(build::kDefaultAPIURL) : baseURL;
  c.NodeID = nodeID;
  c.Secret = secret;
  c.HTTPClient = NewHTTPClient();
  return c;
}

hv::Result<std::pair<std::string, std::string>> Client::Enroll(const Context& ctx, const std::string& fingerprint,
                                                               const std::string& pubkey) const {
  std::string fp = trimmed(fingerprint);
  std::string key = trimmed(pubkey);
  if (fp.empty() || key.empty()) return fail(refuse("enroll", "fingerprint and pubkey required"));
  std::string nodeID;
  std::string claimCode;
  Outcome o = do_(
      *this, ctx, "enroll", "POST", "/node/enroll",
      [&](json::Writer& w) { w.begin_object().member("fingerprint", fp).member("pubkey", key).end_object(); },
      [&](std::string_view body) { return decodeEnroll(body, &nodeID, &claimCode); }, false);
  if (o.err) return fail(o.err);
  nodeID = trimmed(nodeID);
  claimCode = trimmed(claimCode);
  if (nodeID.empty() || claimCode.empty()) return fail(refuse("enroll", "response missing node_id or claim_code"));
  return std::pair{nodeID, claimCode};
}

hv::Error Client::Claim(const Context& ctx, const std::string& ownerBearer, const std::string& claimCode) const {
  std::string token = trimmed(ownerBearer);
  std::string code = trimmed(claimCode);
  if (token.empty()) return refuse("claim", "owner bearer required");
  if (code.empty()) return refuse("claim", "claim code required");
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

hv::Result<Client::ModelsAnswer> Client::ReportModels(const Context& ctx, const std::vector<std::string>& modelRefs) const {
  std::vector<std::string> refs = normalizeModelRefs(modelRefs);
  if (!modelRefs.empty() && refs.empty()) return fail(refuse("models", "no usable model ids after normalization"));
  if (refs.size() > kMaxModelRefs) {
    return fail(refuse("models", sprintf("too many models reported: %d", static_cast<int64_t>(refs.size()))));
  }
  ModelsAnswer answer;
  json::Raw unknown;
  Outcome o = do_(
      *this, ctx, "models", "POST", "/node/models",
      [&](json::Writer& w) { w.begin_object().member("model_ids", refs).end_object(); },
      [&](std::string_view body) { return decodeModels(body, &answer.Cached, &unknown); }, true);
  if (o.err) return fail(o.err);
  answer.Unknown = parseUnknown(unknown.text, refs);
  return answer;
}

hv::Error Client::ReportBenchmark(const Context& ctx, const std::string& gpuName, int64_t vramMB, double tokPerSec) const {
  std::string name = trimmed(gpuName);
  bool hasName = !name.empty();
  bool hasVRAM = vramMB > 0;
  bool hasRate = tokPerSec > 0;  // false for NaN
  if (!hasName && !hasVRAM && !hasRate) return refuse("benchmark", "nothing to report");
  Outcome o = do_(
      *this, ctx, "benchmark", "POST", "/node/benchmark",
      [&](json::Writer& w) {
        w.begin_object();
        if (hasName) w.member("gpu_name", name);
        if (hasVRAM) w.member("vram_mb", vramMB);
        if (hasRate) w.member("benchmark_tok_s", tokPerSec);
        w.end_object();
      },
      nullptr, true);
  return o.err;
}

hv::Result<std::optional<Unit>> Client::Poll(const Context& ctx) const {
  Unit unit;
  Outcome o = do_(
      *this, ctx, "poll", "POST", "/node/poll", [](json::Writer& w) { w.begin_object().end_object(); },
      [&](std::string_view body) { return decodeUnit(body, &unit); }, true);
  if (o.err) return fail(o.err);
  if (o.status == 204) return std::optional<Unit>();
  if (trim_space(unit.UnitID).empty()) return fail(refuse("poll", "lease response has no unit_id"));
  if (unit.InlinePayload && trim_space(*unit.InlinePayload) == "null") unit.InlinePayload.reset();
  if (unit.Attempt < 1) unit.Attempt = 1;
  if (unit.LeaseSeconds < 1) unit.LeaseSeconds = kDefaultLeaseSeconds;
  return std::optional<Unit>(std::move(unit));
}

hv::Error Client::SubmitResult(const Context& ctx, const Result& r) const {
  Result sent = r;
  sent.UnitID = trimmed(r.UnitID);
  sent.OutputRef = trimmed(r.OutputRef);
  sent.OutputHash = trimmed(r.OutputHash);
  if (sent.UnitID.empty()) return refuse("result", "unit_id required");
  if (sent.Attempt < 1) return refuse("result", "attempt must be >= 1");
  if (sent.OutputRef.empty()) return refuse("result", "output_ref required");
  if (sent.OutputHash.empty()) return refuse("result", "output_hash required");
  if (sent.TokensIn < 0 || sent.TokensOut < 0) return refuse("result", "token counts must be >= 0");
  Outcome o = do_(
      *this, ctx, "result", "POST", "/node/result",
      [&](json::Writer& w) {
        w.begin_object()
            .member("unit_id", sent.UnitID)
            .member("attempt", sent.Attempt)
            .member("output_ref", sent.OutputRef)
            .member("output_hash", sent.OutputHash)
            .member("output_text", sent.OutputText)
            .member("tokens_in", sent.TokensIn)
            .member("tokens_out", sent.TokensOut)
            .end_object();
      },
      nullptr, true);
  return o.err;
}

}  // namespace hv::client
