#include "net/url.h"

#include <gtest/gtest.h>

namespace zek::net {
namespace {

TEST(Url, ParsesTheParts) {
  auto u = ParseUrl("HTTPS://us%40er:p%3Ass@Example.com:8443/v1/models/a%2Fb?alt=sse&x=1#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/v1/models/a%2Fb");
  EXPECT_EQ(u->raw_query, "alt=sse&x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->RequestURI(), "/v1/models/a%2Fb?alt=sse&x=1");
  EXPECT_EQ(u->Redacted(), "https://us%40er:***@Example.com:8443/v1/models/a%2Fb?alt=sse&x=1#frag");

  auto v6 = ParseUrl("http://[::1]:9/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:9");
  auto def = ParseUrl("https://api.example.com");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->HostPort(), "api.example.com:443");
  EXPECT_EQ(def->RequestURI(), "/");
}

TEST(Url, RefusesMalformedTextsWithoutEchoingPasswords) {
  for (const char* bad : {"http://h/\r\nx", "http://h:80x/", "http://h h/", "1http://h/", "noscheme", "//host/x",
                          "http://[::1/", "http://u:%zz@h/"}) {
    auto u = ParseUrl(bad);
    EXPECT_FALSE(u) << bad;
  }
  auto u = ParseUrl("http://user:secret@h\n/");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text().find("secret"), std::string::npos) << u.error().Text();
  EXPECT_TRUE(ParseUrl("/callback?code=1"));
}

TEST(Url, Escaping) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  } cases[] = {
      {"gemini-2.5-pro", "gemini-2.5-pro", "gemini-2.5-pro"},
      {"a/b?c d", "a%2Fb%3Fc%20d", "a%2Fb%3Fc+d"},
      {"x:y@z=$&+", "x:y@z=$&+", "x%3Ay%40z%3D%24%26%2B"},
      {"模型", "%E6%A8%A1%E5%9E%8B", "%E6%A8%A1%E5%9E%8B"},
      {"..", "..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(*PathUnescape(PathEscape(c.in)), c.in);
    EXPECT_EQ(*QueryUnescape(QueryEscape(c.in)), c.in);
  }
  EXPECT_FALSE(PathUnescape("%g0"));
  EXPECT_FALSE(PathUnescape("abc%"));
  auto q = ParseQuery("code=a%2Bb&state=x+y&code=2&bad=%zz");
  EXPECT_EQ(q["code"], (std::vector<std::string>{"a+b", "2"}));
  EXPECT_EQ(q["state"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(q.count("bad"), 0u);
  // Sorted by name, the values of one name in their order.
  EXPECT_EQ(EncodeQuery({{"state", "x y"}, {"code", "a+b"}, {"code", "2"}}), "code=a%2Bb&code=2&state=x+y");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Url, HostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } ok[] = {{"h:80", "h", "80"}, {"[::1]:443", "::1", "443"}, {":0", "", "0"}, {"1.2.3.4:", "1.2.3.4", ""}};
  for (const auto& c : ok) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->first, c.host);
    EXPECT_EQ(hp->second, c.port);
  }
  for (const char* bad : {"h", "::1:80", "[::1]", "[::1]x:80", "a:b:c"}) EXPECT_FALSE(SplitHostPort(bad)) << bad;
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

TEST(Url, Addresses) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"localhost.example", "128.0.0.1", "::2", "example.com", ""})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  auto net = ParseCIDR("10.1.0.0/16");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*ParseIP("10.1.200.3")));
  EXPECT_FALSE(net->Contains(*ParseIP("10.2.0.1")));
  auto v6 = ParseCIDR("fd00::/8");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*ParseIP("fd12::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("fe80::1")));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/33"));
  EXPECT_EQ(ParseIP("::ffff:1.2.3.4")->String(), "1.2.3.4");
}

TEST(Url, RedactURLNeverShowsAPassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@proxy.corp:8080", "http://user:***@proxy.corp:8080"},
      {"http://u:pa/ss@host:3128", "http://u:***@host:3128"},
      {"http://u:pa/ss@host:3128/path", "http://u:***@host:3128/path"},
      {"https://u:p@ss/word@proxy:1/x", "https://u:***@proxy:1/x"},
      {"http://u:p:a:ss@host", "http://u:***@host"},
      {"http://u:p%40ss%zz@host", "http://u:***@host"},
      {"http://u:100%@host", "http://u:***@host"},
      {"http://u:p?ss#w@host", "http://u:***@host"},
      {"http://u:@host", "http://u:***@host"},
      {"u:secret@proxy.corp:8080", "u:***@proxy.corp:8080"},
      {"u:pw@host/?next=http://x", "u:***@host/?next=http://x"},
      {"http://u:pw@[::1]:3128", "http://u:***@[::1]:3128"},
      {"socks5://u:pw@[fe80::1%25eth0]:1080", "socks5://u:***@[fe80::1%25eth0]:1080"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"http://[::1]:3128/a@b", "http://[::1]:3128/a@b"},
      {"http://user@proxy:8080", "http://user@proxy:8080"},
      {"http://proxy.corp:8080", "http://proxy.corp:8080"},
      {"http://host/p?to=a@b.example", "http://host/p?to=a@b.example"},
      {"localhost,.corp,10.0.0.0/8,::1", "localhost,.corp,10.0.0.0/8,::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;

  // Parse errors echo the text the same way.
  auto bad = ParseUrl("http://u:pa/ss@host:x/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("pa/ss"), std::string::npos) << bad.error().Text();
  // A parsed URL knows its parts: an "@" in the path stays.
  auto u = ParseUrl("http://u:p%2Fw@h:80/a@b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Redacted(), "http://u:***@h:80/a@b");
}

}  // namespace
}  // namespace zek::net
