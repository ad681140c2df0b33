/*
 * Checks which proxy, if any, a URL is sent through, given the proxy settings, and how those
 * settings are read from the environment. The table passes ProxyEnv values straight to
 * proxy_for_url, so its rows do not depend on the process environment; only the last part sets
 * variables and calls from_environment. An empty result means a direct connection.
 */
#include "base/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace hv {
namespace {

using testing::ScopedEnv;

TEST(Proxy, ChosenAsGoDoes) {
  // The two proxies differ in scheme, host and port, so picking the wrong one shows in the result.
  ProxyEnv both{.http_proxy = "http://hp:3128", .https_proxy = "https://sp:3129"};
  struct Case {
    ProxyEnv env;
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{
           {both, "http://example.com/x", "http://hp:3128"},
           {both, "https://example.com/x", "https://sp:3129"},
           {{.http_proxy = "http://hp:3128"}, "https://example.com/", ""},  // no fallback to HTTP_PROXY
           {{.https_proxy = "sp:3129"}, "https://example.com/", "http://sp:3129"},
           {both, "ftp://example.com/", ""},
           {both, "http://localhost:8080/", ""},
           {both, "http://127.0.0.1:8080/", ""},
           {both, "http://127.9.9.9/", ""},
           {both, "http://[::1]:80/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "*"}, "http://example.com/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "example.com"}, "http://example.com/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "example.com"}, "http://a.example.com/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "example.com"}, "http://badexample.com/", "http://hp:1"},
           {{.http_proxy = "hp:1", .no_proxy = ".example.com"}, "http://example.com/", "http://hp:1"},
           {{.http_proxy = "hp:1", .no_proxy = "*.example.com"}, "http://a.example.com/", ""},
           {{.http_proxy = "hp:1", .no_proxy = " other.org , EXAMPLE.com "}, "http://Example.COM/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "example.com:8080"}, "http://example.com:8080/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "example.com:8080"}, "http://example.com/", "http://hp:1"},
           {{.http_proxy = "hp:1", .no_proxy = "10.0.0.0/8"}, "http://10.1.2.3/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "10.0.0.0/8"}, "http://11.1.2.3/", "http://hp:1"},
           {{.http_proxy = "hp:1", .no_proxy = "192.168.1.5"}, "http://192.168.1.5:81/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "192.168.1.5:80"}, "http://192.168.1.5:81/", "http://hp:1"},
           {{.http_proxy = "hp:1", .no_proxy = "[2001:db8::1]:80"}, "http://[2001:db8::1]/", ""},
           {{.http_proxy = "hp:1", .no_proxy = "2001:db8::/32"}, "http://[2001:db8::7]/", ""},
       }) {
    EXPECT_EQ(proxy_for_url(c.env, c.url), c.want) << c.url << " no_proxy=" << c.env.no_proxy;
  }

  // Upper case wins when both are set, as Go reads them; an empty upper case does not count.
  ScopedEnv a("HTTP_PROXY", "upper:1"), b("http_proxy", "lower:1"), c("HTTPS_PROXY", ""), d("https_proxy", "lower:2"),
      e("NO_PROXY", std::nullopt), f("no_proxy", "x.org");
  ProxyEnv got = ProxyEnv::from_environment();
  EXPECT_EQ(got.http_proxy, "upper:1");
  EXPECT_EQ(got.https_proxy, "lower:2");
  EXPECT_EQ(got.no_proxy, "x.org");
}

}  // namespace
}  // namespace hv
