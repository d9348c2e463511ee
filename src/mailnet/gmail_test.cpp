/*
 * Checks the client document, the sign-in and the life of the stored token against a fake Google
 * on loopback, with no real browser. A sign-in test takes the page's address from the launcher,
 * lets the fake consent or refuse, and then sends the redirect to the callback server that
 * BeginLogin opened. Results are read from three sides: the callback's answer, the manager's state
 * and the token file. Scripted delays, hangs and statuses on the token endpoint hold a sign-in or
 * a refresh at the point a test needs.
 */
#include "mailnet/gmail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "mailnet/fake/google.h"
#include "mailnet/manager.h"
#include "mailnet/testutil_test.h"
#include "net/testca.h"
#include "net/url.h"
#include "secret/secret.h"

namespace zek::mailnet {
namespace {

using namespace std::chrono_literals;
using testutil::ErrText;
using zek::testing::Eventually;
using zek::testing::ModeOf;
using zek::testing::ReadFile;
using zek::testing::WriteFile;

using testutil::kClient;
using testutil::kClientID;
using GmailTest = testutil::GmailFixture;

TEST(ParseOAuth, OnlyDesktopClients) {
  // Only the id decides: an empty or absent secret passes, and member names match in any case. The
  // "\r" stands in a raw string, so it is a JSON escape that becomes a real CR only on decoding. A
  // "web" client leaves the installed one empty, and its empty id lacks the suffix. The last
  // document is valid JSON padded with 65536 blanks, so its length alone refuses it.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kClient, true},
      {R"({"installed":{"client_id":")" + kClientID + R"(","client_secret":""}})", true},
      {R"({"Installed":{"CLIENT_ID":")" + kClientID + R"("}})", true},
      {R"({"installed":{"client_id":"123-abc.example.com","client_secret":"s"}})", false},
      {R"({"installed":{"client_id":"123 abc)" + std::string(kDesktopClientSuffix) + R"("}})", false},
      {R"({"installed":{"client_id":"123\rabc)" + std::string(kDesktopClientSuffix) + R"("}})", false},
      {R"({"web":{"client_id":")" + kClientID + R"("}})", false},
      {"not json", false},
      {R"({"installed":{"client_id":")" + kClientID + R"("}})" + std::string(65536, ' '), false},
  };
  for (const auto& c : cases) {
    auto r = ParseOAuth(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text.substr(0, 120);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "GOOGLE_DESKTOP_CONFIG_REQUIRED");
    }
  }
  EXPECT_EQ(ParseOAuth(kClient)->ClientSecret, "GOCSPX-secret");
  EXPECT_EQ(RandomText().size(), 43u);
}

TEST_F(GmailTest, TheClientIsStoredAndTheTokenFollowsIt) {
  auto m = New();
  EXPECT_FALSE(m->State().OAuthConfigured);
  // The launcher would succeed, but the missing client is noticed before any server or page is
  // opened.
  EXPECT_EQ(ErrText(m->Gmail()->BeginLogin([](auto, auto, auto) { return Ok(); })), "GOOGLE_CONFIG_REQUIRED");
  EXPECT_EQ(ErrText(m->Gmail()->ConfigureOAuth("{}")), "GOOGLE_DESKTOP_CONFIG_REQUIRED");
  ASSERT_TRUE(m->Gmail()->ConfigureOAuth(kClient));
  std::string file = dir_ + "/" + std::string(kOAuthFile);
  // The file is written from the parsed client, not copied from the given text, so it holds just
  // these two members in this order.
  EXPECT_EQ(ReadFile(file), R"({"installed":{"client_id":")" + kClientID + R"(","client_secret":"GOCSPX-secret"}})");
  EXPECT_EQ(ModeOf(file), 0600u);
  auto s = m->State();
  EXPECT_TRUE(s.OAuthConfigured);
  EXPECT_FALSE(s.Connected);

  // A token of this client is taken at start; one of another client is not.
  auto write_token = [&](const std::string& client) {
    // Built the way SaveToken does it, JSON first and then protection, so that LoadToken can read
    // it. Expires stays zero, which does not matter to Connected: it only asks whether a token is
    // held.
    MailToken t{.ClientID = client, .Access = "a", .Refresh = "r", .Email = "x@example.test"};
    WriteFile(dir_ + "/" + std::string(kTokenFile), *secret::Protect(json::Write(t)));
  };
  write_token(kClientID);
  EXPECT_TRUE(New()->State().Connected);
  write_token("other" + std::string(kDesktopClientSuffix));
  auto other = New();
  EXPECT_FALSE(other->State().Connected);
  EXPECT_EQ(other->State().Email, "");

  // A new client forgets the token.
  write_token(kClientID);
  auto again = New();
  ASSERT_TRUE(again->State().Connected);
  // It is the same client as before, and the token goes all the same: ConfigureOAuth does not
  // compare the two.
  ASSERT_TRUE(again->Gmail()->ConfigureOAuth(kClient));
  EXPECT_FALSE(again->State().Connected);
  // The file is overwritten with a protected empty token, not removed.
  EXPECT_TRUE(ReadFile(dir_ + "/" + std::string(kTokenFile)).starts_with("dpapi:"));
}

