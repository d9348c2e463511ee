/*
 * Tests the desktop sign-in from end to end against a fake provider. The fixture makes a CA,
 * starts the provider with it and builds an HTTP client that trusts that CA alone. Login reads the
 * discovery document, hands the authorization URL to the opener, takes the code at a loopback
 * callback and trades it for tokens. The tests steer this from two sides: SetFaults bends what the
 * provider answers, and the opener decides what reaches the callback. The last test checks
 * OpenBrowser with a script in place of the system's launcher.
 */
#include "vpnclient/vyridentity.h"

#include <gtest/gtest.h>

#include <future>

#include "base/text.h"
#include "net/conn.h"
#include "net/testca.h"
#include "platform/process.h"
#include "testing/testing.h"
#include "vpnclient/fake/idp.h"

namespace zek::vpnclient::vyridentity {
namespace {

using namespace std::chrono_literals;

// A reply as curl saw it.
struct Seen {
  // Stays 0 when curl printed no status line, so a callback that did not answer fails the
  // comparison with 200, 400 or 409.
  int status = 0;
  std::string head;
  std::string body;
};

// Runs curl with the arguments against a callback URL.
Seen Curl(std::vector<std::string> args) {
  // -i puts the status line and headers ahead of the body, which the split below depends on; -s
  // keeps curl's progress meter quiet.
  args.insert(args.begin(), {"-s", "-i"});
  std::string out;
  auto st =
      platform::Run(Ctx(), {.Program = "curl", .Args = args}, {.OnStdout = [&](std::string_view s) { out += s; }});
  // Without -f curl exits with 0 on a 400 or 409 too, so this catches a failed transfer and not a
  // refusal by the callback.
  EXPECT_TRUE(st && !st->Err) << (st ? st->Err.Text() : st.error().Text());
  Seen s;
  size_t end = out.find("\r\n\r\n");
  // The blank line ends the head. Without one, end is npos: the whole output becomes the head and
  // the body stays empty.
  s.head = out.substr(0, end);
  s.body = end == std::string::npos ? "" : out.substr(end + 4);
  // In "HTTP/1.1 409 Conflict" the version and its space take 9 characters, so the 3 from index 9
  // are "409". The length test keeps substr and stoi from throwing on empty output.
  if (s.head.size() > 12) s.status = std::stoi(s.head.substr(9, 3));
  return s;
}

// The members depend on each other in the order they are declared: the provider is started with
// the CA, and the client trusts its root. Destruction runs the other way, client first and CA
// last.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = std::move(*net::TestCA::New());
    idp_ = std::move(*FakeIdP::Start(*ca_));
    // With the system roots off, a connection succeeds only through the test CA, so the outcome
    // does not depend on the machine's certificates.
    https_ = std::make_unique<net::HttpClient>(net::HttpClientOptions{
        .tls = *net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {ca_->cert_pem()}})});
  }

  // Follows the authorization URL to its end inside the opener call, so the callback has been
  // answered before Login goes on. The HTTP status of the last page is ignored here; what went
  // wrong has to show in Login's own result.
  Opener Browser() {
    return [this](std::string_view url) -> Status {
      auto st = FakeIdP::PlayBrowser(url, ca_->cert_pem());
      if (!st) return Fail(st.error());
      return Ok();
    };
  }
  Result<Identity> SignIn(Opener opener, std::string product = "vpn", LoginOptions opts = {}) {
    return Login(Ctx(), idp_->Issuer(), product, https_.get(), opener, opts);
  }

  std::unique_ptr<net::TestCA> ca_;
  std::unique_ptr<FakeIdP> idp_;
  std::unique_ptr<net::HttpClient> https_;
};

TEST_F(IdentityTest, SignsIn) {
  idp_->SetPerson("sub-42", "ada@example.test");
  auto id = SignIn(Browser());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->Subject, "sub-42");
  EXPECT_EQ(id->Email, "ada@example.test");
  EXPECT_EQ(id->AccessToken, idp_->LastAccessToken());

  auto log = idp_->Log();
  // The exact count also proves that a sign-in makes no further request. The indexes below rely on
  // this order, with the authorization at 1.
  ASSERT_EQ(log.size(), 4u);  // discovery, authorization, token, keys
  auto q = net::ParseQuery(log[1].query);
  EXPECT_EQ(q["client_id"], std::vector<std::string>{"vpn-desktop"});
  EXPECT_EQ(q["scope"], std::vector<std::string>{"openid profile email vpn-client"});
  EXPECT_EQ(q["code_challenge_method"], std::vector<std::string>{"S256"});
  EXPECT_EQ(q["nonce"][0].size(), 43u);
  EXPECT_TRUE(q["redirect_uri"][0].starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(q["redirect_uri"][0].ends_with("/vyr/callback"));

  // A second sign-in adds its requests after the first four: discovery is entry 4 and
  // authorization entry 5. The client id follows the product, "zek" giving "zek-desktop".
  ASSERT_TRUE(SignIn(Browser(), "zek"));
  EXPECT_EQ(net::ParseQuery(idp_->Log()[5].query)["client_id"], std::vector<std::string>{"zek-desktop"});
}

