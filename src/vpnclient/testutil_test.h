// Shared pieces of the secure-network tests: a clock the tests move, a
// private key home per test, and a fake gateway with a signed-in client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "testing/clock.h"
#include "testing/testing.h"
#include "vpnclient/client.h"
#include "vpnclient/config.h"
#include "vpnclient/fake/enroll.h"
#include "vpnclient/fake/gateway.h"

namespace zek::vpnclient::testutil {

// Each test gets its own data-protection key under a temporary folder.
class KeyHomeTest : public ::testing::Test {
 protected:
  KeyHomeTest() {
    std::filesystem::create_directories(tmp_ / "xdg");
    env_.Set("XDG_CONFIG_HOME", tmp_ / "xdg");
  }
  zek::testing::TempDir tmp_;
  zek::testing::EnvGuard env_;
};

// A fake gateway on the test clock, a legacy configuration with a fixed
// client certificate for it, and clients on the same clock.
class GatewayTest : public KeyHomeTest {
 protected:
  void SetUp() override {
    auto g = FakeGateway::Start({.clock = clock_.Fn()});
    ASSERT_TRUE(g) << g.error().Text();
    gw_ = std::move(*g);
    auto path = gw_->WriteConfig(tmp_.path());
    ASSERT_TRUE(path) << path.error().Text();
    auto c = LoadConfig(*path);
    ASSERT_TRUE(c) << c.error().Text();
    cfg_ = *c;
  }

  std::unique_ptr<Client> NewClient(const Config& cfg) {
    auto c = Client::New(cfg, {.clock = clock_.Fn()});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Client> SignedIn() {
    auto c = NewClient(cfg_);
    auto st = c->LoginAccount(Ctx(), "alice", "correct horse");
    EXPECT_TRUE(st) << st.error().Text();
    return c;
  }

  zek::testing::ManualClock clock_{Time::Now()};  // starts at the real time
  std::unique_ptr<FakeGateway> gw_;
  Config cfg_;
};

// A user's secret of the identity sign-in.
inline const std::string kSecret = "vyr:" + std::string(40, 't');

// A gateway and its enrolment service, and a configuration at path_ that
// names both (with the gateway's root as ca.pem beside it).
class EnrollTest : public KeyHomeTest {
 protected:
  void SetUp() override {
    gw_ = std::move(*FakeGateway::Start());
    enroll_ = std::move(*FakeEnrollment::Start(gw_->CA()));
    zek::testing::WriteFile(tmp_ / "ca.pem", gw_->RootPem());
    path_ = tmp_ / "vpn.json";
    Config c;
    c.Endpoint = gw_->Endpoint();
    c.EnrollmentEndpoint = enroll_->Endpoint();
    c.CAFile = "ca.pem";
    c.Product = "zek";
    c.InstalledVersion = "1.0.0";
    ASSERT_TRUE(WriteConfig(path_, c));
  }
  void TearDown() override {
    enroll_->Close();
    gw_->Close();
  }

  Config Raw() { return *json::Decode<Config>(zek::testing::ReadFile(path_), json::Mode::kStrict); }
  void Edit(const std::function<void(Config&)>& fn) {
    Config c = Raw();
    fn(c);
    ASSERT_TRUE(WriteConfig(path_, c));
  }

  std::unique_ptr<FakeGateway> gw_;
  std::unique_ptr<FakeEnrollment> enroll_;
  std::string path_;
};

}  // namespace zek::vpnclient::testutil
