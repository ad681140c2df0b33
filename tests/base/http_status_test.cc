#include "base/http_status.h"

#include <gtest/gtest.h>

namespace hv {
namespace {

// An HTTP/2 response has no reason phrase of its own; these stand in, in Go's wording.
TEST(HttpStatus, PhrasesInGoWording) {
  struct Case {
    int code;
    const char* want;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {511, "Network Authentication Required"},
      {0, ""},
      {299, ""},
      {600, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(status_phrase(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace hv
