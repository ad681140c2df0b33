// APIError: the one error shape of every client operation.
#include "client/client.h"
#include "client/exchange.h"

namespace hv::client {

std::string APIError::Error() const {
  std::string s = "client: " + Op;
  if (!Method.empty() && !Path.empty()) s += " (" + Method + " " + Path + ")";
  if (StatusCode != 0) s += ": http " + std::to_string(StatusCode);
  if (!Message.empty()) s += ": " + Message;
  if (Err) s += ": " + Err.text();
  return s;
}

hv::Error make_api_error(APIError e) {
  std::string text = e.Error();
  std::vector<hv::Error> causes;
  if (e.Err) causes.push_back(e.Err);
  return hv::Error::typed<APIError>(std::move(e), std::move(text), std::move(causes));
}

int status_of(const hv::Error& err) {
  const APIError* e = hv::as<APIError>(err);
  return e ? e->StatusCode : 0;
}

bool retryable(const hv::Error& err) {
  const APIError* e = hv::as<APIError>(err);
  return e && e->Retryable;
}

hv::Error refuse(std::string_view op, std::string message) {
  APIError e;
  e.Op = op;
  e.Message = std::move(message);
  return make_api_error(std::move(e));
}

}  // namespace hv::client
