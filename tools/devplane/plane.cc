/*
 * Holds the nodes, work units and report logs in memory and answers the agent's requests from
 * them. A node enrolls with its signing key, is claimed through its code, and signs its later
 * requests, which verify checks before a handler acts on them. poll leases the first suitable
 * pending unit and result closes it; both return overdue leases to the queue first. The handlers
 * hold mu_ while they use this state, and the private helpers take no lock themselves but rely on
 * the caller's. With a state directory, events are also appended to JSON-lines files, two of which
 * the constructor replays.
 */
#include "plane.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "crypto.h"

namespace devplane {
namespace {

// The lease length for units that name none, or name one below 1 second.
constexpr int64_t kDefaultLeaseSeconds = 300;

}  // namespace

// A state directory that cannot be created is logged but does not stop the start.
Plane::Plane(Config config) : config_(std::move(config)) {
  if (!config_.state_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config_.state_dir, ec);
    if (ec) log_line("cannot create state dir " + config_.state_dir + ": " + ec.message());
    replay();
  }
}

// A restart with the same state dir knows the nodes it enrolled and claimed before, so that a
// node keeps working across a control-plane crash. Units, faults and logs start afresh.
void Plane::replay() {
  // A file that does not exist yet, as on a first start, simply yields no lines.
  auto each_line = [&](const char* file, auto fn) {
    std::ifstream in(config_.state_dir + "/" + file);
    std::string line, err;
    while (std::getline(in, line)) {
      // A line cut short by a crash is skipped, not fatal.
      if (auto doc = parse_text<Json>(line, &err); doc && doc->is_object()) fn(*doc);
    }
  };
  each_line("enrollments.jsonl", [&](const Json& j) {
    Node n;
    // A record that lacks one of these fields is skipped, and so is one whose id is already known:
    // the first enrollment of an id wins.
    if (!get_string(j, "node_id", &n.id) || !get_string(j, "claim_code", &n.claim_code) ||
        !get_string(j, "fingerprint", &n.fingerprint) || !get_string(j, "pubkey", &n.secret) ||
        !get_string(j, "time", &n.enrolled_at) || n.id.empty() || find_node(n.id) != nullptr) {
      return;
    }
    nodes_.push_back(std::move(n));
  });
  // Claims are replayed after enrollments because they look up existing nodes; a claim for an
  // unknown id is ignored. The fields are set directly, since claim_node would append the same
  // claim to the file again.
  each_line("claims.jsonl", [&](const Json& j) {
    std::string id, by;
    if (!get_string(j, "node_id", &id) || !get_string(j, "by", &by)) return;
    if (Node* n = find_node(id)) {
      n->claimed = true;
      n->claimed_by = by;
    }
  });
  if (!nodes_.empty()) log_line("replayed " + std::to_string(nodes_.size()) + " node(s) from " + config_.state_dir);
}

