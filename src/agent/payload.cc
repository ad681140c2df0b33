#include "agent/payload.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/unicode.h"

namespace hv::agent {
namespace {

// The payload as sent. Keys match exactly or without regard to case; any other key is refused.
struct UnitPayload {
  std::string type;
  std::string model_id;
  std::vector<executor::Message> messages;
  std::string prompt;
  std::map<std::string, json::Value> params;
};

bool allowed_role(std::string_view role) {
  static constexpr std::array<std::string_view, 4> kRoles = {"system", "user", "assistant", "tool"};
  for (std::string_view r : kRoles) {
    if (role == r) return true;
  }
  return false;
}

// Names that would ask a node to run, fetch or touch something beyond plain generation.
bool forbidden_param(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kForbidden = {
      "command", "cmd",      "exec",     "execute",    "script",     "shell",   "bash",   "sh",
      "eval",    "spawn",    "run",      "entrypoint", "dockerfile", "image",   "binary", "code",
      "download", "callback", "webhook", "url",        "fetch",      "file",    "path",   "system_cmd"};
  std::string lower = to_lower(name);
  for (std::string_view f : kForbidden) {
    if (lower == f) return true;
  }
  return false;
}

bool is_scalar(const json::Value& v) { return v.is_bool() || v.is_number() || v.is_string(); }

Error read_message(const json::Value& v, json::Decoder& d, std::vector<executor::Message>* out) {
  // A null element is a message with nothing in it; the role check refuses it later.
  executor::Message m;
  json::ObjectReader r("executor.Message");
  r.field("role", &m.role).field("content", &m.content);
  Error err = r.read(v, d);
  out->push_back(std::move(m));
  return err;
}

Error decode_payload(const json::Value& v, std::string_view source, UnitPayload* p) {
  json::Decoder d(source, json::Mode::kStrict);
  json::ObjectReader r("agent.unitPayload");
  r.field("type", &p->type)
      .field("model_id", &p->model_id)
      .field("messages",
             [p](const json::Value& x, json::Decoder& dec) -> Error {
               if (x.is_null()) return {};
               // A repeated key replaces the list, as a second assignment would.
               p->messages.clear();
               return json::read_array(x, dec, "[]executor.Message", [p](const json::Value& item, json::Decoder& dd) {
                 return read_message(item, dd, &p->messages);
               });
             })
      .field("prompt", &p->prompt)
      .field("params", [p](const json::Value& x, json::Decoder& dec) -> Error {
        if (x.is_null()) return {};
        return json::read(x, dec, &p->params);
      });
  return r.read(v, d);
}

// 2^63: the first double whose integer part does not fit int64.
constexpr double kInt64Limit = 9223372036854775808.0;

}  // namespace

Error apply_params(executor::Request& req, const std::map<std::string, json::Value>& params) {
  for (const auto& [name, value] : params) {
    if (forbidden_param(name)) return errorf("forbidden param %q", name);
    if (value.is_null() || is_scalar(value)) continue;
    if (value.is_array()) {
      for (const json::Value& item : value.items) {
        if (!is_scalar(item)) return errorf("param %q has a non-scalar array element", name);
      }
      continue;
    }
    return errorf("param %q is not a scalar or scalar array", name);
  }

  if (auto it = params.find("max_tokens"); it != params.end() && it->second.is_number()) {
    std::optional<double> n = it->second.to_double();
    // A count too large for the integer type is as good as no limit; the backends read anything
    // below 1 as "not given".
    if (n && *n > 0 && *n < kInt64Limit) req.max_tokens = static_cast<int64_t>(*n);
  }
  if (auto it = params.find("temperature"); it != params.end() && it->second.is_number()) {
    std::optional<double> t = it->second.to_double();
    if (t && *t >= 0) req.temperature = *t;
  }
  return {};
}

Result<ParsedUnit> parse_unit(std::string_view payload) {
  Result<json::FirstValue> first = json::parse_first(payload);
  if (!first) return fail(errorf("malformed unit: %w", first.error()));
  UnitPayload p;
  if (Error err = decode_payload(first->value, payload, &p)) return fail(errorf("malformed unit: %w", err));
  if (!json::only_space(payload.substr(first->end))) return fail(Error::make("trailing data after unit"));

  if (p.type != "inference") return fail(errorf("type %q is not inference", p.type));
  std::string model_id(trim_space(p.model_id));
  if (model_id.empty()) return fail(Error::make("model_id required"));
  bool has_prompt = !trim_space(p.prompt).empty();
  bool has_messages = !p.messages.empty();
  if (has_prompt == has_messages) return fail(Error::make("exactly one of messages or prompt required"));
  for (size_t i = 0; i < p.messages.size(); ++i) {
    const executor::Message& m = p.messages[i];
    if (!allowed_role(m.role)) return fail(errorf("message %d has role %q", i, m.role));
    if (trim_space(m.content).empty()) return fail(errorf("message %d has empty content", i));
  }

  ParsedUnit out;
  out.request.prompt = std::move(p.prompt);
  out.request.messages = std::move(p.messages);
  if (Error err = apply_params(out.request, p.params)) return fail(err);
  out.model_id = std::move(model_id);
  return out;
}

}  // namespace hv::agent
