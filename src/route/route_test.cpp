/*
 * Runs real routes against a fake gateway, web site, identity provider and enrollment service, all
 * in this process. The fixture writes an installation configuration and makes routes on one data
 * folder; a test then connects, changes the mode or breaks a server, and reads the outcome from
 * State, CLIProxy, Notice, error codes or the gateway's request log. RouteTest signs in with the
 * two texts, while IdentityRouteTest swaps in a configuration that leads Connect through the
 * browser. Teardown closes the routes made through the fixture before the fakes go.
 */
#include "route/route.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "route/private.h"
#include "route/testutil_test.h"
#include "vpnclient/config.h"
#include "vpnclient/fake/enroll.h"
#include "vpnclient/fake/gateway.h"
#include "vpnclient/fake/idp.h"

namespace zek::route {
namespace {

using namespace std::chrono_literals;
using zek::testing::Eventually;
using zek::testing::ModeOf;
using zek::testing::ReadFile;
using zek::testing::TempDir;
using zek::testing::WriteFile;

using testutil::ErrText;

using RouteTest = testutil::RouteFixture;

// The steps depend on their order: the CONNECT count runs on from 1 (native client) through 1
// (loopback) to 2 (curl), and the later failures need the connection made here.
TEST_F(RouteTest, TheRouteFollowsTheModeAndTheConnection) {
  auto m = New();
  EXPECT_EQ(ModeOf(dir_), 0700u);
  auto s = m->State();
  EXPECT_EQ(s.NetworkMode, "direct");
  // True before the first Connect, because the fixture has put a vpn.json into the installation
  // folder.
  EXPECT_TRUE(s.VPNConfigured);
  EXPECT_FALSE(s.VPNConnected);
  // Mode names match by exact case: "VPN" is no mode at all, whereas "vpn" is one and fails only
  // for want of a session.
  EXPECT_EQ(ErrText(m->SetMode("VPN")), "INVALID_MODE");
  EXPECT_EQ(ErrText(m->SetMode("vpn")), "VPN_REQUIRED");
  EXPECT_EQ(m->CLIProxy(), "");

  ASSERT_TRUE(m->Connect(Ctx(), "alice", "correct horse"));
  s = m->State();
  EXPECT_TRUE(s.VPNConnected);
  EXPECT_EQ(s.NetworkMode, "vpn");
  std::string cli = m->CLIProxy();
  EXPECT_TRUE(cli.starts_with("http://127.0.0.1:")) << cli;

  // The engine's client: public names through the gateway, loopback direct.
  auto native = m->NativeHTTPClient();
  auto [status, body] = Get(*native, "https://www.example.test/");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(gw_->Count("CONNECT"), 1u);
  // The gateway receives the name, not an address looked up here; the fixture's MapTarget leads it
  // to the site's loopback port.
  EXPECT_EQ(gw_->Log().back().path, "www.example.test:443");
  EXPECT_EQ(Get(*native, site_->BaseUrl() + "/").first, 200);
  EXPECT_EQ(gw_->Count("CONNECT"), 1u) << "loopback went through the gateway";

  // A vendor CLI (a child of this program) reaches the gateway through
  // the CLI proxy.
  WriteFile(tmp_ / "ca.pem", gw_->RootPem());
  std::string out;
  // The TLS session runs end to end inside the tunnel, so curl must trust the gateway's CA, which
  // also issued the site's certificate.
  auto run = platform::Run(
      Ctx(),
      {.Program = "curl",
       .Args = {"-sS", "--max-time", "20", "--cacert", tmp_ / "ca.pem", "-x", cli, "https://www.example.test/"}},
      {.OnStdout = [&](std::string_view c) { out += c; }});
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->Err) << run->Err.Text();
  EXPECT_NE(out.find("signed in"), std::string::npos) << out;
  EXPECT_EQ(gw_->Count("CONNECT"), 2u);

  // "direct" keeps the session but hides the proxy.
  ASSERT_TRUE(m->SetMode("direct"));
  EXPECT_EQ(m->CLIProxy(), "");
  EXPECT_TRUE(m->State().VPNConnected);
  ASSERT_TRUE(m->SetMode("vpn"));
  // An unchanged URL, port included, means that a CLI holding it from before the switch can go on
  // using it.
  EXPECT_EQ(m->CLIProxy(), cli);