TEST_F(IdentityTest, RefusesBadIssuersBeforeAnyRequest) {
  const std::string base = idp_->Issuer();
  const std::string host = base.substr(8);
  for (const auto& issuer : {base + "/tenant", base + "?x=1", base + "#f", "https://u@" + host, "http://" + host}) {
    EXPECT_TRUE(Is(Login(Ctx(), issuer, "vpn", https_.get(), Browser()).error(), kLoginFailed)) << issuer;
  }
  // The product is checked before the network as well: upper case is refused, and so is a missing
  // opener. The empty log below covers these two and the five issuers together.
  EXPECT_TRUE(Is(SignIn(Browser(), "VPN").error(), kLoginFailed));
  EXPECT_TRUE(Is(SignIn(nullptr).error(), kLoginFailed));
  EXPECT_EQ(idp_->Log().size(), 0u);
  // The issuer with a single slash is the same origin, but the discovery
  // document must name it byte for byte.
  EXPECT_TRUE(Is(Login(Ctx(), base + "/", "vpn", https_.get(), Browser()).error(), kLoginFailed));
  // This time a request did go out, so the refusal came from comparing the document's issuer, not
  // from the check of the argument.
  EXPECT_EQ(idp_->Log().back().path, "/.well-known/openid-configuration");
}

TEST_F(IdentityTest, EndpointsMustBeOnTheIssuersHost) {
  const std::string base = idp_->Issuer();
  const std::string port = base.substr(base.rfind(':') + 1);
  // A neighbouring port that is sure to differ and stays in range: 40000 gives 40001, and 65535
  // wraps to 1.
  const std::string other_port = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);
  struct Case {
    std::string name;
    IdpFaults faults;
  } cases[] = {
      {"token endpoint on another host", {.token_endpoint = "https://localhost:" + port + "/token"}},
      {"token endpoint on another port", {.token_endpoint = "https://127.0.0.1:" + other_port + "/token"}},
      {"keys over http", {.jwks_uri = "http://127.0.0.1:" + port + "/jwks"}},
      {"authorization with user information", {.authorization_endpoint = "https://a@127.0.0.1:" + port + "/authorize"}},
      {"another issuer", {.discovery_issuer = "https://127.0.0.1:" + other_port}},
  };
  // The bad endpoint has to be found while reading the discovery document. An opener that ran
  // would mean the user was sent to a browser for a sign-in that could not be completed.
  // "localhost" with the right port counts as another host than 127.0.0.1.
  for (const auto& k : cases) {
    idp_->SetFaults(k.faults);
    bool opened = false;
    auto r = SignIn([&](std::string_view) -> Status {
      opened = true;
      return Ok();
    });
    EXPECT_TRUE(Is(r.error(), kLoginFailed)) << k.name;
    EXPECT_FALSE(opened) << k.name;
  }
}

// Here the browser part succeeds and the fault sits in the ID token, so each case reaches the
// token checks. "zek-desktop" is the client id of a sibling product, which must not pass for a
// "vpn" sign-in.
TEST_F(IdentityTest, IDTokenChecks) {
  struct Case {
    std::string name;
    IdpFaults faults;
  } cases[] = {
      {"email not verified", {.unverified_email = true}},
      {"no email", {.no_email = true}},
      {"wrong nonce", {.wrong_nonce = true}},
      {"wrong at_hash", {.wrong_at_hash = true}},
      {"expired", {.expired = true}},
      {"HS256 with the modulus as secret", {.alg = "HS256"}},
      {"alg none", {.alg = "none"}},
      {"other audience", {.audience = "zek-desktop"}},
      {"other issuer claim", {.issuer_claim = "https://127.0.0.1:1"}},
  };
  for (const auto& k : cases) {
    idp_->SetFaults(k.faults);
    auto r = SignIn(Browser());
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(Is(r.error(), kLoginFailed)) << k.name;
  }
  // A refusal by the provider has its own error, kSessionDenied, so callers can tell it from a
  // sign-in that broke.
  idp_->SetFaults({.deny = true});
  EXPECT_TRUE(Is(SignIn(Browser()).error(), kSessionDenied));
  // Clears the faults first, so that the opener's own failure is the sole reason for the error.
  idp_->SetFaults({});
  EXPECT_TRUE(
      Is(SignIn([](std::string_view) -> Status { return Fail(NewError("no browser")); }).error(), kLoginFailed));
}

