/*
 * Drives a Client against a scripted gateway and checks what it sends, which error each refusal
 * becomes and whether the session survives. The fixture holds the configuration, the gateway with
 * its request log, and a clock that tests move by hand, so expiry limits can be met to the second.
 * A typical test signs in, plants a reply, makes one call, then reads the error and the Snapshot.
 * Request counts include the earlier sign-ins of the same test. The last test needs no gateway and
 * calls the address and MTU checks directly.
 */
#include "vpnclient/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/codec.h"
#include "vpnclient/testutil_test.h"

namespace zek::vpnclient {
namespace {

using namespace std::chrono_literals;
using testutil::GatewayTest;

// Builds a sign-in reply by hand. The extra text goes in just before the closing brace, so it must
// begin with a comma.
std::string LoginBody(const std::string& token, Time expires, const std::string& extra = "") {
  return R"({"token":")" + token + R"(","expires":")" + expires.FormatRFC3339Nano() + R"(","device_id":"device-1")" +
         extra + "}";
}

// A token of the given number of raw bytes in base64url. 32 bytes become 43 characters, while 31
// or 33 become 42 or 44; all are well formed, so those cases fail on length alone.
std::string Token(size_t bytes) { return Base64URLEncode(std::string(bytes, '\x7f')); }

// Only the first case is accepted, and it leaves the client signed in. The second case therefore
// also shows that a refused sign-in does not bring the earlier session back.
TEST_F(GatewayTest, SignInReplyIsCheckedStrictly) {
  auto c = NewClient(cfg_);
  // Read once because the limits are exact: an expiry 16 minutes ahead passes and one second more
  // fails, while an expiry equal to now already counts as past.
  const Time now = clock_.Now();
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  } cases[] = {
      {"16 minutes", LoginBody(Token(32), now.Add(16min)), true},
      {"31 bytes", LoginBody(Token(31), now.Add(10min)), false},
      {"33 bytes", LoginBody(Token(33), now.Add(10min)), false},
      {"padded", LoginBody(Base64URLEncode(std::string(32, 'p'), true), now.Add(10min)), false},
      {"16 minutes and 1 second", LoginBody(Token(32), now.Add(16min + 1s)), false},
      {"expires now", LoginBody(Token(32), now), false},
      {"expired", LoginBody(Token(32), now.Add(-1s)), false},
      {"extra member", LoginBody(Token(32), now.Add(10min), R"(,"region":"eu")"), false},
      {"no device", R"({"token":")" + Token(32) + R"(","expires":")" + now.Add(10min).FormatRFC3339Nano() + "\"}",
       false},
      {"not JSON", "<html>", false},
  };
  for (const auto& k : cases) {
    gw_->Script("POST /v1/login", {.body = k.body});
    auto st = c->LoginAccount(Ctx(), "alice", "pw");
    EXPECT_EQ(st.has_value(), k.ok) << k.name;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), kAuthenticationRequired)) << k.name;
    }
    EXPECT_EQ(c->Snapshot().Authenticated, k.ok) << k.name;
  }
}

// For a sign-in, 404 means that no release is published, and 409 and 429 are refusals like 403,
// not outages like 500.
TEST_F(GatewayTest, SignInStatuses) {
  auto c = NewClient(cfg_);
  struct Case {
    int status;
    const Sentinel& want;
  } cases[] = {
      {302, kGatewayUnavailable}, {401, kAuthenticationRequired}, {402, kQuotaUnavailable}, {403, kRequestDenied},
      {404, kNoReleasePublished}, {409, kRequestDenied},          {429, kRequestDenied},    {500, kGatewayUnavailable},
  };
  for (const auto& k : cases) {
    net::Header h;
    // Sent with each status, but it matters for 302: the client must report the gateway
    // unavailable instead of signing in at the other address.
    h.Set("Location", "https://elsewhere.test/");
    gw_->Script("POST /v1/login", {.status = k.status, .headers = h});
    auto st = c->LoginAccount(Ctx(), "alice", "pw");
    ASSERT_FALSE(st) << k.status;
    EXPECT_TRUE(Is(st.error(), k.want)) << k.status << ": " << st.error().Text();
  }
}

