#include "engine/reach.h"
#include "engine/apikey_internal.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/api.h"
#include "engine/apikey.h"
#include "engine/probe.h"
#include "engine/testutil_test.h"
#include "engine/vendorfake_test.h"
#include "net/error.h"
#include "net/proxy.h"

namespace zek::engine {
namespace {

using namespace std::chrono_literals;

// A prober whose client is built with the options.
Prober WithClient(net::HttpClientOptions o) {
  return Prober({.Client = std::make_shared<const net::HttpClient>(std::move(o))});
}

ReachTarget Target(const std::string& url) { return ReachTarget{"t", "T", url, "vendor"}; }

TEST(Reach, AnswersAndStates) {
  std::string ua;
  testing::VendorFake fake([&](net::ServerRequest& req, net::ResponseWriter& w) {
    ua = req.headers.Get("User-Agent");
    int status = std::stoi(req.path.substr(1));
    if (status == 302) w.headers().Set("Location", "https://elsewhere.invalid/");
    w.WriteHeader(status);
    (void)w.Write(std::string(100000, 'b'));  // never read
  });
  struct Case {
    int status;
    std::string state, reason, detail;
  } cases[] = {
      {200, "ok", "", "OK"},
      {401, "ok", "", "Unauthorized"},
      {403, "ok", "", "Forbidden"},
      {404, "ok", "", "Not Found"},
      {302, "ok", "", "Found"},
      {299, "ok", "", ""},
      {407, "blocked", "proxy", "代理要求认证（HTTP 407）"},
      {502, "unknown", "", "上游异常（HTTP Bad Gateway）"},
      {599, "unknown", "", "上游异常（HTTP ）"},
  };
  for (const auto& c : cases) {
    ReachResult r = Prober().CheckReach(Ctx(), 0s, Target(fake.Base() + "/" + std::to_string(c.status)));
    EXPECT_EQ(r.State, c.state) << c.status;
    EXPECT_EQ(r.Code, c.status);
    EXPECT_EQ(r.Reason, c.reason) << c.status;
    EXPECT_EQ(r.Detail, c.detail) << c.status;
    EXPECT_EQ(r.ID, "t");
    EXPECT_GE(r.MS, 0);
  }
  EXPECT_EQ(ua, "ZEK-Desktop/reachability");
  ReachResult r = Prober().CheckReach(Ctx(), 0s, Target(fake.Base() + "/401"));
  EXPECT_EQ(json::Write(r), R"({"id":"t","name":"T","url":")" + fake.Base() +
                                R"(/401","group":"vendor","state":"ok","code":401,"ms":)" + std::to_string(r.MS) +
                                R"(,"reason":"","detail":"Unauthorized"})");
}

TEST(Reach, FailuresAreClassified) {
  const Prober prober;  // built before the clock starts
  // No answer within the time-out.
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  ReachResult r = prober.CheckReach(Ctx(), 300ms, Target("http://" + (*l)->Addr() + "/"));
  EXPECT_EQ(r.State, "blocked");
  EXPECT_EQ(r.Reason, "timeout");
  EXPECT_EQ(r.Detail, "连接超时（可能被防火墙丢包）");
  EXPECT_GE(r.MS, 250);
  EXPECT_LT(r.MS, 3000);
  EXPECT_EQ(r.Code, 0);

  std::string dead = "http://" + (*l)->Addr() + "/";
  l->reset();
  r = Prober().CheckReach(Ctx(), 0s, Target(dead));
  EXPECT_EQ(r.Reason, "refused");
  EXPECT_EQ(r.Detail, "连接被拒绝");

  r = Prober().CheckReach(Ctx(), 0s, Target("ht tp://x/"));
  EXPECT_EQ(r.State, "blocked");
  EXPECT_EQ(r.Reason, "url");
  EXPECT_EQ(r.MS, 0);

  // A name that does not resolve (the resolver stands in for the DNS server).
  net::DialOptions dns;
  dns.resolve = [](const Ctx&, std::string_view host) -> Result<std::vector<std::string>> {
    return Fail(
        net::NewNetError(net::Kind::kDNS, "lookup " + std::string(host) + ": no such host", {}, std::string(host)));
  };
  {
    const Prober prober = WithClient({.dial = net::DirectDialer(dns)});
    r = prober.CheckReach(Ctx(), 0s, Target("https://api.nowhere.example/v1/models"));
    EXPECT_EQ(r.State, "blocked");
    EXPECT_EQ(r.Reason, "dns");
    EXPECT_EQ(r.Detail, "域名解析不了：api.nowhere.example（内网 DNS 或域名白名单）");
  }

  // A proxy wanting credentials before it opens a tunnel.
  testing::VendorFake proxy([](net::ServerRequest&, net::ResponseWriter& w) { w.WriteHeader(407); });
  {
    net::ProxySettings ps;
    ps.https_proxy = proxy.Base();
    const Prober prober = WithClient({.proxy = net::MakeProxyFunc(ps)});
    r = prober.CheckReach(Ctx(), 0s, Target("https://api.vendor.example/v1/models"));
    EXPECT_EQ(r.State, "blocked");
    EXPECT_EQ(r.Reason, "proxy");
    EXPECT_EQ(r.Detail, "代理不可用");
    EXPECT_EQ(proxy.Requests().at(0).method, "CONNECT");
  }

  // TLS to a plain-text server.
  testing::VendorFake plain([](net::ServerRequest&, net::ResponseWriter& w) { (void)w.Write("x"); });
  std::string https = plain.Base();
  https.replace(0, 4, "https");
  r = Prober().CheckReach(Ctx(), 0s, Target(https + "/"));
  EXPECT_EQ(r.Reason, "tls");
  EXPECT_EQ(r.Detail, "TLS 握手失败（可能有中间人代理或缺根证书）");
}

