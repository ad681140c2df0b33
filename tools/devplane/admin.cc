// The admin API: state, queueing units, claiming and forgetting nodes, scripted faults, the
// update offer, and the request log.
#include <algorithm>
#include <cctype>
#include <limits>

#include "plane.h"

namespace devplane {
namespace {

// Once the log is longer than this, record_request drops the oldest entries and counts them.
constexpr size_t kMaxLoggedRequests = 10000;
// Applies to each logged request: a longer body is cut to 1048576 bytes and its entry marked
// body_truncated.
constexpr size_t kMaxLoggedBody = 1 << 20;
constexpr int64_t kMaxOversize = 256LL << 20;

// Returns nullopt with the reason in *err. Members it does not know are ignored.
std::optional<Unit> parse_unit(const OrderedJson& j, std::string* err) {
  if (!j.is_object()) {
    *err = "each unit must be a JSON object";
    return std::nullopt;
  }
  Unit u;
  // Trimming serves only the blank check; the id is stored with its spaces, and later comparisons
  // see them.
  if (!get_string(j, "unit_id", &u.unit_id) || trim(u.unit_id).empty()) {
    *err = "unit_id must be a non-empty string";
    return std::nullopt;
  }
  // Puts the unit's id into the message, so that the faulty entry can be found in a large batch.
  auto bad = [&](const char* what) {
    *err = "unit " + u.unit_id + ": " + what;
    return std::nullopt;
  };
  if (!get_string(j, "job_id", &u.job_id)) return bad("job_id must be a string");
  if (!get_string(j, "model_id", &u.model_id)) return bad("model_id must be a string");
  if (!get_string(j, "payload_ref", &u.payload_ref)) return bad("payload_ref must be a string");
  if (!get_string(j, "node_id", &u.for_node)) return bad("node_id must be a string");
  if (!get_int(j, "lease_seconds", &u.lease_seconds)) return bad("lease_seconds must be an integer");
  if (auto it = j.find("inline_payload"); it != j.end()) u.payload = dump(*it);
  // Read after inline_payload, so it wins when both are given. The string is stored without being
  // parsed, which lets a test queue a payload that is not valid JSON.
  if (auto it = j.find("inline_payload_raw"); it != j.end()) {
    if (!it->is_string()) return bad("inline_payload_raw must be a string");
    u.payload = it->get<std::string>();
    if (trim(*u.payload).empty()) return bad("inline_payload_raw must not be blank");
  }
  return u;
}

// Converts one fault and refuses values that make no sense together. *err must be empty on entry,
// because the end of the function takes any text in it as a failure.
std::optional<Fault> parse_fault(const OrderedJson& j, std::string* err) {
  if (!j.is_object()) {
    *err = "a fault must be a JSON object";
    return std::nullopt;
  }
  Fault f;
  // Optionals keep a member that was left out apart from an explicit 0; truncate_bytes 0, for
  // example, is a real setting, while leaving it out gives -1, meaning off.
  std::optional<int64_t> count, status, delay, oversize, truncate, stall_after, stall_ms;
  bool ok = get_string(j, "path", &f.path) && get_string(j, "method", &f.method) &&
            get_int(j, "count", &count) && get_int(j, "status", &status) &&
            get_string(j, "content_type", &f.content_type) && get_int(j, "delay_ms", &delay) &&
            get_bool(j, "drop", &f.drop) && get_int(j, "oversize_bytes", &oversize) &&
            get_string(j, "redirect", &f.redirect) && get_int(j, "truncate_bytes", &truncate) &&
            get_bool(j, "chunked", &f.chunked) &&
            get_int(j, "stall_after_bytes", &stall_after) && get_int(j, "stall_ms", &stall_ms);
  if (!ok) {
    *err = "fault member of the wrong type";
    return std::nullopt;
  }
  if (f.path.empty() || f.path.front() != '/') {
    *err = "fault path must start with /";
    return std::nullopt;
  }
  // A string is used as it stands and other JSON is serialised; null counts as no body.
  if (auto it = j.find("body"); it != j.end() && !it->is_null()) {
    f.body = it->is_string() ? it->get<std::string>() : dump(*it);
  }
  f.count = count.value_or(1);
  // Clamped before narrowing, so that a huge value cannot wrap into a valid code: 4294967496 would
  // become 200 as a 32-bit int, but here becomes 1000 and is refused below. 0 means no status was
  // set.
  f.status = static_cast<int>(std::clamp<int64_t>(status.value_or(0), -1, 1000));
  f.delay_ms = std::max<int64_t>(0, delay.value_or(0));
  f.oversize_bytes = oversize.value_or(-1);
  f.truncate_bytes = truncate.value_or(-1);
  f.stall_after_bytes = stall_after.value_or(-1);
  f.stall_ms = std::max<int64_t>(0, stall_ms.value_or(0));
  // A count of -1 keeps the fault armed until a reset, as take_fault only counts down positive
  // values. In the last check, a body, content_type or stall_ms alone does not count as an effect.
  if (f.count == 0 || f.count < -1) {
    *err = "fault count must be positive or -1";
  } else if (f.status != 0 && (f.status < 100 || f.status > 599)) {
    *err = "fault status must be 100..599";
  } else if (f.oversize_bytes > kMaxOversize) {
    *err = "oversize_bytes too large";
  } else if (f.status == 0 && f.delay_ms == 0 && !f.drop && f.oversize_bytes < 0 &&
             f.redirect.empty() && f.truncate_bytes < 0 && !f.chunked &&
             f.stall_after_bytes < 0) {
    *err = "fault does nothing";
  }
  if (!err->empty()) return std::nullopt;
  return f;
}
}  // namespace

// Members whose -1 means off are left out, and stall_ms appears only together with the stall it
// belongs to.
Json Fault::to_json() const {
  Json j = {{"path", path},         {"method", method},     {"count", count},
            {"status", status},     {"delay_ms", delay_ms}, {"drop", drop},
            {"redirect", redirect}, {"chunked", chunked},   {"content_type", content_type}};
  j["body"] = body ? Json(*body) : Json(nullptr);
  if (oversize_bytes >= 0) j["oversize_bytes"] = oversize_bytes;
  if (truncate_bytes >= 0) j["truncate_bytes"] = truncate_bytes;
  if (stall_after_bytes >= 0) {
    j["stall_after_bytes"] = stall_after_bytes;
    j["stall_ms"] = stall_ms;
  }
  return j;
}

// Holds the lock throughout, so nodes, units, faults and requests all belong to the same moment.
// Overdue leases are expired first, with the same instant that the remaining times are measured
// from.
Reply Plane::admin_state() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  expire_leases(now);
  Json nodes = Json::array();
  for (const auto& n : nodes_) {
    nodes.push_back({{"id", n.id},
                     {"fingerprint", n.fingerprint},
                     {"pubkey", n.secret},
                     {"claim_code", n.claim_code},
                     {"claimed", n.claimed},
                     {"claimed_by", n.claimed_by},
                     {"enrolled_at", n.enrolled_at}});
  }
  Json units = Json::array();
  for (const auto& u : units_) {
    Json j = {{"unit_id", u.unit_id},
              {"job_id", u.job_id},
              {"model_id", u.model_id},
              {"payload_ref", u.payload_ref},
              {"node_id", u.for_node},
              {"status", u.status},
              {"attempt", u.attempt},
              {"leased_to", u.leased_to},
              {"expired", u.expired},
              {"results", u.results}};
    // null tells a unit without a payload from one whose payload is an empty string.
    j["inline_payload_raw"] = u.payload ? Json(*u.payload) : Json(nullptr);
    j["lease_seconds"] = u.lease_seconds ? Json(*u.lease_seconds) : Json(nullptr);
    // The deadline is read only for a leased unit; in any other status the remaining time is 0.
    j["lease_remaining_ms"] =
        u.status == "leased"
            ? std::chrono::duration_cast<std::chrono::milliseconds>(u.lease_deadline - now).count()
            : 0;
    units.push_back(std::move(j));
  }
  Json faults = Json::array();
  for (const auto& f : faults_) faults.push_back(f.to_json());
  Json requests = Json::array();
  for (const auto& r : requests_) requests.push_back(r);
  Json state = {{"config",
                 {{"prefix", config_.prefix},
                  {"catalog", config_.catalog},
                  {"auto_claim", config_.auto_claim}}},
                {"nodes", nodes},
                {"units", units},
                {"benchmarks", benchmarks_},
                {"model_reports", model_reports_},
                {"update", {{"status", update_status_}, {"body", update_body_}}},
                {"update_requests", update_requests_},
                {"faults", faults},
                {"requests", requests},
                {"requests_dropped", requests_dropped_}};
  return json_reply(200, state);
}