  // A failed Connect leaves the previous connection in place.
  gw_->Script("POST /v1/login", {.status = 401});
  // The scripted 401 causes the failure, not the password text; the client's code gets the "VPN_"
  // prefix.
  EXPECT_EQ(ErrText(m->Connect(Ctx(), "alice", "wrong")), "VPN_authentication_required");
  EXPECT_EQ(m->CLIProxy(), cli);
  EXPECT_TRUE(m->State().VPNConnected);
  // An account of blanks counts as missing.
  EXPECT_EQ(ErrText(m->Connect(Ctx(), " ", "pw")), "VPN_CREDENTIALS_REQUIRED");

  m->Disconnect();
  s = m->State();
  EXPECT_EQ(s.NetworkMode, "direct");
  EXPECT_FALSE(s.VPNConnected);
  EXPECT_EQ(m->CLIProxy(), "");

  m->Close();
  // Disconnect has already put the mode back to "direct", so only the closed state keeps a direct
  // dialer from being handed out.
  auto d = m->Dialer();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "CLOSED");
  // The client was made before Close and fails too, since it asks for the route at each new
  // connection.
  EXPECT_EQ(Get(*native, "https://www.example.test/").first, -1);
  EXPECT_EQ(ErrText(m->Connect(Ctx(), "alice", "correct horse")), "CLOSED");
}

TEST_F(RouteTest, AnExpiredSessionLeavesTheVPNRouteWithoutAWay) {
  // Atomic because the test moves the clock while other threads may be reading it.
  std::atomic<int64_t> skew{0};
  Options o;
  o.client.clock = [&] { return Time::Now().Add(Duration(skew.load())); };
  auto m = Connected(std::move(o));
  auto native = m->NativeHTTPClient();
  ASSERT_EQ(Get(*native, "https://www.example.test/").first, 200);
  skew = Duration(std::chrono::minutes(11)).count();  // past the session's end
  ASSERT_TRUE(Eventually([&] { return !m->State().VPNConnected; }));
  auto [status, err] = Get(*native, "https://www.example.test/");
  EXPECT_EQ(status, -1);
  EXPECT_NE(err.find("VPN_REQUIRED"), std::string::npos) << err;
  EXPECT_EQ(Get(*native, site_->BaseUrl() + "/").first, 200) << "loopback needs no route";
  // The mode must outlive the session: a fall back to "direct" would send the next public request
  // outside the tunnel.
  EXPECT_EQ(m->State().NetworkMode, "vpn");
}

TEST_F(RouteTest, TheInstallationFolder) {
  // Calls Route::New itself, because the fixture's New overwrites conf_dir with its own folder.
  EXPECT_EQ(Route::New(dir_, {.conf_dir = tmp_ / "elsewhere"})->Conf(), tmp_ / "elsewhere");
  // Nothing named: the folder beside the program, whatever the environment
  // says (the programs read ZEK_CONF_DIR into the options).
  env_.Set("ZEK_CONF_DIR", tmp_ / "elsewhere");
  auto exe = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(Route::New(dir_)->Conf(), exe.parent_path().string() + "/conf");
}

TEST_F(RouteTest, MaintenanceFailureSetsTheNotice) {
  // A period of 50 ms instead of the default 5 s lets a maintenance round meet the stopped gateway
  // soon.
  auto m = Connected({.maintain_every = 50ms});
  gw_->SetDown(true);
  EXPECT_TRUE(Eventually([&] { return m->Notice().Text() == "VPN_UNAVAILABLE"; }));
}

TEST_F(RouteTest, ReachabilityProbes) {
  // No Connect here: the probes run on the direct route, with both targets on the loopback site.
  auto m = New({.claude_probe = site_->BaseUrl() + "/claude", .google_probe = site_->BaseUrl() + "/google"});
  struct Case {
    int status;
    std::string state;
  } cases[] = {
      {403, "access_denied"}, {401, "access_denied"}, {302, "reachable"}, {200, "reachable"}, {503, "service_error"}};
  // The 302 counts as reachable with its own code 302, because the mail client does not follow
  // redirects.
  for (const auto& c : cases) {
    site_->Script("HEAD /claude", {.status = c.status});
    auto r = m->Check(Ctx(), "claude");
    EXPECT_EQ(r.State, c.state) << c.status;
    EXPECT_EQ(r.Code, c.status);
  }
  site_->Script("HEAD /google", {.status = 302});
  EXPECT_EQ(m->Check(Ctx(), "google").State, "reachable");
  // With the site closed no HTTP answer arrives at all, which is what separates "network_error"
  // and code 0 from the 503 case.
  site_->Close();
  auto down = m->Check(Ctx(), "google");
  EXPECT_EQ(down.State, "network_error");
  EXPECT_EQ(down.Code, 0);
}

