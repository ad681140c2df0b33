// The client's pure pieces: the error record, URL resolution, the signature, the server message
// and the model-reference rules.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "base/quote.h"
#include "client/client.h"
#include "client/exchange.h"

#include <hv/build_config.h>

namespace hv::client {
namespace {

// The parts appear in a fixed order: operation, method with path, status, message, cause. An empty
// part or a zero status drops out together with its punctuation, so a record with just an
// operation reads client: claim.
TEST(ApiErrorTest, TextFormFromThePartsPresent) {
  hv::Error cause = hv::Error::make("boom");
  struct Case {
    ApiError e;
    std::string want;
  } cases[] = {
      {{"poll", "POST", "/node/poll", 503, "maintenance", true, {}}, "client: poll (POST /node/poll): http 503: maintenance"},
      {{"result", "", "", 0, "unit_id required", false, {}}, "client: result: unit_id required"},
      // Method without path (and the reverse) shows neither.
      {{"poll", "POST", "", 0, "transport", true, cause}, "client: poll: transport: boom"},
      {{"models", "", "/node/models", 401, "", false, {}}, "client: models: http 401"},
      {{"enroll", "POST", "/node/enroll", 0, "", false, cause}, "client: enroll (POST /node/enroll): boom"},
      {{"claim", "", "", 0, "", false, {}}, "client: claim"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.want);
    // Turning the record into a general error must not change its text.
    EXPECT_EQ(make_api_error(c.e).text(), c.want);
  }
}

TEST(ApiErrorTest, FoundThroughWrappingAndKeepsItsCause) {
  ApiError e{"poll", "POST", "/node/poll", 0, "cancelled", false, err_canceled()};
  // %w keeps the wrapped error reachable, so the lookups below can go through the added prefix to
  // the record.
  hv::Error wrapped = errorf("work loop: %w", make_api_error(e));
  const ApiError* got = as<ApiError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->message, "cancelled");
  EXPECT_TRUE(is(wrapped, err_canceled()));
  // The cancellation can be found from the outer error and from the record's own cause, so a
  // caller may test either one.
  EXPECT_TRUE(is(got->err, err_canceled()));
  EXPECT_EQ(status_of(wrapped), 0);
  EXPECT_FALSE(retryable(wrapped));

  hv::Error busy = errorf("x: %w", make_api_error(ApiError{"poll", "POST", "/p", 503, "m", true, {}}));
  EXPECT_EQ(status_of(busy), 503);
  EXPECT_TRUE(retryable(busy));
  // No ApiError in the chain: status 0, not retryable.
  EXPECT_EQ(status_of(hv::Error::make("plain")), 0);
  EXPECT_FALSE(retryable(hv::Error::make("plain")));
  // An empty error is accepted as well and counts as not retryable.
  EXPECT_FALSE(retryable(hv::Error()));
}

TEST(EndpointTest, ResolvesBaseAndPath) {
  struct Case {
    // The url member is what is sent, and path is the decoded form used for signing. Blanks around
    // the base and its trailing slashes are removed before the two are joined.
    std::string base, url, path;
  } cases[] = {
      {"https://cp.example", "https://cp.example/node/poll", "/node/poll"},
      {"  https://cp.example//  ", "https://cp.example/node/poll", "/node/poll"},
      {"\thttps://cp.example/api/\n", "https://cp.example/api/node/poll", "/api/node/poll"},
      {"HTTP://127.0.0.1:8080/api", "http://127.0.0.1:8080/api/node/poll", "/api/node/poll"},
      {"http://[::1]:9/x", "http://[::1]:9/x/node/poll", "/x/node/poll"},
      // An escaped prefix is sent as written and signed decoded.
      {"http://h/a%20b", "http://h/a%20b/node/poll", "/a b/node/poll"},
      {"http://h/a b", "http://h/a%20b/node/poll", "/a b/node/poll"},
  };
  for (const auto& c : cases) {
    auto ep = endpoint(c.base, "/node/poll");
    ASSERT_TRUE(ep) << c.base << ": " << ep.error().text();
    EXPECT_EQ(ep->url, c.url) << c.base;
    EXPECT_EQ(ep->path, c.path) << c.base;
  }
}

TEST(EndpointTest, RefusesBadBaseURLs) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"", "BaseURL is empty"},
      {" / ", "BaseURL is empty"},
      {"cp.example", "invalid BaseURL \"cp.example\""},
      {" localhost:8080 ", "invalid BaseURL \" localhost:8080 \""},
      {"http:", "invalid BaseURL \"http:\""},
      {"http:///x", "invalid BaseURL \"http:///x\""},
      {"http://h:8a", "parse url: parse \"http://h:8a/node/poll\": invalid port \":8a\" after host"},
      {"http://a b", "parse url: parse \"http://a b/node/poll\": invalid character \" \" in host name"},
      {"http://h\x7f", "parse url: parse \"http://h\\x7f/node/poll\": net/url: invalid control character in URL"},
      {"127.0.0.1:80", "parse url: parse \"127.0.0.1:80/node/poll\": first path segment in URL cannot contain colon"},
      {"://h", "parse url: parse \"://h/node/poll\": missing protocol scheme"},
      {"http://h/%zz", "parse url: parse \"http://h/%zz/node/poll\": invalid URL escape \"%zz\""},
      {"http://[::1", "parse url: parse \"http://[::1/node/poll\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto ep = endpoint(c.base, "/node/poll");
    ASSERT_FALSE(ep) << quote(c.base);
    EXPECT_EQ(ep.error().text(), c.want);
  }
}