TEST(Reach, ClassifyNet) {
  struct Case {
    Error err;
    std::string reason;
  } cases[] = {
      {NewError("tls: handshake timeout"), "timeout"},  // time-out before TLS
      {NewError("context deadline exceeded"), "other"},
      {Error(kDeadlineExceeded), "timeout"},
      {Wrap(Error(kDeadlineExceeded), "Get \"x\""), "timeout"},
      {NewError("read: connection REFUSED"), "refused"},
      {NewError("x509: certificate signed by unknown authority"), "tls"},
      {NewError("proxyconnect tcp: broken"), "proxy"},
      {net::NewNetError(net::Kind::kProxy, "the proxy refused the tunnel"), "proxy"},  // the kind decides
      {net::NewNetError(net::Kind::kRefused, "dial tcp: connect: no"), "refused"},
      {net::NewNetError(net::Kind::kTLS, "handshake failure"), "tls"},
      {net::NewNetError(net::Kind::kOther, "tls: bad record"), "tls"},
      {NewError("Something Odd"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyNet(c.err).first, c.reason) << c.err.Text();
  EXPECT_EQ(ClassifyNet(NewError("Something Odd")).second, "Something Odd");
}

TEST(Reach, TargetList) {
  auto t = Prober().ReachTargets();
  ASSERT_EQ(t.size(), 8u);
  std::vector<std::string> ids;
  for (const auto& x : t) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"api:anthropic", "api:deepseek", "api:google", "api:openai", "api:xai",
                                           "login:anthropic", "login:openai", "net:dns"}));
  EXPECT_EQ(t[0].Name, "anthropic API");
  EXPECT_EQ(t[0].URL, APIEndpoints()["anthropic"].URL);
  EXPECT_EQ(t[5].Name, "Anthropic 登录");
  EXPECT_EQ(t[6].Name, "OpenAI 登录");
  EXPECT_EQ(t[7].Name, "DNS / 出网");
  EXPECT_EQ(t[7].Group, "net");
  EXPECT_TRUE(t[7].URL.ends_with("/cdn-cgi/trace"));
  EXPECT_TRUE(t[5].URL.starts_with("https://") && t[5].URL.ends_with("/"));
}

TEST(Reach, ProxyViewMasksPasswords) {
  testing::EnvGuard env;
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    env.Set(n, std::nullopt);
  }
  env.Set("https_proxy", "http://a:pw1@lower:1");
  env.Set("http_proxy", "http://lower-http:2");
  env.Set("NO_PROXY", "corp.example");
  EXPECT_EQ(json::Write(Proxy()),
            R"({"https":"http://a:***@lower:1","http":"http://lower-http:2","noProxy":"corp.example"})");
  env.Set("HTTPS_PROXY", "http://b:pw/2@upper:1");
  EXPECT_EQ(Proxy().HTTPS, "http://b:***@upper:1");
}

}  // namespace
}  // namespace zek::engine
