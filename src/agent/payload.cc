#include "agent/payload.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "agent/params.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/unicode.h"

namespace hv::agent {
namespace {

// A message the checks accept takes at least this much of the payload's text:
// {"role":"user","content":"x"}.
constexpr size_t kMinMessageBytes = 29;

// The payload as sent. Keys match exactly or without regard to case; any other key is refused.
struct UnitPayload {
  std::string type;
  std::string model_id;
  // The messages up to the first one the checks refuse, which is all a refusal names.
  std::vector<executor::Message> messages;
  bool message_refused = false;
  size_t message_room = 0;  // what the list is sized to when its first message is kept
  std::string prompt;
  Params params;
};

bool allowed_role(std::string_view role) {
  static constexpr std::array<std::string_view, 4> kRoles = {"system", "user", "assistant", "tool"};
  for (std::string_view r : kRoles) {
    if (role == r) return true;
  }
  return false;
}

bool accepted(const executor::Message& m) { return allowed_role(m.role) && !trim_space(m.content).empty(); }

// Keeps a message read, unless one before it was refused: a list of a million empty elements costs
// one message, not a million.
void keep(UnitPayload* p, executor::Message m) {
  if (p->message_refused) return;
  p->message_refused = !accepted(m);
  if (p->messages.empty() && !p->message_refused) p->messages.reserve(p->message_room);
  p->messages.push_back(std::move(m));
}

Error read_messages(json::Value& x, json::Decoder& d, UnitPayload* p) {
  if (x.is_null()) return {};
  // A repeated key replaces the list, as a second assignment would.
  std::vector<executor::Message>().swap(p->messages);
  p->message_refused = false;
  // The list is sized once, never grown (growing holds the old and the new copy at once): for as
  // many elements as the array has, but no more than the rest of the payload could hold in
  // accepted messages plus the one refused.
  size_t rest = d.source().size() - x.begin;
  p->message_room = std::min(json::count_items(x, d), rest / kMinMessageBytes + 1);
  executor::Message m;
  json::ObjectReader r("executor.Message");
  r.field("role", &m.role).field("content", &m.content);
  return json::read_array(x, d, "[]executor.Message", [&](json::Value& item, json::Decoder& dd) {
    // A null element is a message with nothing in it; the role check refuses it later.
    m = executor::Message();
    Error err = r.read(item, dd);
    keep(p, std::move(m));
    return err;
  });
}

// Reads the first value of the payload strictly; `end` gets where it ends.
Error decode_payload(std::string_view payload, UnitPayload* p, size_t* end) {
  json::ObjectReader r("agent.unitPayload");
  r.field("type", &p->type)
      .field("model_id", &p->model_id)
      .field("messages", [p](json::Value& x, json::Decoder& d) { return read_messages(x, d, p); })
      .field("prompt", &p->prompt)
      .field("params", [p](json::Value& x, json::Decoder& d) { return p->params.read(x, d); });
  return json::unmarshal_first(
      payload, [&r](json::Value& v, json::Decoder& d) { return r.read(v, d); }, json::Mode::kStrict, end);
}

}  // namespace

Result<ParsedUnit> parse_unit(std::string_view payload) {
  UnitPayload p;
  size_t end = 0;
  if (Error err = decode_payload(payload, &p, &end)) return fail(errorf("malformed unit: %w", err));
  if (!json::only_space(payload.substr(end))) return fail(Error::make("trailing data after unit"));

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