// Checks the exact requests of a sign-in, a configuration fetch and a usage fetch, which the log
// holds in that order.
TEST_F(GatewayTest, RequestsCarryTheProtocolHeaders) {
  auto c = SignedIn();
  ASSERT_TRUE(c->Network(Ctx()));
  ASSERT_TRUE(c->Usage(Ctx()));
  auto log = gw_->Log();
  // Asserted rather than expected, because the indexes below would run past the end of a shorter
  // log.
  ASSERT_EQ(log.size(), 3u);
  const auto& login = log[0];
  EXPECT_EQ(login.body, R"({"account_id":"alice","password":"correct horse"})");
  EXPECT_EQ(login.headers.Get("Content-Type"), "application/json");
  // No token exists before the sign-in reply; the certificate of the TLS handshake names the
  // device instead.
  EXPECT_FALSE(login.headers.Has("Authorization"));
  EXPECT_EQ(login.client_cn, "device-1");
  const std::string bearer = "Bearer " + gw_->Tokens().back();
  for (const auto& r : log) {
    EXPECT_EQ(r.headers.Get("User-Agent"), "ZORAZA/0.1.0");
    EXPECT_EQ(r.headers.Get("Accept"), "application/json");
  }
  EXPECT_EQ(log[1].path, "/v1/config");
  // This header belongs to the configuration request; the usage request below must not carry it.
  EXPECT_EQ(log[1].headers.Get("X-RUD-Network-Config"), "2");
  EXPECT_EQ(log[1].headers.Get("Authorization"), bearer);
  EXPECT_FALSE(log[1].headers.Has("Content-Type"));
  EXPECT_EQ(log[2].path, "/v1/usage");
  EXPECT_FALSE(log[2].headers.Has("X-RUD-Network-Config"));
  EXPECT_EQ(log[2].headers.Get("Authorization"), bearer);
}

// A stored identity session is sent in place of the typed password, which must not appear in the
// request at all.
TEST_F(GatewayTest, IdentitySessionReplacesThePassword) {
  const std::string session(43, 's');
  // Sealed with the same configuration and account that the client opens it with. EncryptedKey can
  // be any text because the credential has no Certificate, and without one TLSConfig does not open
  // the key.
  cfg_.Devices["alice"] = {.EncryptedSession = *ProtectPassword(session, SessionContext(cfg_, "alice")),
                           .EncryptedKey = "unused"};
  auto c = NewClient(cfg_);
  ASSERT_TRUE(c->LoginAccount(Ctx(), "alice", "typed password"));
  EXPECT_EQ(gw_->Log().back().body, R"({"account_id":"alice","identity_session":")" + session + "\"}");

  // A session sealed for other endpoints does not open: no request.
  Config moved = cfg_;
  // The context includes the endpoint, so a value sealed for another one has different entropy and
  // fails to open. The count below stays at 1, from the first client's sign-in.
  moved.Devices["alice"].EncryptedSession =
      *ProtectPassword(session, SessionContext(Config{.Endpoint = "https://other.test"}, "alice"));
  auto m = NewClient(moved);
  EXPECT_TRUE(Is(m->LoginAccount(Ctx(), "alice", "pw").error(), kAuthenticationRequired));
  EXPECT_EQ(gw_->Count("POST /v1/login"), 1u);
}