TEST_F(RouteTest, TheWorkingConfigurationFollowsTheInstallation) {
  auto m = New();
  auto path = m->PrepareVPNConfig();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, dir_ + "/vpn.json");
  EXPECT_EQ(ModeOf(*path), 0600u);
  std::string text = ReadFile(*path);
  EXPECT_NE(text.find("\n  \"endpoint\""), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  auto cfg = vpnclient::LoadConfig(*path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ConnectionMode, "proxy");
  // The working copy lies in dir_ yet names the CA file in conf_ by its full path.
  EXPECT_EQ(cfg->CAFile, conf_ + "/ca.pem");

  // Enrolled devices of the working copy stay while the installation's
  // endpoints do.
  auto with_devices = [&] {
    auto c = *vpnclient::LoadConfig(*path);
    c.Devices["alice"] = {.EncryptedKey = "dpapi-v1:AAAA"};
    ASSERT_TRUE(vpnclient::WriteConfig(*path, c));
  };
  with_devices();
  ASSERT_TRUE(m->PrepareVPNConfig());
  // The file was derived anew with the same endpoint, so the entry added by hand is carried over.
  EXPECT_EQ(vpnclient::LoadConfig(*path)->Devices.count("alice"), 1u);
  auto inst = *vpnclient::LoadConfig(conf_ + "/vpn.json");
  // Only the endpoint changes, so the loss of the device below can have no other cause.
  inst.Endpoint = "https://127.0.0.1:1";
  ASSERT_TRUE(vpnclient::WriteConfig(conf_ + "/vpn.json", inst));
  ASSERT_TRUE(m->PrepareVPNConfig());
  EXPECT_TRUE(vpnclient::LoadConfig(*path)->Devices.empty());

  // An installation file that does not load counts as a missing one, even
  // beside a valid working copy.
  WriteFile(conf_ + "/vpn.json", "{\"endpoint\": 1}");
  // The text is valid JSON, but the endpoint is a number where a string belongs, so loading fails.
  auto broken = m->PrepareVPNConfig();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "VPN_CONFIG_REQUIRED");
  EXPECT_EQ(ErrText(m->Connect(Ctx(), "alice", "pw")), "VPN_CONFIG_REQUIRED");

  // Without the installation copy the working copy serves alone.
  std::filesystem::remove(conf_ + "/vpn.json");
  // A failure becomes "" here and so compares unequal instead of reading a missing value.
  EXPECT_EQ(m->PrepareVPNConfig().value_or(""), *path);
  std::filesystem::remove(*path);
  EXPECT_EQ(m->PrepareVPNConfig().error().Text(), "VPN_CONFIG_REQUIRED");
  EXPECT_FALSE(m->State().VPNConfigured);
}

TEST_F(RouteTest, PrivateFilesAreWrittenWhole) {
  std::string target = tmp_ / "private/sub/file.json";
  ASSERT_TRUE(WritePrivate(target, "one"));
  EXPECT_EQ(ReadFile(target), "one");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(tmp_ / "private/sub"), 0700u);
  // A target that cannot be replaced stays, and no temporary file is left.
  std::filesystem::create_directories(tmp_ / "private/sub/dir.json/x");
  // The folder dir.json holds x, and a file cannot be renamed over a directory.
  EXPECT_FALSE(WritePrivate(tmp_ / "private/sub/dir.json", "two"));
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "private/sub")) {
    // The check rests on this prefix: with another temporary name the loop would find nothing and
    // pass.
    EXPECT_FALSE(e.path().filename().string().starts_with(".mail-config-")) << e.path();
  }
}

// ---------------------------------------------------------------- identity sign-in