// The pointer refers to the element inside nodes_, so changes made through it are kept. Null means
// the id is unknown.
Node* Plane::find_node(const std::string& id) {
  for (auto& n : nodes_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Checks the node headers and the signature over method, path and body as received.
Node* Plane::verify(const httplib::Request& req, Reply* reply) {
  // An absent header reads as an empty string, which the checks below report as missing.
  std::string id = req.get_header_value("X-HV-Node-Id");
  std::string sig = req.get_header_value("X-HV-Node-Sig");
  std::string why;
  Node* node = nullptr;
  if (id.empty()) {
    why = "missing X-HV-Node-Id";
  } else if (sig.empty()) {
    why = "missing X-HV-Node-Sig";
  } else if ((node = find_node(id)) == nullptr) {
    why = "unknown node";
  } else {
    // The signed text joins three parts with newlines: for a POST to /node/poll with body {} it is
    // "POST", "/node/poll" and "{}". The body enters byte for byte, so even a change of spacing
    // breaks the signature.
    std::string expected = hmac_sha256_hex(node->secret, req.method + "\n" + req.path + "\n" + req.body);
    // An empty digest means the HMAC itself failed and counts as a mismatch. The comparison is
    // exact, so the client must send lowercase hexadecimal.
    if (expected.empty() || !constant_time_equal(expected, sig)) why = "bad signature";
  }
  // Either a node is returned, or null with the reply filled in, which the handlers then return
  // unchanged.
  if (why.empty()) return node;
  log_line("401 " + req.method + " " + req.path + ": " + why +
           (id.empty() ? std::string() : " (node " + id + ")"));
  *reply = error_reply(401, why);
  return nullptr;
}

// Leases are expired on demand, not by a timer, so callers run this before they read unit states.
// The attempt number stays: a unit whose attempt 1 ran out is next leased as attempt 2, which lets
// result tell a late answer from a current one.
void Plane::expire_leases(Clock::time_point now) {
  for (auto& u : units_) {
    if (u.status == "leased" && u.lease_deadline <= now) {
      log_line("lease of unit " + u.unit_id + " attempt " + std::to_string(u.attempt) + " (node " +
               u.leased_to + ") expired");
      u.status = "pending";
      u.leased_to.clear();
      ++u.expired;
    }
  }
}

// Does not look for an earlier claim; the claim handler tests that before calling.
void Plane::claim_node(Node& node, const std::string& by) {
  node.claimed = true;
  node.claimed_by = by;
  log_line("node " + node.id + " claimed (" + by + ")");
  append("claims.jsonl", Json{{"node_id", node.id}, {"by", by}, {"time", now_text()}});
}

void Plane::append(const char* file, const Json& line) {
  if (config_.state_dir.empty()) return;
  // The file is opened and closed for each line, so the line is handed to the system before the
  // request is answered and does not sit in a buffer that a crash would lose.
  std::ofstream out(config_.state_dir + "/" + file, std::ios::app);
  out << dump(line) << '\n';
}

Reply Plane::enroll(const httplib::Request& req) {
  Reply reply;
  auto body = parse_object(req.body, &reply);
  if (!body) return reply;
  std::string fingerprint, pubkey;
  if (!get_string(*body, "fingerprint", &fingerprint) || !get_string(*body, "pubkey", &pubkey) ||
      trim(fingerprint).empty() || trim(pubkey).empty()) {
    return error_reply(400, "fingerprint and pubkey required");
  }
  // Parsing and validation touch no shared state, so the lock is taken only now.
  std::lock_guard lock(mu_);
  Node node;
  node.id = "node-" + random_hex(8);
  // Codes must be unique because claim finds a node by its code alone. With 36^8, about 2.8
  // trillion, possible codes a second round is rare.
  for (;;) {
    node.claim_code = random_code(8);
    bool taken = std::any_of(nodes_.begin(), nodes_.end(),
                             [&](const Node& n) { return n.claim_code == node.claim_code; });
    if (!taken) break;
  }
  node.fingerprint = fingerprint;
  node.secret = pubkey;
  node.enrolled_at = now_text();
  log_line("enrolled " + node.id + " (claim code " + node.claim_code + ")");
  append("enrollments.jsonl", Json{{"node_id", node.id},
                                   {"claim_code", node.claim_code},
                                   {"fingerprint", node.fingerprint},
                                   {"pubkey", node.secret},
                                   {"time", node.enrolled_at}});
  nodes_.push_back(node);
  // The claim must go to the stored element: node is a separate copy by now, used only for the
  // reply.
  if (config_.auto_claim) claim_node(nodes_.back(), "auto");
  return json_reply(200, Json{{"node_id", node.id}, {"claim_code", node.claim_code}});
}

Reply Plane::claim(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  std::string token;
  // The token is checked before the body is parsed, so a bad token gets 401 even when the body is
  // malformed too.
  if (auth.rfind("Bearer ", 0) == 0) token = trim(auth.substr(7));
  // Without a configured token any non-empty one is accepted; an empty one is refused in either
  // case.
  bool ok = !token.empty() && (config_.owner_token.empty() ||
                               constant_time_equal(token, config_.owner_token));
  if (!ok) {
    log_line("401 " + req.method + " " + req.path + ": bad owner token");
    return error_reply(401, "bad owner token");
  }
  Reply reply;
  auto body = parse_object(req.body, &reply);
  if (!body) return reply;
  std::string code;
  if (!get_string(*body, "claim_code", &code) || trim(code).empty()) {
    return error_reply(400, "claim_code required");
  }
  // Generated codes hold only capitals and digits, so a code typed as " ab12cd34 " still matches
  // AB12CD34.
  code = upper(trim(code));
  std::lock_guard lock(mu_);
  for (auto& n : nodes_) {
    if (n.claim_code != code) continue;
    if (n.claimed) return error_reply(409, "already claimed");
    claim_node(n, "owner");
    return json_reply(200, Json::object());
  }
  return error_reply(404, "unknown claim code");
}

Reply Plane::models(const httplib::Request& req) {
  // The lock comes before verify because the node pointer it returns refers into nodes_ and is
  // used until the reply is built.
  std::lock_guard lock(mu_);
  Reply reply;
  Node* node = verify(req, &reply);
  if (node == nullptr) return reply;
  auto body = parse_object(req.body, &reply);
  if (!body) return reply;
  auto it = body->find("model_ids");
  if (it == body->end() || !it->is_array()) return error_reply(400, "model_ids must be a list");
  std::vector<std::string> ids;
  for (const auto& v : *it) {
    if (!v.is_string()) return error_reply(400, "model_ids must hold strings");
    ids.push_back(v.get<std::string>());
  }
  // The claim is tested after the list, so a malformed list gets 400 even from an unclaimed node.
  if (!node->claimed) return error_reply(401, "node not claimed");
  int64_t cached = 0;
  Json unknown = Json::array();
  for (const auto& id : ids) {
    // Duplicates count separately: with the catalog a,b the ids a,x,a give cached 2 and unknown
    // [x]. An empty catalog makes all ids unknown.
    if (std::find(config_.catalog.begin(), config_.catalog.end(), id) != config_.catalog.end()) {
      ++cached;
    } else {
      unknown.push_back(id);
    }
  }
  Json report = {{"node_id", node->id}, {"time", now_text()}, {"model_ids", ids},
                 {"cached", cached},    {"unknown", unknown}};
  model_reports_.push_back(report);
  append("reports.jsonl", Json{{"kind", "models"}, {"report", report}});
  return json_reply(200, Json{{"cached", cached}, {"unknown", unknown}});
}

Reply Plane::benchmark(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  Reply reply;
  Node* node = verify(req, &reply);
  if (node == nullptr) return reply;
  auto body = parse_object(req.body, &reply);
  if (!body) return reply;
  // The report is kept whole, without checking its members, and the node need not be claimed.
  Json report = {{"node_id", node->id}, {"time", now_text()}, {"report", *body}};
  benchmarks_.push_back(report);
  append("reports.jsonl", Json{{"kind", "benchmark"}, {"report", report}});
  log_line("benchmark from " + node->id + ": " + dump(*body));
  return json_reply(200, Json::object());
}

Reply Plane::poll(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  Reply reply;
  Node* node = verify(req, &reply);
  if (node == nullptr) return reply;
  // An empty or blank body is fine here. Other text must parse as an object, though its contents
  // are not used.
  if (!trim(req.body).empty() && !parse_object(req.body, &reply)) return reply;
  // One reading of the clock serves both the expiry and the new deadline, so a unit whose lease
  // has just run out can be leased again by this same poll.
  auto now = Clock::now();
  expire_leases(now);
  for (auto& u : units_) {
    // A unit reserved for another node is passed over and does not hold up those behind it.
    if (u.status != "pending" || (!u.for_node.empty() && u.for_node != node->id)) continue;
    int64_t secs = u.lease_seconds.value_or(kDefaultLeaseSeconds);
    if (secs < 1) secs = kDefaultLeaseSeconds;
    u.status = "leased";
    u.attempt += 1;
    u.leased_to = node->id;
    u.lease_deadline = now + std::chrono::seconds(secs);
    log_line("leased unit " + u.unit_id + " attempt " + std::to_string(u.attempt) + " to " +
             node->id + " for " + std::to_string(secs) + "s");
    // Built by hand: the members keep this order and the payload goes out exactly as queued.
    std::string body = "{\"unit_id\":" + dump(Json(u.unit_id)) +
                       ",\"job_id\":" + dump(Json(u.job_id)) +
                       ",\"model_id\":" + dump(Json(u.model_id)) +
                       ",\"attempt\":" + std::to_string(u.attempt) +
                       ",\"payload_ref\":" + dump(Json(u.payload_ref));
    // The payload is spliced in without parsing or escaping, so the reply is valid JSON only if
    // the queued text is.
    if (u.payload) body += ",\"inline_payload\":" + *u.payload;
    if (u.lease_seconds) body += ",\"lease_seconds\":" + std::to_string(*u.lease_seconds);
    body += "}";
    return Reply{200, body};
  }
  return Reply{204, ""};
}

Reply Plane::result(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  Reply reply;
  Node* node = verify(req, &reply);
  if (node == nullptr) return reply;
  auto body = parse_object(req.body, &reply);
  if (!body) return reply;
  std::string unit_id;
  std::optional<int64_t> attempt;
  if (!get_string(*body, "unit_id", &unit_id) || unit_id.empty()) {
    return error_reply(400, "unit_id required");
  }
  if (!get_int(*body, "attempt", &attempt) || !attempt) {
    return error_reply(400, "attempt must be an integer");
  }
  // Expiring first means that a result sent after the deadline is refused even if no poll has
  // noticed the lapse.
  expire_leases(Clock::now());
  auto it = std::find_if(units_.begin(), units_.end(),
                         [&](const Unit& u) { return u.unit_id == unit_id; });
  std::string why;
  if (it == units_.end()) {
    why = "unknown unit";
  } else if (it->status != "leased" || it->leased_to != node->id) {
    why = "unit not leased to this node";
  } else if (it->attempt != *attempt) {
    why = "attempt mismatch: leased attempt is " + std::to_string(it->attempt);
  }
  if (!why.empty()) {
    log_line("409 result for unit " + unit_id + " from " + node->id + ": " + why);
    return error_reply(409, why);
  }
  Json entry = {{"node_id", node->id}, {"attempt", *attempt}, {"time", now_text()},
                {"result", *body}};
  it->results.push_back(entry);
  // poll hands out pending units only, so a finished unit is not leased again.
  it->status = "done";
  log_line("result for unit " + unit_id + " attempt " + std::to_string(*attempt) + " from " +
           node->id);
  append("results.jsonl", Json{{"unit_id", unit_id}, {"entry", entry}});
  return json_reply(200, Json::object());
}

// There is no signature check, so anyone who can reach the server gets an answer, and the request
// is recorded before the answer is chosen.
Reply Plane::update(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  // The query is cut from the raw target and kept undecoded: "/agent/update?v=1" records "v=1",
  // and a target without "?" records "".
  size_t q = req.target.find('?');
  Json entry = {{"time", now_text()},
                {"query", q == std::string::npos ? std::string() : req.target.substr(q + 1)}};
  Json params = Json::object();
  // When a name occurs more than once the last value stays in params; the raw query still shows
  // them all.
  for (const auto& [k, v] : req.params) params[k] = v;
  entry["params"] = params;
  update_requests_.push_back(entry);
  if (update_status_ == 204) return Reply{204, ""};
  return Reply{update_status_, update_body_, update_content_type_};
}

}  // namespace devplane