// Limits count bytes, not characters: 64 two-byte letters make 128 bytes, the longest account
// allowed, and one more byte is refused. The account is checked before the current session ends,
// the password after.
TEST_F(GatewayTest, CredentialLengths) {
  auto c = SignedIn();
  const std::string two_byte = "\xc3\xa9";  // é
  std::string account128;
  for (int i = 0; i < 64; i++) account128 += two_byte;

  // A bad account touches nothing.
  EXPECT_TRUE(Is(c->LoginAccount(Ctx(), account128 + "a", "pw").error(), kAuthenticationRequired));
  EXPECT_TRUE(Is(c->LoginAccount(Ctx(), "", "pw").error(), kAuthenticationRequired));
  EXPECT_TRUE(c->Snapshot().Authenticated);
  EXPECT_EQ(gw_->Count("POST /v1/login"), 1u);

  // A bad password ends the current session but sends nothing.
  for (const std::string& pw : {std::string(), std::string(4101, 'p')}) {
    // Signs in again each round because the refused password below ends the session.
    ASSERT_TRUE(c->LoginAccount(Ctx(), "alice", "pw"));
    EXPECT_TRUE(Is(c->LoginAccount(Ctx(), "alice", pw).error(), kAuthenticationRequired));
    EXPECT_FALSE(c->Snapshot().Authenticated);
  }
  // One sign-in from SignedIn and a good one in each of the two rounds; the refused attempts sent
  // nothing.
  EXPECT_EQ(gw_->Count("POST /v1/login"), 3u);
  EXPECT_TRUE(c->LoginAccount(Ctx(), account128, std::string(4100, 'p')));
}

// The local session ends whatever the gateway answers. A 401 counts as success like a 200; a 500
// is reported, yet the client is signed out all the same.
TEST_F(GatewayTest, Logout) {
  auto c = NewClient(cfg_);
  EXPECT_TRUE(c->Logout(Ctx()));  // nothing to end: nothing sent
  EXPECT_EQ(gw_->Count("POST /v1/logout"), 0u);

  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {401, true}, {500, false}};
  for (const auto& k : cases) {
    // Each status needs a fresh session, since a client that is already signed out sends no logout
    // request.
    ASSERT_TRUE(c->LoginAccount(Ctx(), "alice", "pw"));
    gw_->Script("POST /v1/logout", {.status = k.status});
    auto st = c->Logout(Ctx());
    EXPECT_EQ(st.has_value(), k.ok) << k.status;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), kGatewayUnavailable));
    }
    EXPECT_FALSE(c->Snapshot().Authenticated) << k.status;
  }
}

// The amounts must fit one after another: upload within the limit, download within what upload
// leaves, reserved within what both leave. With a limit of 100, 50 and 30 leave 20, so 20 reserved
// passes and 21 fails.
TEST_F(GatewayTest, UsagePlausibility) {
  auto c = SignedIn();
  auto budget = [](int64_t limit, int64_t up, int64_t down, int64_t reserved) {
    // The JSON members follow another order than the parameters, so reserved is passed before up
    // and down. Doubled braces make fmt print a single one.
    return fmt::format(
        R"({{"id":"b","node_id":"n","account_id":"a","period":"p","mode":"proxy","limit":{},"expires":"2099-01-01T00:00:00Z","reserved":{},"upload":{},"download":{},"sequence":1}})",
        limit, reserved, up, down);
  };
  const int64_t max = int64_t{1} << 50;
  std::string many = "[";
  // Each entry is plausible by itself, so it is the list as a whole that gets refused.
  for (int i = 0; i < 20001; i++) many += (i ? "," : "") + budget(10, 0, 0, 0);
  many += "]";
  struct Case {
    std::string name;
    std::string json;
    bool ok;
  } cases[] = {
      {"limit 2^50", "[" + budget(max, 0, 0, 0) + "]", true},
      {"limit 2^50+1", "[" + budget(max + 1, 0, 0, 0) + "]", false},
      {"all used", "[" + budget(100, 50, 30, 20) + "]", true},
      {"negative upload", "[" + budget(100, -1, 0, 0) + "]", false},
      {"upload over limit", "[" + budget(100, 101, 0, 0) + "]", false},
      {"download over the rest", "[" + budget(100, 50, 51, 0) + "]", false},
      {"reserved over the rest", "[" + budget(100, 50, 30, 21) + "]", false},
      {"20,001 entries", many, false},
      {"extra member", R"([{"id":"b","colour":"red"}])", false},
  };
  for (const auto& k : cases) {
    gw_->SetUsage(k.json);
    auto u = c->Usage(Ctx());
    EXPECT_EQ(u.has_value(), k.ok) << k.name;
    if (!u) {
      EXPECT_TRUE(Is(u.error(), kGatewayUnavailable)) << k.name;
    }
  }
  EXPECT_TRUE(c->Snapshot().Authenticated);  // a plain fetch ends nothing
}

