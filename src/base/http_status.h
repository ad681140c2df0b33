// The standard reason phrases of HTTP status codes, in Go's wording (net/http's StatusText), for
// the status text of an HTTP/2 response, which carries none of its own.
#pragma once

#include <string_view>

namespace hv {

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view status_phrase(int code);

}  // namespace hv
