#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "mailnet/manager.h"
#include "mailnet/testutil_test.h"

namespace zek::mailnet {

// Plays a mail sign-in in progress: its cancel operation and generation.
struct GmailTestPeer {
  static void StartMailLogin(Gmail& g, std::function<void()> cancel) {
    std::lock_guard lk(g.mu_);
    g.mail_cancel_ = std::move(cancel);
  }
  static uint64_t Generation(Gmail& g) {
    std::lock_guard lk(g.mu_);
    return g.mail_generation_;
  }
};

namespace {

using namespace std::chrono_literals;
using testutil::ErrText;
using zek::testing::Eventually;
using zek::testing::ReadFile;

const std::string kStandIn = std::string(ZEK_TESTDATA_DIR) + "/standin-browser";
const std::string kPage = "https://accounts.google.com/o/oauth2/v2/auth?client_id=x";

// A connected manager whose sign-in browsers are the stand-in, and the
// place the gateway sends the sign-in host's tunnels to.
class LeaseTest : public testutil::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    pages_ = std::move(*l);
    gw_->MapTarget("accounts.google.com:443", pages_->Addr());
  }
  void TearDown() override {
    testutil::KillStandIns(dir_);
    ManagerFixture::TearDown();
  }
  std::shared_ptr<Manager> Leasing(ManagerOptions o = {}) {
    o.browsers = {dir_ + "/no-such-browser", kStandIn};
    return Connected(std::move(o));
  }
  // The tunnel of the next stand-in, by its profile's name.
  std::pair<std::string, net::ConnPtr> NextTunnel() {
    auto named = testutil::AcceptNamed(*pages_, 1);
    if (named.empty()) return {};
    auto it = named.begin();
    return {it->first, std::move(it->second)};
  }
  std::string Profile(const std::string& name) { return dir_ + "/" + name; }

  std::unique_ptr<net::Listener> pages_;
};

TEST_F(LeaseTest, ALeasedBrowserReachesItsHostUntilTheLeaseEnds) {
  auto m = Leasing();
  ASSERT_TRUE(m->Leases()->Launch("gmail", "gmail", kPage));
  auto [first, tunnel] = NextTunnel();
  ASSERT_TRUE(first.starts_with(route::kBrowserProfilePrefix)) << first;
  auto s = m->State();
  EXPECT_EQ(s.LoginPurpose, "gmail");
  auto until = Time::ParseRFC3339(s.LoginUntil);
  ASSERT_TRUE(until) << s.LoginUntil;
  EXPECT_GT(until->Sub(Time::Now()), std::chrono::minutes(9));

  // The browser's arguments, in their order.
  std::string args = ReadFile(Profile(first) + "/args");
  std::string proxy = args.substr(args.find("--proxy-server=") + 15);
  proxy = proxy.substr(0, proxy.find('\n'));
  std::string want = "--user-data-dir=" + Profile(first) +
                     "\n--no-first-run\n--no-default-browser-check\n--disable-quic\n--disable-background-mode\n"
                     "--proxy-server=" +
                     proxy + "\n--new-window\n" + kPage + "\n--incognito\n";
  if (::geteuid() == 0) want += "--no-sandbox\n";
  EXPECT_EQ(args, want);
  EXPECT_EQ(ReadFile(Profile(first) + "/status"), "HTTP/1.1 200 Connection Established\n");

  // A second lease of the key cuts the first one's tunnels and closes its
  // proxy; the first browser stays.
  ASSERT_TRUE(m->Leases()->Launch("gmail", "gmail", kPage));
  EXPECT_TRUE(testutil::Ended(*tunnel));
  auto [second, tunnel2] = NextTunnel();
  EXPECT_NE(second, first);
  EXPECT_FALSE(net::DialTCP(Ctx(), proxy.substr(7)));
  EXPECT_TRUE(zek::testing::ProcessAlive(std::stoi(ReadFile(Profile(first) + "/pid"))));

  m->Leases()->End("gmail");
  EXPECT_TRUE(testutil::Ended(*tunnel2));
  EXPECT_EQ(m->State().LoginPurpose, "");
  m->Leases()->End("gmail");  // nothing left: nothing happens
}

TEST_F(LeaseTest, ALeaseEndsByItselfAndAbandonsTheMailSignIn) {
  std::atomic<bool> abandoned{false};
  // The lease outlives the browser's start and its tunnel, which take
  // seconds on a busy machine and in a sanitized build; the sign-in is under
  // way before the lease starts, so a slow start cannot let the lease end
  // first.
  auto m = Leasing({.lease_life = 20s});
  GmailTestPeer::StartMailLogin(*m->Gmail(), [&] { abandoned = true; });
  uint64_t gen = GmailTestPeer::Generation(*m->Gmail());
  ASSERT_TRUE(m->Leases()->Launch("gmail", "gmail", kPage));
  auto [name, tunnel] = NextTunnel();
  ASSERT_TRUE(tunnel);
  EXPECT_TRUE(testutil::Ended(*tunnel));
  ASSERT_TRUE(Eventually([&] { return abandoned.load(); }));
  EXPECT_EQ(GmailTestPeer::Generation(*m->Gmail()), gen + 1);
  EXPECT_EQ(m->State().LoginPurpose, "");
}

TEST_F(LeaseTest, TheBrowsersExitEndsItsLease) {
  auto m = Leasing();
  ASSERT_TRUE(m->Leases()->Register());
  auto [name, tunnel] = NextTunnel();
  EXPECT_EQ(m->State().LoginPurpose, "register");
  EXPECT_NE(ReadFile(Profile(name) + "/args").find("\nhttps://accounts.google.com/signup\n"), std::string::npos);
  ::kill(std::stoi(ReadFile(Profile(name) + "/pid")), SIGKILL);
  EXPECT_TRUE(testutil::Ended(*tunnel));
  EXPECT_TRUE(Eventually([&] { return m->State().LoginPurpose.empty(); }));
}

TEST_F(LeaseTest, RefusedLaunches) {
  auto m = Leasing();
  for (std::string url :
       {"http://accounts.google.com/", "https://user@accounts.google.com/", "https://user:pw@accounts.google.com/",
        "https://142.250.1.1/", "https://[::1]/", "https://accounts.google.com.evil.test/",
        "https://xaccounts.google.com/", "https://accounts.google.com:8443/", "https://claude.ai/login", "not a url"}) {
    EXPECT_EQ(ErrText(m->Leases()->Launch("gmail", "gmail", url)), "LOGIN_URL_REJECTED") << url;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(route::kBrowserProfilePrefix)) << "a browser was prepared";
  }
  // An explicit port 443 and an upper-case host are fine; "claude" adds
  // the AI vendor's hosts.
  gw_->MapTarget("claude.ai:443", pages_->Addr());
  ASSERT_TRUE(m->Leases()->Launch("account:1", "claude", "https://claude.ai/login"));
  NextTunnel();
  ASSERT_TRUE(m->Leases()->Launch("gmail", "gmail", "https://ACCOUNTS.GOOGLE.COM:443/x"));
  NextTunnel();

  auto none = Connected({.browsers = {dir_ + "/no-such-browser", dir_}});
  EXPECT_EQ(ErrText(none->Leases()->Launch("gmail", "gmail", kPage)), "BROWSER_NOT_FOUND");
  EXPECT_EQ(none->State().LoginPurpose, "");

  m->Close();
  EXPECT_EQ(ErrText(m->Leases()->Launch("gmail", "gmail", kPage)), "CLOSED");
}

}  // namespace
}  // namespace zek::mailnet