TEST(SignTest, HmacOfMethodPathAndBody) {
  // Reference values from `openssl dgst -sha256 -hmac`.
  EXPECT_EQ(sign("secret-key", "POST", "/node/poll", ""), "043a7102b743f29780a68630e8670f68c16a49be0072b114fa2413a490ca6a7d");
  // This row adds a path prefix and a body, so a change in how either enters the signature shows
  // up here.
  EXPECT_EQ(sign("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "POST", "/api/node/poll", "{}"),
            "fb8a2dcd05dcd64438a8e5eba68dc616580efbdb48fecafe01b306d441427843");
}

TEST(ServerMessageTest, Table) {
  std::string long_text(300, 'x');
  // 239 ASCII bytes and a two-byte character: the cut lands inside it and stays there.
  std::string split = std::string(239, 'a') + "é" + "tail";
  // A non-blank string under error is the message, trimmed; otherwise the whole body is used with
  // its white space collapsed. That is why a blank or numeric error member shows the JSON itself.
  // Either source is cut at 240 bytes, and the ellipsis comes on top of that.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {R"({"error":"  maintenance  "})", "maintenance"},
      {R"({"Error":"case-insensitive key"})", "case-insensitive key"},
      {R"({"error":"  "})", R"({"error":" "})"},
      {R"({"error":5})", R"({"error":5})"},
      {"null", "null"},
      {"<html>\n  <body>\n\t<h1>Bad   Request</h1>\n</body></html>\n", "<html> <body> <h1>Bad Request</h1> </body></html>"},
      {long_text, std::string(240, 'x') + "…"},
      {split, std::string(239, 'a') + "\xc3" + "…"},
      {R"({"error":")" + long_text + R"("})", std::string(240, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_message(c.body), c.want) << quote(c.body);
}

TEST(ModelRefsTest, Normalize) {
  // One byte over the accepted length; the next string is exactly at the limit.
  std::string long_ref(257, 'm');
  std::string max_ref(256, 'm');
  EXPECT_EQ(normalize_model_refs({}), std::vector<std::string>{});
  EXPECT_EQ(normalize_model_refs({"", "  ", "\t"}), std::vector<std::string>{});
  // Trimming comes before the comparison, so " b " and "b" are one reference and the first
  // position counts. The no-break space and U+2003 are trimmed too. The overlong reference is
  // dropped whole, not shortened, and the rest keep their order.
  EXPECT_EQ(normalize_model_refs({" b ", "a", "b", "\u00a0a\u2003", long_ref, max_ref, "c"}),
            (std::vector<std::string>{"b", "a", max_ref, "c"}));
}

TEST(ModelRefsTest, ParseUnknown) {
  std::vector<std::string> sent{"a", "b", "c"};
  // The answer may be a list of names or a count. A count says which names are unknown just when
  // it covers everything sent: with three sent, 3 and 4 give all of them, while 2 gives none. A
  // list with an element of the wrong type is discarded whole, even if that element lies past the
  // cap of three; a null element becomes an empty name.
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"null", {}},
      {" [\"x\", \" y \"] ", {"x", " y "}},  // as given: neither trimmed nor compared with what was sent
      {"[\"d\", \"e\", \"f\", \"g\"]", {"d", "e", "f"}},  // never more names than were sent
      {"[\"d\", \"e\", \"f\", 1]", {}},
      {"[null, \"e\"]", {"", "e"}},
      {"[]", {}},
      {"[1]", {}},
      {"3", sent},
      {"4", sent},
      {"2", {}},
      {"0", {}},
      {"-1", {}},
      {"3.0", {}},
      {"\"x\"", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unknown(c.raw, sent), c.want) << c.raw;
  // A count against an empty report names nothing.
  EXPECT_EQ(parse_unknown("1", {}), std::vector<std::string>{});
}

TEST(NewTest, BlankBaseSelectsDefault) {
  EXPECT_EQ(make_client("", "", "").base_url, build::kDefaultApiUrl);
  EXPECT_EQ(make_client(" \t", "", "").base_url, build::kDefaultApiUrl);
  // A base that is not blank is stored as given, blanks and slash included, because endpoint trims
  // it at each use. The secret keeps its blanks as well.
  Client c = make_client(" http://x/ ", "n", " s ");
  EXPECT_EQ(c.base_url, " http://x/ ");
  EXPECT_EQ(c.secret, " s ");
  EXPECT_NE(c.http_client, nullptr);
  // Both clients exist during the comparison, so different pointers mean that each has an HTTP
  // client of its own.
  EXPECT_NE(c.http_client, make_client("", "", "").http_client);
}

}  // namespace
}  // namespace hv::client
