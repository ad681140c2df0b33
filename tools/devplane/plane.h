// The control plane's state and the answers to the agent API and the admin API. The HTTP glue
// (routing, faults that act on the connection, file serving) lives in server.cc; everything here
// runs under one mutex, because cpp-httplib calls handlers from a pool of threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace devplane {

using Clock = std::chrono::steady_clock;

struct Config {
  std::string prefix;       // "" or "/api": where the agent API lives
  std::string owner_token;  // empty: any non-empty bearer token may claim
  bool auto_claim = false;
  std::vector<std::string> catalog;
  std::string state_dir;  // empty: nothing is written
};

// A scripted misbehaviour for the next `count` requests to `path` (see main.cc for the fields).
struct Fault {
  std::string method;  // empty: any method
  std::string path;    // below the prefix ("/node/poll") or as received ("/api/node/poll")
  int64_t count = 1;   // -1: until /admin/reset-faults
  int status = 0;      // 0: no canned answer
  std::optional<std::string> body;
  std::string content_type = "application/json";
  int64_t delay_ms = 0;
  bool drop = false;
  int64_t oversize_bytes = -1;
  std::string redirect;
  int64_t truncate_bytes = -1;  // file downloads only
  bool chunked = false;         // file downloads only
  int64_t stall_after_bytes = -1;
  int64_t stall_ms = 0;

  Json to_json() const;
};

struct Node {
  std::string id;
  std::string fingerprint;
  std::string secret;  // the "pubkey" of the enrollment: the key of every signature
  std::string claim_code;
  bool claimed = false;
  std::string claimed_by;  // "owner", "admin" or "auto"
  std::string enrolled_at;
};

struct Unit {
  std::string unit_id;
  std::string job_id;
  std::string model_id;
  std::string payload_ref;
  std::optional<std::string> payload;       // JSON text sent as inline_payload; none: left out
  std::optional<int64_t> lease_seconds;     // none: left out of the lease, 300 s used here
  std::string for_node;                     // non-empty: only this node may lease it
  std::string status = "pending";           // pending, leased, done
  int64_t attempt = 0;                      // of the latest lease
  std::string leased_to;
  Clock::time_point lease_deadline{};
  int64_t expired = 0;
  Json results = Json::array();
};

class Plane {
 public:
  explicit Plane(Config config);

  const Config& config() const { return config_; }

  // The agent API; each takes the request as received (path with prefix).
  Reply enroll(const httplib::Request& req);
  Reply claim(const httplib::Request& req);
  Reply models(const httplib::Request& req);
  Reply benchmark(const httplib::Request& req);
  Reply poll(const httplib::Request& req);
  Reply result(const httplib::Request& req);
  Reply update(const httplib::Request& req);

  // The admin API; bodies are JSON texts.
  Reply admin_state();
  Reply admin_units(const std::string& body);
  Reply admin_claim(const std::string& body);
  Reply admin_forget(const std::string& body);
  Reply admin_fault(const std::string& body);
  Reply admin_reset_faults();
  Reply admin_update(const std::string& body);

  // Queues the units of a JSON text (an array or {"units": [...]}); "" or what is wrong.
  std::string add_units(std::string_view text);

  // The first pending fault for this request, used up by one.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path);

  // Appends to the request log shown by /admin/state.
  void record_request(const httplib::Request& req, int status, const std::string& note);

 private:
  Node* find_node(const std::string& id);
  Node* verify(const httplib::Request& req, Reply* reply);
  void expire_leases(Clock::time_point now);
  void claim_node(Node& node, const std::string& by);
  void append(const char* file, const Json& line);
  void replay();

  Config config_;
  std::mutex mu_;
  std::vector<Node> nodes_;
  std::vector<Unit> units_;
  Json benchmarks_ = Json::array();
  Json model_reports_ = Json::array();
  Json update_requests_ = Json::array();
  int update_status_ = 204;
  std::string update_body_;
  std::string update_content_type_ = "application/json";
  std::vector<Fault> faults_;
  std::deque<Json> requests_;
  int64_t request_seq_ = 0;
  int64_t requests_dropped_ = 0;
};

}  // namespace devplane