// A refresh needs a proxy budget that has not expired and has something left. Upload and download
// alone count as used: 50 + 49 = 99 of 100 passes although the 1 reserved fills the limit, while
// 50 + 50 does not.
TEST_F(GatewayTest, RefreshNeedsAUsableBudget) {
  auto c = NewClient(cfg_);
  auto usage = [](const std::string& mode, int64_t up, int64_t down, int64_t reserved, const std::string& expires) {
    return fmt::format(
        R"([{{"id":"b","node_id":"n","account_id":"a","period":"p","mode":"{}","limit":100,"expires":"{}","reserved":{},"upload":{},"download":{},"sequence":1}}])",
        mode, expires, reserved, up, down);
  };
  const std::string later = clock_.Now().Add(1h).FormatRFC3339Nano();
  const std::string earlier = clock_.Now().Add(-1s).FormatRFC3339Nano();
  struct Case {
    std::string name;
    std::string json;
    bool ok;
  } cases[] = {
      {"reserved does not count", usage("proxy", 50, 49, 1, later), true},
      {"used up", usage("proxy", 50, 50, 0, later), false},
      {"other mode", usage("ip", 0, 0, 0, later), false},
      {"expired", usage("proxy", 0, 0, 0, earlier), false},
  };
  for (const auto& k : cases) {
    // A failed refresh ends the session, so each case starts from a new sign-in.
    ASSERT_TRUE(c->LoginAccount(Ctx(), "alice", "pw"));
    gw_->SetUsage(k.json);
    auto r = c->RefreshSession(Ctx());
    EXPECT_EQ(r.has_value(), k.ok) << k.name;
    if (!r) {
      // The amounts are plausible in each case, so the error is about quota and not an unavailable
      // gateway.
      EXPECT_TRUE(Is(r.error(), kQuotaUnavailable)) << k.name;
    }
    EXPECT_EQ(c->Snapshot().Authenticated, k.ok) << k.name;
  }
}

// The same 404 reads differently by request: on the configuration it means that no release is
// published, on a renewal it counts as a lost session and signs the client out.
TEST_F(GatewayTest, NotFoundMeansNoReleaseExceptToARenewal) {
  auto c = SignedIn();
  gw_->Script("GET /v1/config", {.status = 404});
  EXPECT_TRUE(Is(c->Network(Ctx()).error(), kNoReleasePublished));
  gw_->Script("GET /v1/config", {.status = 302});
  EXPECT_TRUE(Is(c->Network(Ctx()).error(), kGatewayUnavailable));

  clock_.Advance(7min);  // past two thirds of the ten-minute life
  gw_->Script("POST /v1/session/renew", {.status = 404});
  EXPECT_TRUE(Is(c->MaintainSession(Ctx()).error(), kAuthenticationRequired));
  EXPECT_FALSE(c->Snapshot().Authenticated);
}

// Renewal falls due at two thirds of the session's life, that moment included: of 600 seconds that
// is 400, or 6 minutes 40. Before that, maintenance sends no renewal.
TEST_F(GatewayTest, MaintenanceRenewsWhenDue) {
  auto c = SignedIn();
  const Time first = c->Snapshot().Expires;
  ASSERT_TRUE(c->MaintainSession(Ctx()));
  EXPECT_EQ(gw_->Count("POST /v1/session/renew"), 0u);

  clock_.Advance(6min + 40s);  // exactly two thirds
  auto r = c->MaintainSession(Ctx());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(gw_->Count("POST /v1/session/renew"), 1u);
  EXPECT_EQ(c->Snapshot().Expires, clock_.Now().Add(10min));
  EXPECT_GT(c->Snapshot().Expires, first);
  // The session's own expiry, whatever the gateway wrote.
  EXPECT_EQ(r->Network.LeaseExpires, c->Snapshot().Expires);

  // A renewal may not shorten the session: the maintenance ends it.
  clock_.Advance(7min);
  // The renewed session has 3 of its 10 minutes left, so an expiry 1 minute ahead is earlier than
  // the one already held.
  gw_->Script("POST /v1/session/renew", {.body = R"({"expires":")" + clock_.Now().Add(1min).FormatRFC3339Nano() +
                                                 R"(","device_id":"device-1"})"});
  EXPECT_TRUE(Is(c->MaintainSession(Ctx()).error(), kAuthenticationRequired));
  EXPECT_FALSE(c->Snapshot().Authenticated);
}