// Returns an empty string on success, otherwise the error text. A batch goes in whole or not at
// all: every unit is parsed and checked for duplicates before the first is queued.
std::string Plane::add_units(std::string_view text) {
  std::string err;
  auto doc = parse_text<OrderedJson>(text, &err);
  if (!doc) return err;
  const OrderedJson* list = &*doc;
  if (doc->is_object()) {
    auto it = doc->find("units");
    if (it == doc->end()) return "expected an array of units or {\"units\": [...]}";
    list = &*it;
  }
  if (!list->is_array()) return "expected an array of units or {\"units\": [...]}";
  std::vector<Unit> batch;
  for (const auto& j : *list) {
    auto u = parse_unit(j, &err);
    if (!u) return err;
    batch.push_back(std::move(*u));
  }
  // Parsing needs no lock. The duplicate check and the append share one, or two calls with the
  // same unit_id could both pass the check.
  std::lock_guard lock(mu_);
  // Each unit is compared with the queue and with the batch entries before it, so it never matches
  // itself. For ids a, b, a the third round searches the first two and finds the duplicate.
  for (size_t i = 0; i < batch.size(); ++i) {
    auto same = [&](const Unit& u) { return u.unit_id == batch[i].unit_id; };
    if (std::any_of(units_.begin(), units_.end(), same) ||
        std::any_of(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(i), same)) {
      return "duplicate unit_id " + batch[i].unit_id;
    }
  }
  for (auto& u : batch) units_.push_back(std::move(u));
  // The units have been moved out, but the vector keeps its size, so the count is still right.
  if (!batch.empty()) log_line("queued " + std::to_string(batch.size()) + " unit(s)");
  return "";
}