class IdentityRouteTest : public RouteTest {
 protected:
  // The base must run first: the gateway's CA, conf_ and roots_ used below come from it.
  void SetUp() override {
    RouteTest::SetUp();
    auto idp = vpnclient::FakeIdP::Start(gw_->CA());
    ASSERT_TRUE(idp) << idp.error().Text();
    idp_ = std::move(*idp);
    auto e = vpnclient::FakeEnrollment::Start(gw_->CA());
    ASSERT_TRUE(e) << e.error().Text();
    enroll_ = std::move(*e);
    vpnclient::Config c;
    c.Endpoint = gw_->Endpoint();
    c.EnrollmentEndpoint = enroll_->Endpoint();
    c.CAFile = "ca.pem";
    c.Product = "zek";
    c.InstalledVersion = "1.0.0";
    // Replaces the legacy file written by the base fixture.
    ASSERT_TRUE(vpnclient::WriteConfig(conf_ + "/vpn.json", c));
    https_ = std::make_unique<net::HttpClient>(net::HttpClientOptions{.tls = roots_});
  }
  // The options hold only a bare pointer to https_, so the fixture must keep it until the routes
  // are closed.
  Options Identity(vpnclient::vyridentity::Opener opener) {
    Options o;
    o.identity = {.issuer = idp_->Issuer(), .http = https_.get(), .opener = std::move(opener)};
    return o;
  }

  std::unique_ptr<vpnclient::FakeIdP> idp_;
  std::unique_ptr<vpnclient::FakeEnrollment> enroll_;
  std::unique_ptr<net::HttpClient> https_;
};

TEST_F(IdentityRouteTest, ABrowserSignInEnrolsTheDeviceAndConnects) {
  idp_->SetPerson("sub-9", "nine@example.test");
  std::string root = gw_->RootPem();
  // Plays the whole browser visit inside the opener call; only its error matters, so the value is
  // dropped.
  auto m = New(Identity([root](std::string_view url) -> Status {
    auto st = vpnclient::FakeIdP::PlayBrowser(url, root);
    if (!st) return Fail(st.error());
    return Ok();
  }));
  // The two texts serve only the legacy sign-in.
  ASSERT_TRUE(m->Connect(Ctx(), "", "")) << "connect";
  EXPECT_TRUE(m->State().VPNConnected);
  auto cfg = vpnclient::LoadConfig(dir_ + "/vpn.json");
  ASSERT_TRUE(cfg);
  // Devices are keyed by the subject "sub-9", not by the mail address.
  ASSERT_EQ(cfg->Devices.count("sub-9"), 1u);
  EXPECT_FALSE(cfg->Devices["sub-9"].Certificate.empty());

  // A denied sign-in fails the Connect and keeps the connection.
  idp_->SetFaults({.deny = true});
  EXPECT_EQ(ErrText(m->Connect(Ctx(), "", "")), "VPN_VYR_LOGIN_FAILED");
  EXPECT_TRUE(m->State().VPNConnected);
}

TEST_F(IdentityRouteTest, CloseEndsAConnectWaitingForTheBrowser) {
  std::atomic<int> opened{0};
  auto o = Identity([&](std::string_view) -> Status {
    ++opened;
    return Ok();  // the person never signs in
  });
  // With an hour to go, only Close can end the sign-in within the 20 s allowed below.
  o.identity.login.deadline = std::chrono::hours(1);
  auto m = New(std::move(o));
  Status result;
  zek::testing::Notification done;
  std::thread connect([&] {
    result = m->Connect(Ctx(), "", "");
    done.Notify();
  });
  // Waits until the browser was opened, so that Close meets a Connect in progress and not one yet
  // to start.
  ASSERT_TRUE(Eventually([&] { return opened.load() == 1; }));
  m->Close();  // would wait out the hour-long sign-in if it did not end it
  ASSERT_TRUE(done.WaitFor(20s));
  connect.join();
  // The join above makes result readable here; the code is "CLOSED", not the login failure of a
  // denied sign-in.
  EXPECT_EQ(ErrText(result), "CLOSED");
  EXPECT_EQ(ErrText(m->Connect(Ctx(), "", "")), "CLOSED");
  EXPECT_EQ(opened.load(), 1) << "a Connect after Close opened a browser";
  EXPECT_FALSE(m->State().VPNConnected);
}

}  // namespace
}  // namespace zek::route