// A renewal reply must name the same device and expire at most 16 minutes ahead. A refused one
// ends the session, hence the new sign-in in each round.
TEST_F(GatewayTest, RenewalReplyChecks) {
  auto c = NewClient(cfg_);
  struct Case {
    std::string name;
    std::string device;
    Duration life;
    bool ok;
  } cases[] = {
      {"longer", "device-1", 15min, true},
      {"other device", "device-2", 15min, false},
      {"over 16 minutes", "device-1", 16min + 1s, false},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->LoginAccount(Ctx(), "alice", "pw"));
    // Seven of ten minutes are gone, so a renewal is due and the 15-minute reply does lengthen the
    // session.
    clock_.Advance(7min);
    gw_->Script("POST /v1/session/renew", {.body = R"({"expires":")" + clock_.Now().Add(k.life).FormatRFC3339Nano() +
                                                   R"(","device_id":")" + k.device + "\"}"});
    auto r = c->MaintainSession(Ctx());
    EXPECT_EQ(r.has_value(), k.ok) << k.name;
    EXPECT_EQ(c->Snapshot().Authenticated, k.ok) << k.name;
  }
}

// MaintainSession overwrites the lease with the session's expiry, while RefreshSession hands on
// what the gateway wrote; the far 2099 value tells them apart. The reply also has ip_available
// false, which IPAddresses turns into kGatewayUnavailable.
TEST_F(GatewayTest, LeaseExpiresIsTheSessionsExpiry) {
  auto c = SignedIn();
  gw_->SetNetworkConfig(R"({"revision":1,"routes":[],"dns":[],"ip_routes":[],"ipv4":"","ipv6":"",)"
                        R"("lease_expires":"2099-01-01T00:00:00Z","ip_available":false})");
  auto m = c->MaintainSession(Ctx());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Network.LeaseExpires, c->Snapshot().Expires);
  auto r = c->RefreshSession(Ctx());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Network.LeaseExpires.FormatRFC3339(), "2099-01-01T00:00:00Z");
  // The packet tunnel's maintenance needs addresses.
  EXPECT_TRUE(Is(c->MaintainIPSession(Ctx()).error(), kGatewayUnavailable));
}

// The gateway holds its reply back, so the pending call can return promptly only if the logout
// aborts it.
TEST_F(GatewayTest, ASessionsEndAbortsItsRequests) {
  auto c = SignedIn();
  gw_->Script("GET /v1/config", {.hang = true});
  auto pending = std::async(std::launch::async, [&] { return c->Network(Ctx()); });
  // Logging out before the request arrived would test a signed-out client instead of an abort in
  // flight.
  ASSERT_TRUE(gw_->WaitFor("GET /v1/config", 1));
  ASSERT_TRUE(c->Logout(Ctx()));
  auto r = pending.get();
  EXPECT_TRUE(Is(r.error(), kGatewayUnavailable));
}

// Linux gives each thread of the process a directory under /proc/self/task, whose comm file holds
// the thread's name and a newline. Comparing with the newline matches the whole name. Another
// client's watcher in this process would be found too.
bool ThreadNamed(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = zek::testing::ReadFile(e.path().string() + "/comm");
    if (comm == name + "\n") return true;
  }
  return false;
}

