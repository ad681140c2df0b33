// The control-plane client: signed JSON exchanges over HTTPS and the six operations the agent
// asks of the control plane. Every failure is an APIError (or has one in its chain).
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

// The version text sent in the User-Agent header. The entry point replaces the default with the
// agent's version before the first request.
std::string& VersionText();

struct APIError {
  std::string Op;
  std::string Method;
  std::string Path;
  int StatusCode = 0;
  std::string Message;
  bool Retryable = false;
  hv::Error Err;

  // "client: poll (POST /node/poll): http 503: maintenance"
  std::string Error() const;
  const hv::Error& Unwrap() const { return Err; }
};

// The error value that carries `e` (as<APIError> finds it; its cause is e.Err).
hv::Error make_api_error(APIError e);
// The APIError in an error's chain: its status (0 without one) and retryable mark.
int status_of(const hv::Error& err);
bool retryable(const hv::Error& err);

std::shared_ptr<HttpClient> NewHTTPClient();

struct Client {
  std::string BaseURL;
  std::string NodeID;
  std::string Secret;
  std::shared_ptr<HttpClient> HTTPClient;  // null: the package's default client

  hv::Result<std::pair<std::string, std::string>> Enroll(const Context& ctx, const std::string& fingerprint,
                                                     const std::string& pubkey) const;  // node id, claim code
  hv::Error Claim(const Context& ctx, const std::string& ownerBearer, const std::string& claimCode) const;
  struct ModelsAnswer {
    int64_t Cached = 0;
    std::vector<std::string> Unknown;
  };
  hv::Result<ModelsAnswer> ReportModels(const Context& ctx, const std::vector<std::string>& modelRefs) const;
  hv::Error ReportBenchmark(const Context& ctx, const std::string& gpuName, int64_t vramMB, double tokPerSec) const;
  // A unit, or nullopt when there is no work (204).
  hv::Result<std::optional<Unit>> Poll(const Context& ctx) const;
  hv::Error SubmitResult(const Context& ctx, const Result& r) const;
};

// A new client; a blank base URL selects the build's default.
Client New(const std::string& baseURL, const std::string& nodeID, const std::string& secret);

}  // namespace hv::client