TEST_F(GmailTest, ASignInThroughTheCallback) {
  auto m = Configured();
  std::string url = Begin(*m);
  auto u = net::ParseUrl(url);
  ASSERT_TRUE(u);
  auto q = net::ParseQuery(u->raw_query);
  EXPECT_TRUE(url.starts_with(google_->Endpoints().authorization + "?access_type=offline&client_id="));
  EXPECT_EQ(q["scope"][0], kGmailReadScope);
  EXPECT_EQ(q["code_challenge_method"][0], "S256");
  EXPECT_EQ(q["prompt"][0], "consent");
  EXPECT_EQ(q["state"][0].size(), 43u);
  std::string redirect = q["redirect_uri"][0];
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/oauth/callback")) << redirect;

  auto location = FakeGoogle::Authorize(url, ca_->cert_pem());
  ASSERT_TRUE(location) << location.error().Text();
  std::string state = "state=" + net::QueryEscape(q["state"][0]);
  ASSERT_NE(location->find(state), std::string::npos);

  // Refused without ending the sign-in.
  std::string wrong = *location;
  // The false state has the 43 characters of a real one, so its content and not its length gets it
  // refused.
  wrong.replace(wrong.find(state), state.size(), "state=" + std::string(43, 'A'));
  net::Header h;
  EXPECT_EQ(Call(wrong, "GET", &h), (std::pair<int, std::string>{400, "Invalid login callback\n"}));
  EXPECT_EQ(h.Get("Cache-Control"), "no-store");
  EXPECT_EQ(h.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Call(*location, "POST").first, 400);
  std::string other_host = *location;
  // The request still reaches the same server, but its Host no longer equals the address the
  // sign-in was started with.
  other_host.replace(other_host.find("127.0.0.1"), 9, "localhost");
  EXPECT_EQ(Call(other_host).first, 400);

  // The right one, while it is still exchanging the code, makes its
  // repeat 409.
  google_->Script("POST /token", {.delay = 300ms});
  std::pair<int, std::string> first;
  std::thread t([&] { first = Call(*location); });
  // Once the token request has arrived, the first call has surely claimed the callback, and the
  // 300 ms delay keeps it busy. Without this wait the repeat could win and take the 200.
  ASSERT_TRUE(google_->WaitFor("POST /token", 1));
  EXPECT_EQ(Call(*location), (std::pair<int, std::string>{409, "Login callback already used\n"}));
  t.join();
  EXPECT_EQ(first, (std::pair<int, std::string>{
                       200, "Gmail connected. Return to ZEK. This browser's temporary network access has ended."}));
  auto s = m->State();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Email, "reader@example.test");
  EXPECT_EQ(s.Notice, "");
  std::string file = dir_ + "/" + std::string(kTokenFile);
  EXPECT_TRUE(ReadFile(file).starts_with("dpapi:"));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(StoredToken().ClientID, kClientID);
  EXPECT_FALSE(StoredToken().Refresh.empty());
  // The sign-in is over: its callback closes.
  EXPECT_TRUE(Eventually([&] { return Call(*location).first == -1; }));

  EXPECT_TRUE(m->Gmail()->Logout());
  EXPECT_FALSE(m->State().Connected);
  EXPECT_EQ(StoredToken().Access, "");
}

