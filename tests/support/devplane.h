// Starting and stopping the reference control plane (tools/devplane) from a test, and talking to
// its admin API. One Devplane is one child process on a free loopback port.
//
//   auto dp = hv::testing::Devplane::start({"--prefix", "/api"});
//   ASSERT_TRUE(dp) << dp.error().text();
//   std::string base = (*dp)->url() + "/api";
//   (*dp)->post("/admin/units", R"([{"unit_id":"u1"}])");
//   nlohmann::json state = (*dp)->state();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace hv::testing {

class Devplane {
 public:
  struct Reply {
    int status = 0;  // 0: no answer (the error text is in body)
    std::string body;
  };

  // Runs `binary` (default HV_DEVPLANE_BIN) with `args` and waits up to `wait` for its
  // "devplane: listening on URL" line. With "--gen-cert DIR" among the args, ca_file() is
  // DIR/ca.pem and the admin calls trust it. The child is killed if the thread that started it
  // ends first (PR_SET_PDEATHSIG), so start it from the test's own thread.
  static hv::Result<std::unique_ptr<Devplane>> start(const std::vector<std::string>& args = {},
                                                     std::chrono::milliseconds wait = std::chrono::seconds(30),
                                                     const std::string& binary = "");

  ~Devplane();
  Devplane(const Devplane&) = delete;
  Devplane& operator=(const Devplane&) = delete;

  // "http://127.0.0.1:PORT" (or https), without the prefix.
  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_file_; }
  pid_t pid() const { return pid_; }
  int port() const;

  // Admin API (or any path of the server): GET, and POST with a JSON body.
  Reply get(const std::string& path) const;
  Reply post(const std::string& path, const std::string& json_body) const;
  Reply post(const std::string& path, const char* json_body) const { return post(path, std::string(json_body)); }
  Reply post(const std::string& path, const nlohmann::json& body) const { return post(path, body.dump()); }
  // GET /admin/state parsed; a JSON null when it cannot be had.
  nlohmann::json state() const;
  // The request log of the agent API (state()["requests"]).
  nlohmann::json requests() const;
  // Arms one fault (or a list) through POST /admin/fault.
  Reply fault(const nlohmann::json& f) const { return post("/admin/fault", f); }

  // SIGTERM, then waits up to `wait` (SIGKILL after that). Returns the wait status, or -1 when it
  // was already stopped. Also done by the destructor.
  int stop(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  Devplane() = default;

  pid_t pid_ = -1;
  std::string url_;
  std::string ca_file_;
};

}  // namespace hv::testing
