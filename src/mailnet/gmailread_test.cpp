/*
 * Exercises listing, reading and text extraction in the mailbox code. The fixture tests sign in,
 * load google_ with listings, delays, failures or messages, call List or Read through the manager,
 * and check the result and sometimes the logged requests. The BodyText test needs no server: it
 * builds MailPart trees by hand. Limits are mostly tried from both sides, with the largest
 * accepted value and the first refused one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/codec.h"
#include "mailnet/gmail.h"
#include "mailnet/testutil_test.h"

namespace zek::mailnet {
namespace {

using namespace std::chrono_literals;
using zek::testing::ReadFile;

using ReadTest = testutil::GmailFixture;

const std::string kFixtures = std::string(ZEK_TESTDATA_DIR) + "/gmail/";

// Numbers from zero: Ids(3) gives m0, m1 and m2.
std::vector<std::string> Ids(size_t n, const std::string& prefix = "m") {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// The delays run from 120 ms for m0 down to 10 ms for m11, so a page filled in order of arrival
// would come out wrong.
TEST_F(ReadTest, APageKeepsTheListingsOrder) {
  auto m = SignedIn();
  auto ids = Ids(12);
  // Each metadata reply comes later than the one after it.
  for (size_t i = 0; i < ids.size(); ++i) google_->SetDelay(ids[i], std::chrono::milliseconds(10 * (12 - i)));
  google_->SetListing("INBOX", ids, "page-2");
  auto page = m->Gmail()->List(Ctx(), "inbox", "");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Items.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(page->Items[i].ID, ids[i]);
    EXPECT_EQ(page->Items[i].Subject, "Message " + ids[i]);
    EXPECT_EQ(page->Items[i].Snippet, "Hello & welcome, " + ids[i]);
    EXPECT_TRUE(page->Items[i].Unread);
    EXPECT_EQ(page->Items[i].Body, "");
  }
  EXPECT_EQ(page->Next, "page-2");
  // The two bounds together show that requests overlap but never exceed the four slots.
  EXPECT_LE(google_->MaxInFlight(), 4);
  EXPECT_GT(google_->MaxInFlight(), 1);
  auto log = google_->Log();
  auto listing = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.path.ends_with("/messages"); });
  ASSERT_NE(listing, log.end());
  EXPECT_EQ(listing->query, "labelIds=INBOX&maxResults=25");

  // The next page, and the sent mail.
  google_->SetListing("SENT", {});
  // A page token of 2048 characters is the longest one accepted; the refusal at 2049 is among the
  // cases of the next test.
  auto sent = m->Gmail()->List(Ctx(), "sent", std::string(2048, 'p'));
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(sent->Items.empty());
  EXPECT_EQ(json::Write(*sent), R"({"items":[],"next":""})");
  EXPECT_EQ(google_->Log().back().query, "labelIds=SENT&maxResults=25&pageToken=" + std::string(2048, 'p'));
}

// One bad message or argument must fail the whole call. The cases cover a metadata request that
// fails, a listing one over the page size, a malformed ID, a folder in the wrong case and a page
// token one character too long.
TEST_F(ReadTest, APageComesWholeOrNotAtAll) {
  auto m = SignedIn();
  struct Case {
    std::string folder, page;
    std::vector<std::string> listed;
    std::string failing;
    std::string error;
  } cases[] = {
      {"inbox", "", Ids(5), "m3", "GMAIL_HTTP_500"},
      {"inbox", "", Ids(26), "", "GMAIL_RESPONSE_INVALID"},
      {"inbox", "", {"m1", "bad.id"}, "", "INVALID_MESSAGE_ID"},
      {"Inbox", "", Ids(1), "", "INVALID_FOLDER"},
      {"inbox", std::string(2049, 'p'), Ids(1), "", "INVALID_PAGE"},
  };
  for (const auto& c : cases) {
    // The failure set for m3 outlives its case, but the later cases are refused before any
    // metadata request, so it can't change their errors.
    google_->SetListing("INBOX", c.listed);
    if (!c.failing.empty()) google_->SetFailure(c.failing, 500);
    auto r = m->Gmail()->List(Ctx(), c.folder, c.page);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }

  // A refused token is passed on and kept.
  std::string token = ReadFile(dir_ + "/" + std::string(kTokenFile));
  google_->Script("GET /gmail/v1/users/me/messages", {.status = 401, .body = R"({"error":{"code":401}})"});
  auto refused = m->Gmail()->List(Ctx(), "inbox", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "GMAIL_HTTP_401");
  // A 401 from the mailbox must not sign the user out: the state stays connected and the token
  // file keeps its exact contents.
  EXPECT_TRUE(m->State().Connected);
  EXPECT_EQ(ReadFile(dir_ + "/" + std::string(kTokenFile)), token);
}

TEST_F(ReadTest, SigningOutEndsASlowListingAtOnce) {
  auto m = SignedIn();
  google_->SetListing("INBOX", Ids(3));
  // With an hour's delay on m1, the test can finish promptly only if signing out cuts the request
  // short.
  google_->SetDelay("m1", std::chrono::hours(1));
  Result<Messages> r;
  std::thread t([&] { r = m->Gmail()->List(Ctx(), "inbox", ""); });
  // Logout must come after the request for m1 has gone out, or it could run before the listing had
  // begun to wait.
  ASSERT_TRUE(google_->WaitFor("GET /gmail/v1/users/me/messages/m1", 1));
  ASSERT_TRUE(m->Gmail()->Logout());  // waits for the listing's lock
  t.join();
  // r is written by the other thread and may be read only after the join.
  ASSERT_FALSE(r);
  EXPECT_FALSE(m->State().Connected);
}

TEST_F(ReadTest, AMessageAsPlainText) {
  auto m = SignedIn();
  google_->SetMessage("18c0mixed", ReadFile(kFixtures + "mixed.json"));
  google_->SetMessage("18c0html", ReadFile(kFixtures + "html-only.json"));
  auto mixed = m->Gmail()->Read(Ctx(), "18c0mixed");
  ASSERT_TRUE(mixed) << mixed.error().Text();
  EXPECT_EQ(mixed->Body, "Plain text wins.\r\nSecond line.");
  EXPECT_EQ(mixed->Subject, "Second subject");
  EXPECT_EQ(mixed->From, "Alice <alice@example.test>");
  EXPECT_EQ(mixed->Date, "Tue, 2 Jan 2024 09:30:00 +0100");
  EXPECT_EQ(mixed->Snippet, "Plain text wins > HTML & friends");
  EXPECT_FALSE(mixed->Unread);

  auto html = m->Gmail()->Read(Ctx(), "18c0html");
  ASSERT_TRUE(html) << html.error().Text();
  EXPECT_EQ(html->Body, "   \n  Café & bar \n Soup\u00a0of the day <3   ");
  EXPECT_EQ(html->Snippet, "Café — menu");
  EXPECT_TRUE(html->Unread);

  // A dot, 129 characters and an empty ID are each refused, while 128 characters pass below.
  for (const std::string& id : std::vector<std::string>{"a.b", std::string(129, 'x'), ""}) {
    auto r = m->Gmail()->Read(Ctx(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "INVALID_MESSAGE_ID");
  }
  EXPECT_TRUE(m->Gmail()->Read(Ctx(), std::string(128, 'x')));
}

TEST(BodyText, PartsThatCount) {
  auto text = [](std::string mime, std::string data) {
    MailPart p;
    p.MimeType = std::move(mime);
    p.Body.Data = std::move(data);
    return p;
  };
  // A text part at a given depth below the top.
  auto nested = [&](int depth, const std::string& body) {
    MailPart p = text("text/plain", Base64URLEncode(body));
    // Each turn wraps the part in one more container, so the text ends up exactly depth levels
    // below the top.
    for (int i = 0; i < depth; ++i) {
      MailPart outer;
      outer.MimeType = "multipart/mixed";
      outer.Parts.push_back(std::move(p));
      p = std::move(outer);
    }
    return p;
  };
  EXPECT_EQ(BodyText(nested(20, "deep enough")), "deep enough");
  EXPECT_EQ(BodyText(nested(21, "too deep")), "");

  MailPart big;
  big.MimeType = "multipart/mixed";
  // Of the five parts two survive: the one of exactly 2 MiB and the padded one. The others are one
  // byte too long, not decodable, or typed in upper case.
  big.Parts = {text("text/plain", Base64URLEncode(std::string((2 << 20) + 1, 'x'))),
               text("text/plain", Base64URLEncode(std::string(2 << 20, 'y'))), text("text/plain", "%%%"),
               text("TEXT/PLAIN", Base64URLEncode("wrong case")), text("text/plain", Base64URLEncode("last") + "==")};
  std::string body = BodyText(big);
  EXPECT_EQ(body, std::string(2 << 20, 'y') + "\n\nlast");

  // Upper-case tag names and a space before the closing bracket must still match. Both elements
  // vanish with their contents, each bold tag becomes a space, and &lt; is unescaped last.
  MailPart html = text("text/html", Base64URLEncode("<STYLE>x</style ><b>a&lt;b</b><script>y</script>"));
  EXPECT_EQ(BodyText(html), " a<b ");
  EXPECT_EQ(BodyText(text("image/png", Base64URLEncode("png"))), "");
}

}  // namespace
}  // namespace zek::mailnet
