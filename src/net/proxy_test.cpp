/*
 * Checks which proxy is chosen for a URL and how the settings are read from the environment. The
 * first test builds ProxySettings by hand and runs a table of URLs through MakeProxyFunc. The
 * second changes the environment of the whole test process, so it has to remove its variables
 * again.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zek::net {
namespace {

// Folds the three outcomes into one string, so a table row can compare them: "error: ..." for a
// failure, "direct" for no proxy, otherwise the proxy's URL.
std::string ProxyOf(const ProxyFunc& f, const std::string& url) {
  auto u = ParseUrl(url);
  EXPECT_TRUE(u) << url;
  auto p = f(*u);
  if (!p) return "error: " + p.error().Text();
  return *p ? (*p)->String() : "direct";
}

TEST(Proxy, GoRules) {
  ProxySettings s;
  s.http_proxy = "proxy.corp:3128";
  s.https_proxy = "https://user:pw@secure.corp:8443";
  // The uneven spaces exercise the trimming of entries. The bracketed IPv6 entry carries a port,
  // so it covers 443, the https default, but not 444.
  s.no_proxy = " example.com, .only-sub.org ,*.star.net, 10.0.0.0/8, 192.168.1.5, internal:8080, [fd00::1]:443";
  auto f = MakeProxyFunc(s);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://api.vendor.com/x", "http://proxy.corp:3128"},
      {"https://api.vendor.com/x", "https://user:pw@secure.corp:8443"},
      {"ftp://api.vendor.com/x", "direct"},
      {"http://localhost:8080/", "direct"},
      {"https://LOCALHOST/", "direct"},
      {"http://127.0.0.1:9/", "direct"},
      {"http://[::1]:9/", "direct"},
      {"https://example.com/", "direct"},
      {"https://a.b.example.com/", "direct"},
      {"https://notexample.com/", "https://user:pw@secure.corp:8443"},
      {"https://only-sub.org/", "https://user:pw@secure.corp:8443"},
      {"https://x.only-sub.org/", "direct"},
      {"https://star.net/", "https://user:pw@secure.corp:8443"},
      {"https://a.star.net/", "direct"},
      {"https://10.9.8.7/", "direct"},
      {"https://11.0.0.1/", "https://user:pw@secure.corp:8443"},
      {"https://192.168.1.5/", "direct"},
      {"http://internal:8080/", "direct"},
      {"http://internal:8081/", "http://proxy.corp:3128"},
      {"https://[fd00::1]/", "direct"},
      {"https://[fd00::1]:444/", "https://user:pw@secure.corp:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyOf(f, c.url), c.want) << c.url;

  ProxySettings all;
  all.https_proxy = "http://p:1";
  // The star comes second, to show that it counts at any place in the list.
  all.no_proxy = "a.com,*";
  EXPECT_EQ(ProxyOf(MakeProxyFunc(all), "https://anything.org/"), "direct");

  ProxySettings cgi;
  cgi.http_proxy = "http://p:1";
  cgi.cgi = true;
  // The refusal arrives as an error, which ProxyOf turns into text, so the test looks for a word
  // of the message.
  EXPECT_NE(ProxyOf(MakeProxyFunc(cgi), "http://x.org/").find("CGI"), std::string::npos);
}

TEST(Proxy, EnvironmentUpperCaseFirst) {
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  setenv("HTTPS_PROXY", "", 1);
  setenv("https_proxy", "http://lower:1", 1);
  setenv("NO_PROXY", "upper.org", 1);
  setenv("no_proxy", "lower.org", 1);
  unsetenv("REQUEST_METHOD");
  auto s = ProxySettings::FromEnvironment();
  EXPECT_EQ(s.https_proxy, "http://lower:1");  // an empty upper-case value does not count
  EXPECT_EQ(s.no_proxy, "upper.org");
  EXPECT_EQ(s.http_proxy, "");
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  EXPECT_EQ(ProxySettings::FromEnvironment().https_proxy, "http://upper:1");
  // Variables left behind would be seen by tests that run later in the same process.
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(n);
}

}  // namespace
}  // namespace zek::net
