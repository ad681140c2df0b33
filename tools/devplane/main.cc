// devplane: the project's own reference control plane, for integration tests and the demo.
// It implements the agent's side of the wire contract on its own (nlohmann-json and OpenSSL, no
// code shared with the agent's client), so that a mistake in the client cannot be mirrored here.
//
// Command line (see usage_text() in options.cc):
//   devplane [--listen ADDR:PORT] [--tls (--cert FILE --key FILE | --gen-cert DIR)]
//            [--prefix /api] [--owner-token TOKEN] [--auto-claim] [--units FILE]
//            [--catalog id1,id2] [--state-dir DIR] [--files DIR] [--verbose]
// The first line on standard output is "devplane: listening on http[s]://HOST:PORT" (flushed);
// everything else goes to standard error as "devplane: YYYY/MM/DD HH:MM:SS message". SIGINT and
// SIGTERM stop it with status 0; bad options give status 2, start-up failures status 1.
// --gen-cert DIR writes DIR/ca.pem (trust it with SSL_CERT_FILE or curl --cacert),
// DIR/server.pem and DIR/server-key.pem.
//
// Agent API, below the prefix P ("" by default; the agent's base URL is then http://host:port/P):
//   POST P/node/enroll    {"fingerprint","pubkey"} -> 200 {"node_id":"node-<16 hex>",
//                         "claim_code":"<8 of A-Z0-9>"}; the pubkey is the node's signing key.
//   POST P/gamer/claim    "Authorization: Bearer TOKEN", {"claim_code"} -> 200 {}; 401 bad
//                         token, 404 unknown code, 409 already claimed. Codes match ignoring case.
//   Signed (X-HV-Node-Id, X-HV-Node-Sig = hex HMAC-SHA256(pubkey, METHOD "\n" PATH "\n" BODY),
//   PATH as received, prefix included; missing/unknown/bad -> 401 {"error":...} and a log line):
//   POST P/node/models    {"model_ids":[...]} -> 401 {"error":"node not claimed"} until claimed,
//                         then 200 {"cached":N,"unknown":[ids not in --catalog, in order sent]}
//   POST P/node/benchmark any JSON object -> 200 {}
//   POST P/node/poll      -> 200 {"unit_id","job_id","model_id","attempt","payload_ref",
//                         "inline_payload","lease_seconds"} for the first leasable unit (queue
//                         order), or 204 when none. inline_payload and lease_seconds are left out
//                         when the queued unit has none (its lease then lasts 300 s). A lease
//                         that runs out without a result makes the unit leasable again; the next
//                         lease carries attempt + 1.
//   POST P/node/result    {"unit_id","attempt",...} -> 200 {} when the unit is leased to this node
//                         with this attempt (the unit is then done), else 409 {"error":...}.
//   GET  P/agent/update   unsigned; answers what /admin/update set (default 204), records query.
//   GET  /files/NAME      the file DIR/NAME of --files, with Content-Length (not below P).
// Bodies that are not JSON (or not the expected shape) get 400 {"error":...}; unknown paths 404,
// wrong methods 405.
//
// Admin API (not below the prefix, unsigned, loopback clients only, else 403):
//   GET  /admin/state         the whole state, below.
//   POST /admin/units         units to queue, as for --units: [unit, ...] or {"units":[...]}, where
//                             unit = {"unit_id" (required, unique), "job_id", "model_id",
//                             "payload_ref", "inline_payload" (any JSON, sent as is),
//                             "inline_payload_raw" (text spliced verbatim in place of
//                             inline_payload), "lease_seconds", "node_id" (lease only to that
//                             node)} -> 200 {"units":<queue length>}; all or nothing.
//   POST /admin/claim         {"node_id"} -> 200 {} (claimed as if the owner entered the code),
//                             404 unknown node, 409 already claimed.
//   POST /admin/forget        {"node_id"} -> 200 {}: the node is gone, its requests get 401.
//   POST /admin/fault         a fault or a list of faults -> 200 {"faults":<pending count>}.
//                             fault = {"path" (below the prefix, e.g. "/node/poll", or as
//                             received), "method" (default any), "count" (default 1, -1 = until
//                             reset), and what to do: "delay_ms" (wait first, then go on),
//                             "drop": true (close the connection without an answer),
//                             "oversize_bytes": N (a 200 whose body is a valid JSON object of
//                             exactly N bytes), "redirect": URL (302 or "status", with Location),
//                             "status" with "body" (text, or JSON that is sent compact) and
//                             "content_type" (default application/json); for /files/ only:
//                             "truncate_bytes": N (full Content-Length, N bytes, then close),
//                             "chunked": true (no Content-Length), "stall_after_bytes" with
//                             "stall_ms" (pause once mid-body)}. Faults are taken in the order
//                             armed; the first one that matches a request is used up by one.
//   POST /admin/reset-faults  -> 200 {}: all pending faults are dropped.
//   POST /admin/update        {"status" (default 200 with a body, else 204), "body" (the raw offer
//                             JSON text, or JSON sent compact), "content_type"} -> 200 {}.
//
// /admin/state (keys of every object in alphabetical order, as nlohmann writes them):
//   {"config":{"auto_claim","catalog","prefix"},
//    "nodes":[{"id","fingerprint","pubkey","claim_code","claimed","claimed_by","enrolled_at"}],
//    "units":[{"unit_id","job_id","model_id","payload_ref","inline_payload_raw" (text or null),
//              "lease_seconds" (or null),"node_id","status" ("pending"|"leased"|"done"),
//              "attempt","leased_to","lease_remaining_ms","expired" (leases that ran out),
//              "results":[{"node_id","attempt","time","result":<the body as JSON>}]}],
//    "benchmarks":[{"node_id","time","report":<body>}],
//    "model_reports":[{"node_id","time","model_ids","cached","unknown"}],
//    "update":{"status","body"}, "update_requests":[{"time","query","params":{...}}],
//    "faults":[pending faults], "requests_dropped":N,
//    "requests":[{"seq","time","method","path","query","remote","status" (0 = dropped),
//                 "note" (the fault applied, if any),"headers":{lower-case name: value},
//                 "body" (exact text, first MiB),"body_truncated"}]}   (last 10000 requests of
//   the agent API, /agent/update and /files/; admin requests are not logged)
// Times are RFC 3339 UTC with milliseconds. With --state-dir DIR, enrollments.jsonl,
// claims.jsonl, reports.jsonl and results.jsonl get one JSON line per event, and a devplane
// started again with the same DIR (after a crash, say) replays enrollments.jsonl and claims.jsonl,
// so that its nodes keep their ids, keys and claims; units, faults and the logs start empty.

