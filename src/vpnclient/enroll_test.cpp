/*
 * Runs OpenAccount and BrowserCredential end to end against local fakes of the enrolment service,
 * the gateway and the identity provider. A test shapes the coming answers with SetIssue or Script,
 * calls the function, then checks the returned error, the configuration file as Raw() reads it
 * back, and the requests the fakes logged. The order of calls matters within a test, since its
 * steps share one file and the same logs. Refusals are matched by sentinel, so a case fails when
 * the right call is refused for another reason.
 */
#include "vpnclient/enroll.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>

#include "base/text.h"
#include "platform/process.h"
#include "vpnclient/fake/enroll.h"
#include "vpnclient/fake/gateway.h"
#include "vpnclient/fake/idp.h"
#include "vpnclient/testutil_test.h"

namespace zek::vpnclient {
namespace {

using namespace std::chrono_literals;
using testutil::EnrollTest;
using testutil::kSecret;

// Feeds the input to the openssl program and gathers its output piece by piece. A failed run is
// recorded as a test failure but still returns what was read, so the caller's own checks run too.
std::string Openssl(const std::vector<std::string>& args, const std::string& input) {
  std::string out;
  auto st = platform::Run(Ctx(),
                          {.Program = "openssl", .Args = args, .Stdin = platform::StdinMode::kText, .StdinText = input},
                          {.OnStdout = [&](std::string_view s) { out += s; }});
  EXPECT_TRUE(st && !st->Err);
  return out;
}

TEST_F(EnrollTest, IdentitySignInEnrolsAndSignsInAtTheGateway) {
  auto opened = OpenAccount(Ctx(), path_, "alice", kSecret);
  ASSERT_TRUE(opened) << opened.error().Text();

  Config raw = Raw();
  ASSERT_TRUE(raw.Devices.contains("alice"));
  // A reference into the raw snapshot, not into the file: the second OpenAccount below leaves it
  // unchanged, which is what makes the comparison of keys at the end meaningful.
  const auto& cred = raw.Devices["alice"];
  EXPECT_TRUE(cred.EncryptedKey.starts_with("dpapi-v1:"));
  EXPECT_TRUE(cred.EncryptedSession.starts_with("dpapi-v1:"));
  EXPECT_TRUE(cred.Certificate.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(raw.IdentityEmail, "person@example.test");
  EXPECT_EQ(raw.CAFile, "ca.pem");  // written back as it stood
  EXPECT_EQ(opened->config.Account, "alice");

  // A certificate may serve both purposes, so finding the client usage is not enough; the absence
  // of any server usage is checked as well.
  std::string shown = Openssl({"x509", "-noout", "-subject", "-ext", "extendedKeyUsage"}, cred.Certificate);
  EXPECT_TRUE(text::Contains(shown, "CN = device-alice")) << shown;
  EXPECT_TRUE(text::Contains(shown, "TLS Web Client Authentication")) << shown;
  EXPECT_FALSE(text::Contains(shown, "Server")) << shown;

  // The request: members sorted, the token without its prefix, a request
  // with an empty subject, no client certificate.
  auto req = enroll_->Log().back();
  EXPECT_EQ(req.client_cn, "");
  auto body = *json::Parse(req.body);
  EXPECT_EQ(body.GetString("access_token"), std::string(40, 't'));
  EXPECT_EQ(body.GetString("account"), "alice");
  EXPECT_FALSE(body.Get("password"));
  EXPECT_TRUE(req.body.starts_with(R"({"access_token":)"));
  // The device does not name itself: the account travels only as a JSON member, and the service
  // chooses the common name when it signs.
  EXPECT_EQ(Openssl({"req", "-noout", "-subject"}, std::string(body.GetString("csr"))), "subject=\n");

  // The gateway sees the device certificate and the identity session.
  ASSERT_TRUE(opened->client->LoginAccount(Ctx(), "alice", kSecret));
  auto login = gw_->Log().back();
  EXPECT_EQ(login.client_cn, "device-alice");
  // The 43 letters are the default session of EnrollIssue, so this follows the value from the
  // enrolment answer through the encrypted file entry to the gateway's login body.
  EXPECT_EQ(login.body, R"({"account_id":"alice","identity_session":")" + std::string(43, 'S') + "\"}");

  // Every identity sign-in enrols anew, with the same key.
  std::string key_before = cred.EncryptedKey;
  ASSERT_TRUE(OpenAccount(Ctx(), path_, "alice", kSecret));
  // One request from each OpenAccount; the gateway login in between goes to the other fake and is
  // not counted here.
  EXPECT_EQ(enroll_->Count("POST /v1/enroll"), 2u);
  EXPECT_EQ(Raw().Devices["alice"].EncryptedKey, key_before);
}

// Each case spoils one property of an otherwise correct certificate. The cases run on the same
// file, so a certificate, session or address left behind by one would also show up in those after
// it.
TEST_F(EnrollTest, CertificateChecksStoreNothing) {
  struct Case {
    std::string name;
    EnrollIssue issue;
  } cases[] = {
      {"26 hours", {.valid_for = 26h}},
      {"4 minutes", {.valid_for = 4min}},
      {"other common name", {.common_name = "device-bob"}},
      {"CA", {.ca = true}},
      {"two usages", {.usages = {"clientAuth", "serverAuth"}}},
      {"server only", {.usages = {"serverAuth"}}},
  };
  for (const auto& k : cases) {
    enroll_->SetIssue(k.issue);
    auto r = OpenAccount(Ctx(), path_, "alice", kSecret);
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(Is(r.error(), kUpdateTrustFailed)) << k.name << ": " << r.error().Text();
    // Only the results of enrolment must be absent. The device key may already be stored, since it
    // is written before the request, and the index operator would give an empty entry for a
    // missing account, so these checks say nothing about the key.
    Config raw = Raw();
    EXPECT_EQ(raw.Devices["alice"].Certificate, "") << k.name;
    EXPECT_EQ(raw.Devices["alice"].EncryptedSession, "") << k.name;
    EXPECT_EQ(raw.IdentityEmail, "") << k.name;
  }
}

TEST_F(EnrollTest, ReplyRefusals) {
  std::string big = R"({"device_id":"x"})";
  // One byte over 16 KiB (16,384). Padding with spaces keeps the text well-formed JSON, so it is
  // not refused for its syntax.
  big.resize(16385, ' ');
  struct Case {
    std::string name;
    FakeReply reply;
    // A reference, because sentinels are compared by identity and a copy would be another value.
    const Sentinel& want;
  } cases[] = {
      {"302", {.status = 302}, kGatewayUnavailable},
      {"401", {.status = 401}, kAuthenticationRequired},
      {"402", {.status = 402}, kQuotaUnavailable},
      {"403", {.status = 403}, kRequestDenied},
      {"404", {.status = 404}, kNoReleasePublished},
      {"409", {.status = 409}, kDeviceLimit},
      {"429", {.status = 429}, kRequestDenied},
      {"500", {.status = 500}, kGatewayUnavailable},
      {"16,385 bytes", {.body = big}, kInvalidConfiguration},
      {"second value", {.body = R"({} {})"}, kInvalidConfiguration},
  };
  for (const auto& k : cases) {
    enroll_->Script("POST /v1/enroll", k.reply);
    auto r = OpenAccount(Ctx(), path_, "alice", kSecret);
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(Is(r.error(), k.want)) << k.name << ": " << r.error().Text();
  }
  // The fake answers a scripted reply before it looks at the issue, so these cases rely on no
  // script being left over. SetIssue replaces the whole issue, so the extra member is gone again
  // when the short session is tried, and the session is back to 43 characters when the e-mail is
  // emptied.
  enroll_->SetIssue({.extra_member = R"("note":"hi")"});
  EXPECT_TRUE(Is(OpenAccount(Ctx(), path_, "alice", kSecret).error(), kInvalidConfiguration));
  enroll_->SetIssue({.session = std::string(42, 'S')});
  EXPECT_TRUE(Is(OpenAccount(Ctx(), path_, "alice", kSecret).error(), kAuthenticationRequired));
  enroll_->SetIssue({.email = ""});
  EXPECT_TRUE(Is(OpenAccount(Ctx(), path_, "alice", kSecret).error(), kAuthenticationRequired));
  EXPECT_EQ(Raw().Devices["alice"].Certificate, "");
}

// The second call does reach the service, because an identity sign-in enrols even with a fresh
// certificate stored. Comparing the whole configuration as JSON covers the key, certificate,
// session and e-mail at once.
TEST_F(EnrollTest, AFailedEnrolmentKeepsWhatWasStored) {
  ASSERT_TRUE(OpenAccount(Ctx(), path_, "alice", kSecret));
  Config before = Raw();
  enroll_->Script("POST /v1/enroll", {.status = 500});
  EXPECT_TRUE(Is(OpenAccount(Ctx(), path_, "alice", kSecret).error(), kGatewayUnavailable));
  EXPECT_EQ(json::Write(Raw()), json::Write(before));
}

TEST_F(EnrollTest, CredentialLimits) {
  const std::string e = "\xc3\xa9";  // two bytes, one character
  std::string chars64;
  // The account limit counts characters, not bytes: 64 of these make 128 bytes and pass, while a
  // 65th is refused. The token limit of 4,096 leaves out the four-byte prefix, so the longest
  // accepted secret has 4,100 bytes.
  for (int i = 0; i < 64; i++) chars64 += e;
  struct Case {
    std::string account, secret;
    bool ok;
  } cases[] = {
      {chars64, kSecret, true},
      {chars64 + e, kSecret, false},
      {"", kSecret, false},
      {"alice", "vyr:" + std::string(4096, 't'), true},
      {"alice", "vyr:" + std::string(4097, 't'), false},
      {"alice", std::string(40, 't'), false},  // not an identity token
  };
  for (const auto& k : cases) {
    auto r = OpenAccount(Ctx(), path_, k.account, k.secret);
    EXPECT_EQ(r.has_value(), k.ok) << k.account.size() << " " << k.secret.size();
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kAuthenticationRequired));
    } else {
      // 128 bytes is still an account for the gateway.
      EXPECT_TRUE(r->client->LoginAccount(Ctx(), k.account, k.secret));
    }
  }
  // An identity token where the file names a fixed certificate.
  Edit([](Config& c) {
    c.CertFile = "c.pem";
    c.KeyFile = "k.pem";
  });
  EXPECT_TRUE(Is(OpenAccount(Ctx(), path_, "alice", kSecret).error(), kAuthenticationRequired));
}

