// ApiError: the one error shape of every client operation.
#include "client/client.h"
#include "client/exchange.h"

namespace hv::client {

std::string ApiError::text() const {
  std::string s = "client: " + op;
  // A refusal made before any request has neither method nor path, so it reads as "client: enroll:
  // fingerprint and pubkey required".
  if (!method.empty() && !path.empty()) s += " (" + method + " " + path + ")";
  if (status_code != 0) s += ": http " + std::to_string(status_code);
  if (!message.empty()) s += ": " + message;
  if (err) s += ": " + err.text();
  return s;
}

hv::Error make_api_error(ApiError e) {
  // The text and the cause are taken first, because e is moved into the error value below.
  std::string text = e.text();
  std::vector<hv::Error> causes;
  if (e.err) causes.push_back(e.err);
  return hv::Error::typed<ApiError>(std::move(e), std::move(text), std::move(causes));
}

int status_of(const hv::Error& err) {
  const ApiError* e = hv::as<ApiError>(err);
  return e ? e->status_code : 0;
}

bool retryable(const hv::Error& err) {
  const ApiError* e = hv::as<ApiError>(err);
  // An error without an ApiError in its chain counts as not retryable.
  return e && e->retryable;
}

hv::Error refuse(std::string_view op, std::string message) {
  ApiError e;
  e.op = op;
  e.message = std::move(message);
  return make_api_error(std::move(e));
}

}  // namespace hv::client