Reply Plane::admin_units(const std::string& body) {
  std::string err = add_units(body);
  if (!err.empty()) return error_reply(400, err);
  // add_units has released its lock by now, so the total covers the whole queue and may include
  // units another request added in between.
  std::lock_guard lock(mu_);
  return json_reply(200, Json{{"units", units_.size()}});
}

// On a bad body parse_object leaves the answer in reply. The node pointer points into shared
// state, so it is used only while the lock is held.
Reply Plane::admin_claim(const std::string& body) {
  Reply reply;
  auto doc = parse_object(body, &reply);
  if (!doc) return reply;
  std::string id;
  if (!get_string(*doc, "node_id", &id) || id.empty()) return error_reply(400, "node_id required");
  std::lock_guard lock(mu_);
  Node* node = find_node(id);
  if (node == nullptr) return error_reply(404, "unknown node");
  // Refusing a second claim keeps the existing claimed_by from being overwritten.
  if (node->claimed) return error_reply(409, "already claimed");
  claim_node(*node, "admin");
  return json_reply(200, Json::object());
}

// Removes only the node's own entry; units_ is not touched here, so units naming the node stay
// queued.
Reply Plane::admin_forget(const std::string& body) {
  Reply reply;
  auto doc = parse_object(body, &reply);
  if (!doc) return reply;
  std::string id;
  if (!get_string(*doc, "node_id", &id) || id.empty()) return error_reply(400, "node_id required");
  std::lock_guard lock(mu_);
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.id == id; });
  if (it == nodes_.end()) return error_reply(404, "unknown node");
  nodes_.erase(it);
  log_line("forgot node " + id);
  return json_reply(200, Json::object());
}