#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "certs.h"
#include "options.h"
#include "plane.h"
#include "server.h"

namespace {

constexpr size_t kThreads = 32;
constexpr size_t kMaxBody = 64u << 20;

int run(const devplane::Options& opt) {
  using devplane::log_line;
  // Signals are taken synchronously by one thread; every other thread inherits this mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A client that goes away mid-answer must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);

  devplane::Plane plane(devplane::Config{opt.prefix, opt.owner_token, opt.auto_claim,
                                         opt.catalog, opt.state_dir});
  if (!opt.units_file.empty()) {
    std::ifstream in(opt.units_file, std::ios::binary);
    if (!in) {
      log_line("cannot read " + opt.units_file);
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (std::string err = plane.add_units(text.str()); !err.empty()) {
      log_line(opt.units_file + ": " + err);
      return 1;
    }
  }

  std::unique_ptr<httplib::Server> server;
  if (opt.tls) {
    std::string cert = opt.cert_file, key = opt.key_file;
    if (!opt.gen_cert_dir.empty()) {
      devplane::CertFiles files;
      if (std::string err = devplane::generate_certificates(opt.gen_cert_dir, &files);
          !err.empty()) {
        log_line("generate certificates: " + err);
        return 1;
      }
      cert = files.cert;
      key = files.key;
      log_line("certificate authority written to " + files.ca);
    }
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    log_line("cannot set up the server (certificate or key unusable?)");
    return 1;
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server->set_payload_max_length(kMaxBody);
  // Answers go out at once (no delayed-ACK stall) and a node may keep its connection for a long run.
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(100000);
  std::atomic<bool> stopping{false};
  devplane::install_routes(*server, plane,
                           devplane::Serving{opt.prefix, opt.files_dir, opt.verbose, &stopping});

  int port = opt.port;
  if (port == 0) {
    port = server->bind_to_any_port(opt.host);
    if (port < 0) port = -1;
  } else if (!server->bind_to_port(opt.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    log_line("cannot listen on " + opt.host + ":" + std::to_string(opt.port));
    return 1;
  }
  // A wildcard address is printed as the loopback address that reaches it.
  std::string host = opt.host == "0.0.0.0" ? "127.0.0.1" : opt.host == "::" ? "::1" : opt.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string base = std::string(opt.tls ? "https" : "http") + "://" + host + ":" +
                     std::to_string(port);
  std::printf("devplane: listening on %s\n", base.c_str());
  std::fflush(stdout);
  log_line("agent API at " + base + opt.prefix + ", admin API at " + base + "/admin/state");

  std::atomic<bool> done{false};
  std::thread signals([&] {
    const timespec tick{0, 100'000'000};
    int sig = 0;
    while (!done.load() && sig <= 0) sig = sigtimedwait(&sigs, nullptr, &tick);
    if (sig <= 0) return;
    stopping = true;
    log_line(std::string("caught ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
    // stop() does nothing until listening has begun, so repeat it until the server is down;
    // open connections are cut so that their threads need not wait out keep-alive time-outs.
    while (!done.load()) {
      server->stop();
      devplane::shutdown_connections();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bool ok = server->listen_after_bind();
  done = true;
  signals.join();
  if (!ok && !stopping.load()) {
    log_line("server failed");
    return 1;
  }
  log_line("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  devplane::Options opt;
  std::string err = devplane::parse_options(argc, argv, &opt);
  if (opt.help && err.empty()) {
    std::fputs(devplane::usage_text().c_str(), stdout);
    return 0;
  }
  if (!err.empty()) {
    std::fprintf(stderr, "devplane: %s\n\n%s", err.c_str(), devplane::usage_text().c_str());
    return 2;
  }
  return run(opt);
}