TEST_F(EnrollTest, ThirtyTwoDevicesAtMost) {
  Edit([](Config& c) {
    // Fills acct0 to acct31, so that alice would be the 33rd device.
    for (int i = 0; i < 32; i++) c.Devices["acct" + std::to_string(i)] = {.EncryptedKey = "dpapi-v1:AAAA"};
  });
  const std::string before = zek::testing::ReadFile(path_);
  EXPECT_TRUE(Is(OpenAccount(Ctx(), path_, "alice", kSecret).error(), kDeviceLimit));
  // The limit has to be checked before the new key is stored and before any request: the file
  // stays the same byte for byte and the service's log stays empty.
  EXPECT_EQ(zek::testing::ReadFile(path_), before);
  EXPECT_EQ(enroll_->Log().size(), 0u);
  // An account already stored is not counted again (its key does not open
  // here, which is the next check).
  EXPECT_TRUE(Is(OpenAccount(Ctx(), path_, "acct7", kSecret).error(), kInvalidConfiguration));
}

TEST_F(EnrollTest, LegacyConfigurations) {
  // A fixed certificate: no enrolment and the file untouched, whatever the
  // credential.
  std::filesystem::create_directories(tmp_ / "fixed");
  std::string fixed = *gw_->WriteConfig(tmp_ / "fixed");
  const std::string before = zek::testing::ReadFile(fixed);
  auto r = OpenAccount(Ctx(), fixed, "anyone", "any password");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(zek::testing::ReadFile(fixed), before);
  EXPECT_TRUE(r->client->LoginAccount(Ctx(), "anyone", "any password"));

  // A legacy password with enrolment: enrols once, then reuses the
  // certificate while it has more than five minutes left.
  Edit([](Config& c) { c.AllowLegacyTestLogin = true; });
  ASSERT_TRUE(OpenAccount(Ctx(), path_, "alice", "password"));
  auto body = *json::Parse(enroll_->Log().back().body);
  EXPECT_EQ(body.GetString("password"), "password");
  EXPECT_FALSE(body.Get("access_token"));
  // The fake answers a session and an e-mail only to an access token, so a password enrolment has
  // none to store.
  EXPECT_EQ(Raw().Devices["alice"].EncryptedSession, "");
  auto again = OpenAccount(Ctx(), path_, "alice", "password");
  ASSERT_TRUE(again);
  // The certificate from the first call is valid for 24 hours, the fake's default, so the second
  // call sends nothing and its client signs in with the stored one.
  EXPECT_EQ(enroll_->Count("POST /v1/enroll"), 1u);
  EXPECT_TRUE(again->client->LoginAccount(Ctx(), "alice", "password"));
  EXPECT_EQ(gw_->Log().back().client_cn, "device-alice");
}

