// Pieces shared by the mail network tests: the route's (children, a
// CONNECT client, a gateway), managers over a gateway, and a stand-in
// Google.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mailnet/fake/google.h"
#include "mailnet/manager.h"
#include "net/http.h"
#include "net/testca.h"
#include "route/testutil_test.h"
#include "secret/secret.h"
#include "testing/testing.h"

namespace zek::mailnet::testutil {

using namespace route::testutil;

// Managers on the gateway fixture's folder that trust the gateway's root.
class ManagerFixture : public GatewayFixture {
 protected:
  void TearDown() override {
    for (auto& m : managers_) m->Close();
  }

  std::shared_ptr<Manager> New(ManagerOptions o = {}) {
    o.route.conf_dir = conf_;
    o.route.tls = roots_;
    auto m = Manager::New(dir_, std::move(o));
    managers_.push_back(m);
    return m;
  }
  std::shared_ptr<Manager> Connected(ManagerOptions o = {}) {
    auto m = New(std::move(o));
    auto st = m->Route()->Connect(Ctx(), "alice", "correct horse");
    EXPECT_TRUE(st) << st.error().Text();
    return m;
  }

  std::vector<std::shared_ptr<Manager>> managers_;
};

inline const std::string kClientID = "123456789012-abcdefghijklmnop" + std::string(kDesktopClientSuffix);
inline const std::string kClient =
    R"({"installed":{"client_id":")" + kClientID +
    R"(","project_id":"p","client_secret":"GOCSPX-secret","redirect_uris":["http://localhost"]}})";

// A manager whose mail endpoints are the stand-in Google, on a clock the
// test moves, with sign-in browsers that load nothing.
class GmailFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_ / "xdg");
    ca_ = std::move(*net::TestCA::New());
    auto g = FakeGoogle::Start(*ca_);
    ASSERT_TRUE(g) << g.error().Text();
    google_ = std::move(*g);
    dir_ = tmp_ / "mailnet";
  }
  void TearDown() override {
    for (auto& m : managers_) m->Close();
    testutil::KillStandIns(dir_);
  }

  std::shared_ptr<Manager> New() {
    ManagerOptions o;
    o.route.conf_dir = tmp_ / "conf";
    o.route.tls = *net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {ca_->cert_pem()}});
    o.gmail = google_->Endpoints();
    o.clock = [this] { return Time::FromUnixNano(now_.load()); };
    o.browsers = {std::string(ZEK_TESTDATA_DIR) + "/idle-browser"};
    auto m = Manager::New(dir_, std::move(o));
    managers_.push_back(m);
    return m;
  }
  std::shared_ptr<Manager> Configured() {
    auto m = New();
    EXPECT_TRUE(m->Gmail()->ConfigureOAuth(kClient));
    return m;
  }
  // Starts a sign-in whose browser only takes the URL.
  std::string Begin(Manager& m) {
    std::string url;
    auto st = m.Gmail()->BeginLogin([&](std::string_view, std::string_view, std::string_view u) {
      url = std::string(u);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Text();
    return url;
  }
  std::shared_ptr<Manager> SignedIn() {
    auto m = Configured();
    auto r = FakeGoogle::PlayBrowser(Begin(*m), ca_->cert_pem());
    EXPECT_TRUE(r && r->first == 200) << (r ? r->second : r.error().Text());
    return m;
  }
  // A GET of a callback URL: status and body.
  static std::pair<int, std::string> Call(const std::string& url, const std::string& method = "GET",
                                          net::Header* reply = nullptr) {
    net::HttpClient http({.timeout = std::chrono::seconds(30)});
    auto req = net::NewRequest(method, url);
    auto r = http.Do(Ctx(), *req);
    if (!r) return {-1, r.error().Text()};
    if (reply != nullptr) *reply = (*r)->headers;
    return {(*r)->status, (*r)->ReadAll(1 << 20).value_or("")};
  }
  MailToken StoredToken() {
    auto clear = secret::Unprotect(zek::testing::ReadFile(dir_ + "/" + std::string(kTokenFile)));
    EXPECT_TRUE(clear);
    return json::Decode<MailToken>(clear.value_or("{}")).value_or(MailToken{});
  }
  // Sets the clock so that the stored token has `left` of its life.
  void Leave(Duration left) { now_ = StoredToken().Expires.Add(-left).UnixNano(); }

  zek::testing::TempDir tmp_;
  zek::testing::EnvGuard env_;
  std::unique_ptr<net::TestCA> ca_;
  std::unique_ptr<FakeGoogle> google_;
  std::string dir_;
  std::atomic<int64_t> now_{Time::Now().UnixNano()};  // the manager's clock
  std::vector<std::shared_ptr<Manager>> managers_;
};

}  // namespace zek::mailnet::testutil