TEST_F(GmailTest, ACancelledOrRefusedGrantStoresNothing) {
  // The person cancels at the provider: the notice says so and the
  // sign-in's browser lease ends.
  auto m = Configured();
  std::string url;
  // Takes a real lease, so that its end can be seen in LoginPurpose, but launches it with a bare
  // address. The full one is kept for PlayBrowser.
  ASSERT_TRUE(m->Gmail()->BeginLogin([&](std::string_view key, std::string_view purpose, std::string_view u) {
    url = std::string(u);
    return m->Leases()->Launch(key, purpose, "https://accounts.google.com/o/oauth2/v2/auth");
  }));
  EXPECT_EQ(m->State().LoginPurpose, "gmail");
  google_->SetDeny(true);
  EXPECT_EQ(FakeGoogle::PlayBrowser(url, ca_->cert_pem()).value_or(std::pair<int, std::string>{}),
            (std::pair<int, std::string>{400, "Authorization cancelled. Return to ZEK.\n"}));
  auto s = m->State();
  EXPECT_EQ(s.Notice, "GOOGLE_LOGIN_CANCELLED");
  EXPECT_EQ(s.LoginPurpose, "");
  EXPECT_FALSE(s.Connected);

  // A grant without the read-only scope.
  google_->SetDeny(false);
  // The exchange itself succeeds with these scopes. Callback then misses the read scope in the
  // list, skips the profile and returns before anything is saved.
  google_->SetScope("openid email");
  EXPECT_EQ(FakeGoogle::PlayBrowser(Begin(*m), ca_->cert_pem()).value_or(std::pair<int, std::string>{}),
            (std::pair<int, std::string>{400, "Login failed. See ZEK for details.\n"}));
  EXPECT_EQ(m->State().Notice, "GMAIL_READ_PERMISSION_REQUIRED");
  EXPECT_FALSE(m->State().Connected);
  EXPECT_EQ(StoredToken().Access, "");
}

TEST_F(GmailTest, CancellingDuringTheCodeExchange) {
  auto m = Configured();
  std::string url = Begin(*m);
  auto location = FakeGoogle::Authorize(url, ca_->cert_pem());
  ASSERT_TRUE(location);
  // The reply never comes, so only the cancel can end the exchange and let the thread finish.
  google_->Script("POST /token", {.hang = true});
  std::pair<int, std::string> answer;
  std::thread t([&] { answer = Call(*location); });
  ASSERT_TRUE(google_->WaitFor("POST /token", 1));
  m->Gmail()->CancelMailLogin();
  t.join();
  // The cancelled exchange fails as well, but Callback looks at the generation first. Hence a 409
  // and an empty notice instead of a network error shown to the person.
  EXPECT_EQ(answer, (std::pair<int, std::string>{409, "Login no longer active\n"}));
  EXPECT_EQ(m->State().Notice, "");
  EXPECT_FALSE(m->State().Connected);
  EXPECT_TRUE(Eventually([&] { return Call(*location).first == -1; })) << "the callback still listens";
}

TEST_F(GmailTest, TheAccessTokenIsReusedAndRefreshed) {
  auto m = SignedIn();
  google_->SetListing("INBOX", {});
  MailToken signed_in = StoredToken();
  int grants = google_->TokenGrants();

  Leave(61s);
  ASSERT_TRUE(m->Gmail()->List(Ctx(), "inbox", ""));
  EXPECT_EQ(google_->TokenGrants(), grants) << "61 s left: no refresh";

  // Exactly 60 s is not more than the margin, so this is the first value that refreshes.
  Leave(60s);
  ASSERT_TRUE(m->Gmail()->List(Ctx(), "inbox", ""));
  EXPECT_EQ(google_->TokenGrants(), grants + 1);
  MailToken refreshed = StoredToken();
  EXPECT_NE(refreshed.Access, signed_in.Access);
  EXPECT_EQ(refreshed.Refresh, signed_in.Refresh) << "a reply without refresh_token keeps the stored one";

  // A failed refresh leaves the file as it was.
  Leave(10s);
  std::string before = ReadFile(dir_ + "/" + std::string(kTokenFile));
  google_->Script("POST /token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  auto failed = m->Gmail()->List(Ctx(), "inbox", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "GOOGLE_TOKEN_HTTP_400");
  // AccessToken returns on the failed exchange before it saves or changes anything, so the old
  // grant stays both on disk and in memory.
  EXPECT_EQ(ReadFile(dir_ + "/" + std::string(kTokenFile)), before);
  EXPECT_TRUE(m->State().Connected);

  // An expired token without a refresh token asks for a new sign-in.
  MailToken spent{.ClientID = kClientID, .Access = "old", .Expires = Time::FromUnixNano(now_.load()).Add(-1s)};
  WriteFile(dir_ + "/" + std::string(kTokenFile), *secret::Protect(json::Write(spent)));
  auto expired = New()->Gmail()->List(Ctx(), "inbox", "");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "GMAIL_LOGIN_REQUIRED");
}

}  // namespace
}  // namespace zek::mailnet