// Close waits for the expiry watcher, so its thread is gone once Close returns. Snapshot can still
// be called afterwards.
TEST_F(GatewayTest, CloseEndsEverything) {
  auto c = SignedIn();
  ASSERT_TRUE(c->LoginAccount(Ctx(), "alice", "again"));  // a second watcher, the first reaped
  EXPECT_TRUE(ThreadNamed("vpn-expiry"));
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(ThreadNamed("vpn-expiry"));
  EXPECT_TRUE(Is(c->LoginAccount(Ctx(), "alice", "pw").error(), kAuthenticationRequired));
  auto snap = c->Snapshot();
  EXPECT_FALSE(snap.Authenticated);
  EXPECT_EQ(snap.ActiveFlows, 0);
  // Two sign-ins came before Close; the attempt after it never reached the gateway.
  EXPECT_EQ(gw_->Count("POST /v1/login"), 2u);
}

// A route is usable only while it is enabled and before its expiry, an expiry equal to now being
// too late. An endpoint with a path is a configuration error, not a refusal.
TEST_F(GatewayTest, RouteConfig) {
  auto c = NewClient(cfg_);
  const Time later = clock_.Now().Add(1h);
  Route r{.ID = "eu", .Endpoint = "https://eu.gw.test:8443", .Expires = later, .Enabled = true};
  auto rc = c->RouteConfig(r);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Endpoint, "https://eu.gw.test:8443");
  EXPECT_EQ(rc->CertFile, cfg_.CertFile);

  Route off = r;
  off.Enabled = false;
  EXPECT_TRUE(Is(c->RouteConfig(off).error(), kRequestDenied));
  Route old = r;
  old.Expires = clock_.Now();
  EXPECT_TRUE(Is(c->RouteConfig(old).error(), kRequestDenied));
  Route bad = r;
  bad.Endpoint = "https://eu.gw.test/path";
  EXPECT_TRUE(Is(c->RouteConfig(bad).error(), kInvalidConfiguration));
}

// With IPAvailable off, even a good address gives gateway_unavailable. With it on, at least one
// address is needed, each of its field's own family; loopback, link-local, multicast, IPv4-mapped
// and zoned addresses are refused.
TEST(NetworkConfig, AddressesAndMTU) {
  struct Case {
    std::string v4, v6;
    bool available;
    std::string want;  // addresses joined by " ", or the error
  } cases[] = {
      {"10.8.0.2", "fd00:8::2", true, "10.8.0.2 fd00:8::2"}, {"", "2001:db8::5", true, "2001:db8::5"},
      {"10.8.0.2", "", false, "gateway_unavailable"},        {"", "", true, "invalid_configuration"},
      {"127.0.0.1", "", true, "invalid_configuration"},      {"169.254.1.1", "", true, "invalid_configuration"},
      {"224.0.0.1", "", true, "invalid_configuration"},      {"fd00:8::2", "", true, "invalid_configuration"},
      {"", "10.8.0.2", true, "invalid_configuration"},       {"", "::ffff:10.8.0.2", true, "invalid_configuration"},
      {"", "fe80::1", true, "invalid_configuration"},        {"", "fe80::1%eth0", true, "invalid_configuration"},
  };
  for (const auto& k : cases) {
    NetworkConfig nc{.IPv4 = k.v4, .IPv6 = k.v6, .IPAvailable = k.available};
    auto ips = IPAddresses(nc);
    std::string got;
    if (ips) {
      for (const auto& ip : *ips) got += (got.empty() ? "" : " ") + ip.String();
    } else {
      got = ips.error().Text();
    }
    EXPECT_EQ(got, k.want) << k.v4 << " " << k.v6;
  }
  // An MTU of 0 means unset and gives 1280; both limits, 1280 and 9000, are themselves allowed.
  // Here -1 stands for an error.
  for (auto [mtu, want] : {std::pair{0, 1280}, {1280, 1280}, {9000, 9000}, {1279, -1}, {9001, -1}}) {
    auto m = PacketMTU(NetworkConfig{.MTU = mtu});
    EXPECT_EQ(m ? *m : -1, want) << mtu;
  }
}

}  // namespace
}  // namespace zek::vpnclient
