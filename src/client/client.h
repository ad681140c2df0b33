// The control-plane client: signed JSON exchanges over HTTPS and the six operations the agent
// asks of the control plane. Every failure is an ApiError (or has one in its chain).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/wire.h"

namespace hv {
class HttpClient;
}

namespace hv::client {

// The version text sent in the User-Agent header: the agent's version (build::kVersion); a test
// may replace it.
std::string& version_text();

struct ApiError {
  std::string op;
  std::string method;
  std::string path;
  int status_code = 0;
  std::string message;
  bool retryable = false;
  hv::Error err;  // the cause, kept in the chain of the error value

  // "client: poll (POST /node/poll): http 503: maintenance"
  std::string text() const;
};

// The error value that carries `e` (as<ApiError> finds it; its cause is e.Err).
hv::Error make_api_error(ApiError e);
// The ApiError in an error's chain: its status (0 without one) and retryable mark.
int status_of(const hv::Error& err);
bool retryable(const hv::Error& err);

std::shared_ptr<HttpClient> new_http_client();

struct Client {
  std::string base_url;
  std::string node_id;
  std::string secret;
  std::shared_ptr<HttpClient> http_client;  // null: the package's default client

  hv::Result<std::pair<std::string, std::string>> enroll(const Context& ctx, const std::string& fingerprint,
                                                     const std::string& pubkey) const;  // node id, claim code
  hv::Error claim(const Context& ctx, const std::string& owner_bearer, const std::string& claim_code) const;
  struct ModelsAnswer {
    int64_t cached = 0;
    std::vector<std::string> unknown;
  };
  hv::Result<ModelsAnswer> report_models(const Context& ctx, const std::vector<std::string>& model_refs) const;
  hv::Error report_benchmark(const Context& ctx, const std::string& gpu_name, int64_t vram_mb, double tok_per_sec) const;
  // A unit, or nullopt when there is no work (204).
  hv::Result<std::optional<Unit>> poll(const Context& ctx) const;
  hv::Error submit_result(const Context& ctx, const UnitResult& r) const;
};

// A new client; a blank base URL selects the build's default.
Client make_client(const std::string& base_url, const std::string& node_id, const std::string& secret);

}  // namespace hv::client