// The callback, driven with curl from inside the opener, so that every
// request arrives before the sign-in reads the outcome.
TEST_F(IdentityTest, CallbackChecks) {
  std::vector<Seen> seen;
  auto opener = [&](std::string_view url) -> Status {
    auto q = net::ParseQuery(url.substr(url.find('?') + 1));
    const std::string cb = q["redirect_uri"][0], state = q["state"][0];
    const std::string port = cb.substr(cb.rfind(':') + 1, cb.find('/', 8) - cb.rfind(':') - 1);
    const std::string good = cb + "?state=" + state + "&code=";
    // Each of these five requests departs from a valid callback in one point: Host header, method,
    // state value, missing state, path. A 400 therefore names the check that caught it.
    seen.push_back(Curl({"-H", "Host: localhost:" + port, good + "abcdefgh"}));
    seen.push_back(Curl({"-X", "POST", "-d", "", good + "abcdefgh"}));
    seen.push_back(Curl({cb + "?state=" + state + "x&code=abcdefgh"}));
    seen.push_back(Curl({cb + "?code=abcdefgh"}));
    seen.push_back(Curl({"http://127.0.0.1:" + port + "/other?state=" + state + "&code=abcdefgh"}));
    // The real code through the provider, then a second valid callback.
    auto played = FakeIdP::PlayBrowser(url, ca_->cert_pem());
    // Stops here if the real code was not accepted, since the 409 expected next makes sense only
    // after a first valid callback.
    if (!played || *played != 200) return Fail(NewError("the browser stand-in failed"));
    seen.push_back(Curl({good + "abcdefghij"}));
    return Ok();
  };
  auto id = SignIn(opener);
  ASSERT_TRUE(id) << id.error().Text();  // the wrong requests did not end it
  ASSERT_EQ(seen.size(), 6u);
  // The first five are the refused ones; the sixth came after the accepted callback and has the
  // right state, so it gets 409 instead of 400.
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(seen[i].status, 400) << i;
    EXPECT_EQ(seen[i].body, "Invalid callback\n") << i;
    EXPECT_TRUE(text::Contains(seen[i].head, "X-Content-Type-Options: nosniff")) << i;
  }
  EXPECT_EQ(seen[5].status, 409);
  EXPECT_EQ(seen[5].body, "Callback already received\n");
  for (const auto& s : seen) {
    EXPECT_TRUE(text::Contains(s.head, "Cache-Control: no-store"));
    EXPECT_TRUE(text::Contains(s.head, "Referrer-Policy: no-referrer"));
    EXPECT_TRUE(text::Contains(s.head, "Content-Security-Policy: default-src 'none'"));
  }
}

TEST_F(IdentityTest, DenialsAtTheCallback) {
  // The state is right in each case, so the callback is accepted as the answer and ends the
  // sign-in. Denied are an error even with a code beside it, a code of 7 characters, two codes,
  // and no code.
  const std::string codes[] = {"&error=access_denied&code=abcdefgh", "&code=abcdefg", "&code=abcdefgh&code=abcdefgi",
                               ""};
  for (const auto& tail : codes) {
    Seen page;
    auto r = SignIn([&](std::string_view url) -> Status {
      auto q = net::ParseQuery(url.substr(url.find('?') + 1));
      page = Curl({q["redirect_uri"][0] + "?state=" + q["state"][0] + tail});
      return Ok();
    });
    EXPECT_TRUE(Is(r.error(), kSessionDenied)) << tail;
    // The browser sees the same neutral page as after a success; the denial is told to the
    // application alone.
    EXPECT_EQ(page.status, 200) << tail;
    EXPECT_EQ(page.body, "Authorization received. Return to the application to see the result.");
  }
}

TEST_F(IdentityTest, DeadlineClosesTheCallback) {
  std::string callback;
  // The opener reports success but sends nothing to the callback, so the deadline is what ends the
  // wait.
  auto r = SignIn(
      [&](std::string_view url) -> Status {
        callback = net::ParseQuery(url.substr(url.find('?') + 1))["redirect_uri"][0];
        return Ok();
      },
      "vpn", {.deadline = zek::testing::kPastStartUp});
  EXPECT_TRUE(Is(r.error(), kLoginFailed));
  auto u = net::ParseUrl(callback);
  ASSERT_TRUE(u);
  EXPECT_FALSE(net::DialTCP(Ctx(), u->host));  // the port is closed
}

TEST(OpenBrowser, RefusesAllButHttpsWithoutUserInformation) {
  zek::testing::TempDir tmp;
  // Stands in for the launcher and appends its argument count and first argument to the file,
  // which shows both whether it ran and what it was given.
  zek::testing::WriteFile(tmp / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> \"$OPENED\"\n", 0755);
  zek::testing::EnvGuard env;
  env.Set("PATH", tmp / "bin" + ":/usr/bin:/bin");
  env.Set("OPENED", tmp / "opened");
  for (std::string url :
       {"http://id.example.test/a", "https://me@id.example.test/a", "https:///a", "id.example.test"}) {
    EXPECT_TRUE(Is(OpenBrowser(url).error(), kLoginFailed)) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "opened"));  // nothing was started
  ASSERT_TRUE(OpenBrowser("HTTPS://id.example.test/authorize?a=1&b=2"));
  // The count of 1 shows that the URL went over as one argument, with no shell splitting it at
  // "&". Upper case in the scheme is accepted and passed on unchanged.
  EXPECT_EQ(zek::testing::ReadFile(tmp / "opened"), "1\nHTTPS://id.example.test/authorize?a=1&b=2\n");
}

}  // namespace
}  // namespace zek::vpnclient::vyridentity