TEST_F(EnrollTest, BrowserCredential) {
  auto idp = std::move(*FakeIdP::Start(gw_->CA()));
  idp->SetPerson("sub-7", "seven@example.test");
  // The identity provider is started with the gateway's CA, so that root alone is trusted and the
  // system's roots are left out.
  net::HttpClient https({.tls = *net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {gw_->RootPem()}})});
  BrowserOptions opts{.issuer = idp->Issuer(), .http = &https, .opener = [&](std::string_view url) -> Status {
                        auto st = FakeIdP::PlayBrowser(url, gw_->RootPem());
                        if (!st) return Fail(st.error());
                        return Ok();
                      }};
  auto c = BrowserCredential(Ctx(), opts);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Account, "sub-7");
  EXPECT_EQ(c->Secret, "vyr:" + idp->LastAccessToken());
  EXPECT_EQ(net::ParseQuery(idp->Log()[1].query)["client_id"], std::vector<std::string>{"vpn-desktop"});

  idp->SetFaults({.deny = true});
  auto denied = BrowserCredential(Ctx(), opts);
  ASSERT_FALSE(denied);
  // Compares the whole text, so a refusal that carried its cause along would fail here.
  EXPECT_EQ(denied.error().Text(), "vyr_identity_login_failed");
}

}  // namespace
}  // namespace zek::vpnclient
