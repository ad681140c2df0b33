/*
 * Checks form encoding, control character screening and two ways of taking a URL apart. parse_url
 * keeps the host's case and port together and can write the URL back, while split_url lowers the
 * host, drops user info and brackets, and fills in a default port. Error texts are compared word
 * for word, so rewording one breaks these tests.
 */
#include "base/quote.h"
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace hv {
namespace {

using namespace std::string_literals;

// A blank becomes + and a literal + becomes %2B, so the two stay distinct. The row with \0 needs
// the s suffix, since a plain literal would end at the zero byte.
TEST(QueryEscape, FormEncodingOfEveryByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},
      {"beta x&y", "beta+x%26y"},
      {"0.1.2+b/1", "0.1.2%2Bb%2F1"},
      {"=?#%", "%3D%3F%23%25"},
      // A literal "%20" stays distinct from a blank.
      {"%20 ", "%2520+"},
      {"a\0b\x01\x7f"s, "a%00b%01%7F"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_escape(c.in), c.want) << quote(c.in);
}

TEST(QueryEscape, FormQueryInKeyOrder) {
  EXPECT_EQ(form_query({}), "");
  // Pairs given as version, channel, a&b come out sorted by key. Keys are escaped like values, and
  // an empty value keeps its equals sign.
  EXPECT_EQ(form_query({{"version", "1 2"}, {"channel", ""}, {"a&b", "c=d"}}), "a%26b=c%3Dd&channel=&version=1+2");
}

TEST(CheckUrlChars, RefusesControlCharactersOnly) {
  // False means no error. This check looks at characters and not at structure, so text that is no
  // URL passes.
  EXPECT_FALSE(check_url_chars("https://h/x y?z=é"));
  EXPECT_FALSE(check_url_chars("not even a url"));
  EXPECT_EQ(check_url_chars("https://h/a\tb").text(),
            "parse \"https://h/a\\tb\": net/url: invalid control character in URL");
  EXPECT_EQ(check_url_chars("x\x7f").text(), "parse \"x\\x7f\": net/url: invalid control character in URL");
}

TEST(ParseUrl, SplitsAndWritesBack) {
  struct Case {
    // The path is decoded while the text keeps the escapes as written: a%2Fb reads as /a/b but is
    // written back as a%2Fb. A bare question mark survives, and a raw blank is written as %20.
    std::string raw, scheme, host, path, text;
  } cases[] = {
      {"HTTPS://u:p@H:8/a%2Fb?q=1#f", "https", "H:8", "/a/b", "https://u:p@H:8/a%2Fb?q=1#f"},
      {"http://h/x?", "http", "h", "/x", "http://h/x?"},
      {"http://h/a b", "http", "h", "/a b", "http://h/a%20b"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->text(), c.text) << c.raw;
  }
  // Opaque: no host, which a caller that needs one refuses.
  auto opaque = parse_url("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "mailto");
  EXPECT_EQ(opaque->host, "");
}

// The escape %41 is well formed and is still refused, because it stands in the host. A bad escape
// is caught in the fragment too.
TEST(ParseUrl, GoErrorTexts) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"http://u^@h/", "parse \"http://u^@h/\": net/url: invalid userinfo"},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
      {"http://h%41/", "parse \"http://h%41/\": invalid URL escape \"%41\""},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.raw);
    ASSERT_FALSE(u) << c.raw;
    EXPECT_EQ(u.error().text(), c.want);
  }
}

TEST(SplitUrl, AsLibcurlConnects) {
  struct Case {
    std::string url, scheme, host, port;
  } cases[] = {
      {"HTTPS://Example.COM/x?y", "https", "example.com", "443"},
      {"http://[::1]:8080/", "http", "::1", "8080"},
      {"http://user:pw@10.0.0.1", "http", "10.0.0.1", "80"},
      {"socks5h://proxy:1080", "socks5h", "proxy", "1080"},
  };
  for (const auto& c : cases) {
    auto o = split_url(c.url);
    ASSERT_TRUE(o) << c.url;
    EXPECT_EQ(o->scheme, c.scheme) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
  }
  // In order: nothing at all, no scheme, no host, and a port above 65535.
  for (const char* bad : {"", "example.com/x", "http://", "http://h:99999/"}) EXPECT_FALSE(split_url(bad)) << bad;
}

}  // namespace
}  // namespace hv
