/*
 * Checks how a child's environment is built from three sources: the given entries, the overrides
 * and the proxy endpoint. Most cases pass a hand-made environment to Sanitize, and the last one
 * changes the real process environment to cover CleanEnviron. Results are compared as a map where
 * order doesn't matter.
 */
#include "provider/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace zek::provider {
namespace {

// Splits at the first equals sign, so a value may contain more of them.
std::map<std::string, std::string> AsMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> m;
  for (const auto& e : env) {
    auto eq = e.find('=');
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

TEST(Sanitize, PassScrubAndProxyLists) {
  const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "Path=/mixed/case",      // the later spelling wins, under the upper-case name
      "APPDATA=C:\\Users\\u",  // names of another system's environment stay out
      "HOME=/home/u",
      "LANG=",
      "OPENAI_API_KEY=sk-secret",
      "anthropic_api_key=sk-lower",
      "AWS_SECRET_ACCESS_KEY=aws",
      "https_proxy=http://p:1",
      "Http_Proxy=http://p:2",
      "NO_PROXY=internal",
      "all_proxy=socks5://p",
      "EDITOR=vim",
      "=C:=C:\\",
      "NOEQUALS",
      "TZ=UTC=weird",
  };
  auto out = Sanitize(env, {}, std::nullopt);
  // Order has to be checked on the vector, since the map sorts its keys itself.
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  auto m = AsMap(out);
  // An empty value is kept, as LANG shows, and TZ keeps everything after its first equals sign.
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"HOME", "/home/u"}, {"LANG", ""}, {"PATH", "/mixed/case"}, {"TZ", "UTC=weird"}}));
}

TEST(Sanitize, OverridesAndProxyEndpoint) {
  // The proxy entry here must not survive; the HTTPS_PROXY expected below comes from the override.
  const std::vector<std::string> env = {"TMPDIR=/t", "PATH=/bin", "HOME=/h", "HTTPS_PROXY=http://user:1"};
  std::map<std::string, std::string> overrides = {
      {"CLAUDE_CONFIG_DIR", "/data/cli-home/acct"},
      {"max_thinking_tokens", "8192"},
      {"HTTPS_PROXY", "http://override:3"},
      {"OPENAI_API_KEY", "explicit"},  // overrides are not filtered
      {"EMPTY", ""},
      {"A=B", "dropped"},
      {"", "dropped"},
  };
  auto out = Sanitize(env, overrides, std::nullopt);
  // Lower-case override names come out in upper case, and the two names that can't be stored are
  // gone.
  EXPECT_EQ(out, (std::vector<std::string>{"CLAUDE_CONFIG_DIR=/data/cli-home/acct", "EMPTY=", "HOME=/h",
                                           "HTTPS_PROXY=http://override:3", "MAX_THINKING_TOKENS=8192",
                                           "OPENAI_API_KEY=explicit", "PATH=/bin", "TMPDIR=/t"}));

  // An endpoint with a URL replaces the override and adds the default NO_PROXY.
  auto m = AsMap(Sanitize(env, overrides, ProxyEndpoint{"http://127.0.0.1:7890", ""}));
  EXPECT_EQ(m["HTTP_PROXY"], "http://127.0.0.1:7890");
  EXPECT_EQ(m["HTTPS_PROXY"], "http://127.0.0.1:7890");
  EXPECT_EQ(m["NO_PROXY"], "localhost,127.0.0.1,::1");
  // An endpoint sets three variables, and ALL_PROXY isn't one of them.
  EXPECT_FALSE(m.contains("ALL_PROXY"));
  m = AsMap(Sanitize(env, {}, ProxyEndpoint{"http://127.0.0.1:7890", "corp.example"}));
  EXPECT_EQ(m["NO_PROXY"], "corp.example");

  // An endpoint without a URL adds nothing.
  m = AsMap(Sanitize(env, {}, ProxyEndpoint{"", "corp.example"}));
  // Without a URL the bypass hosts are ignored too, and the HTTPS_PROXY of the environment stays
  // filtered out.
  EXPECT_FALSE(m.contains("NO_PROXY"));
  EXPECT_FALSE(m.contains("HTTPS_PROXY"));
}

// What the process itself carries: no key and no proxy reaches the child.
TEST(Sanitize, CleanEnvironOfTheProcess) {
  ::setenv("OPENAI_API_KEY", "sk-secret", 1);
  ::setenv("https_proxy", "http://p:1", 1);
  // The result is captured before the variables are removed, so a failing check below can't leave
  // them set.
  auto m = AsMap(CleanEnviron());
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("https_proxy");
  EXPECT_FALSE(m.contains("OPENAI_API_KEY"));
  EXPECT_FALSE(m.contains("HTTPS_PROXY"));
  // Compared with the real environment, so the test also holds where PATH is unset.
  EXPECT_EQ(m.contains("PATH"), std::getenv("PATH") != nullptr);
}

}  // namespace
}  // namespace zek::provider