Reply Plane::admin_fault(const std::string& body) {
  std::string err;
  auto doc = parse_text<OrderedJson>(body, &err);
  if (!doc) return error_reply(400, err);
  std::vector<Fault> batch;
  // A lone object becomes a list of one, so both forms take the same path. One bad fault refuses
  // the whole list, since nothing is armed until all have parsed.
  const OrderedJson list = doc->is_array() ? *doc : OrderedJson::array({*doc});
  for (const auto& j : list) {
    auto f = parse_fault(j, &err);
    if (!f) return error_reply(400, err);
    batch.push_back(std::move(*f));
  }
  std::lock_guard lock(mu_);
  for (auto& f : batch) {
    // Logged before the move, which leaves f without its contents.
    log_line("fault armed: " + dump(f.to_json()));
    faults_.push_back(std::move(f));
  }
  return json_reply(200, Json{{"faults", faults_.size()}});
}

Reply Plane::admin_reset_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  return json_reply(200, Json::object());
}

// Replaces the whole update answer: a request without a body clears the earlier one, and without a
// content_type it goes back to JSON.
Reply Plane::admin_update(const std::string& body) {
  Reply reply;
  auto doc = parse_object(body, &reply);
  if (!doc) return reply;
  std::optional<int64_t> status;
  std::string content_type = "application/json";
  if (!get_int(*doc, "status", &status) || !get_string(*doc, "content_type", &content_type)) {
    return error_reply(400, "status must be an integer, content_type a string");
  }
  std::string text;
  bool has_body = false;
  if (auto it = doc->find("body"); it != doc->end() && !it->is_null()) {
    text = it->is_string() ? it->get<std::string>() : dump(*it);
    has_body = true;
  }
  // Without a status, a body implies 200 and no body 204. An empty string still counts as a body.
  int code = static_cast<int>(status.value_or(has_body ? 200 : 204));
  if (code < 100 || code > 599) return error_reply(400, "status must be 100..599");
  // Status, body and type change under one lock, so a reader holding it never sees a mix of two
  // answers.
  std::lock_guard lock(mu_);
  update_status_ = code;
  update_body_ = text;
  update_content_type_ = content_type;
  log_line("update answer set to " + std::to_string(code));
  return json_reply(200, Json::object());
}

// Finds the first armed fault that fits, in the order they were added, and uses up one of its
// counts. An earlier fault therefore hides a later one for the same path until it is spent.
std::optional<Fault> Plane::take_fault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    // The path must match exactly, with or without the configured prefix: with prefix "/api", a
    // fault on "/x" fits both "/x" and "/api/x".
    if (it->path != path && config_.prefix + it->path != path) continue;
    // Copied first, because the next line may erase the original. A count of 2 drops to 1 and
    // stays, 1 drops to 0 and is removed, -1 is left alone. Returning at once means the erased
    // iterator is not used again.
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Builds the entry before taking the lock, so that copying a large body does not hold up other
// requests.
void Plane::record_request(const httplib::Request& req, int status, const std::string& note) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    // cpp-httplib adds the socket's addresses as pseudo-headers; they never crossed the wire.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    std::string key = name;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names that differ only in case fall together, and repeated headers are joined in the order
    // met: "X-A: 1" and "x-a: 2" give "1, 2" under "x-a".
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + value;
    } else {
      headers[key] = value;
    }
  }
  // The query is cut from the raw target: "/a?b=1" gives "b=1", and a target without '?' gives an
  // empty string.
  size_t q = req.target.find('?');
  bool truncated = req.body.size() > kMaxLoggedBody;
  Json entry = {{"time", now_text()},
                {"method", req.method},
                {"path", req.path},
                {"query", q == std::string::npos ? std::string() : req.target.substr(q + 1)},
                {"remote", req.remote_addr + ":" + std::to_string(req.remote_port)},
                {"status", status},
                {"note", note},
                {"headers", headers},
                {"body", truncated ? req.body.substr(0, kMaxLoggedBody) : req.body},
                {"body_truncated", truncated}};
  std::lock_guard lock(mu_);
  // Numbered under the same lock as the append, so the numbers rise in log order. Dropping old
  // entries does not reset them.
  entry["seq"] = ++request_seq_;
  requests_.push_back(std::move(entry));
  while (requests_.size() > kMaxLoggedRequests) {
    requests_.pop_front();
    ++requests_dropped_;
  }
}

}  // namespace devplane
