// Reading the Gmail mailbox: a page of the inbox or the sent mail with the
// metadata of each message (four requests at a time), and one message as
// plain text.
#include <re2/re2.h>

#include <condition_variable>
#include <thread>

#include "base/codec.h"
#include "base/html.h"
#include "base/text.h"
#include "mailnet/gmail.h"
#include "net/url.h"

namespace zek::mailnet {
namespace {

constexpr size_t kMaxReply = size_t{8} << 20;
// Bounds each decoded part, not their sum: exactly 2097152 bytes are kept, one byte more drops the
// part.
constexpr size_t kMaxPart = size_t{2} << 20;
// The top part is depth 0, so a text part 20 levels below it still counts and one at 21 is
// skipped.
constexpr int kMaxDepth = 20;
// Must agree with the literal maxResults=25 in List, which rejects a longer reply.
constexpr size_t kPageSize = 25;
constexpr size_t kMaxPageToken = 2048;
constexpr int kMetadataSlots = 4;
constexpr std::string_view kMessagesPath = "/gmail/v1/users/me/messages";

struct ListedMessage {
  std::string ID;
  static constexpr auto JsonFields() { return std::tuple{json::F("id", &ListedMessage::ID)}; }
};
struct ListReply {
  std::vector<ListedMessage> Messages;
  std::string NextPageToken;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("messages", &ListReply::Messages), json::F("nextPageToken", &ListReply::NextPageToken)};
  }
};

// A counting limit whose waits end with a context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool Take(const Ctx& ctx) {
    auto wake = ctx.OnDone([this] {
      // Locking here keeps the notification from falling between a waiter's check of ctx.Done()
      // and its sleep, where it would be lost.
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0 || ctx.Done(); });
    // The context wins even when a slot is free, and nothing is taken, so a caller owes Give only
    // after true.
    if (ctx.Done()) return false;
    --free_;
    return true;
  }
  void Give() {
    std::lock_guard lk(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Collects the text parts in tree order, plain and HTML apart. Types are compared with exact case,
// and a part that is too big or doesn't decode is skipped without an error.
void Walk(const MailPart& part, int depth, std::vector<std::string>& plain, std::vector<std::string>& html) {
  if (depth > kMaxDepth) return;
  if (part.MimeType == "text/plain" || part.MimeType == "text/html") {
    std::string data = part.Body.Data;
    while (!data.empty() && data.back() == '=') data.pop_back();
    // Line breaks inside the data are not part of it.
    std::erase_if(data, [](char c) { return c == '\r' || c == '\n'; });
    auto decoded = Base64URLDecode(data);
    if (decoded && decoded->size() <= kMaxPart) {
      (part.MimeType == "text/plain" ? plain : html).push_back(std::move(*decoded));
    }
  }
  for (const auto& sub : part.Parts) Walk(sub, depth + 1, plain, html);
}

}  // namespace

// List and Read paste IDs into the URL path unescaped, so this check has to come first; it shuts
// out slashes, question marks, dots and the empty string.
bool ValidMessageID(std::string_view id) {
  static const re2::RE2 re("^[A-Za-z0-9_-]{1,128}$");
  return re2::RE2::FullMatch(id, re);
}

// Header names match in any ASCII case, and the last value of a repeated header wins. Body stays
// empty here; Read fills it.
Message Summary(const APIMessage& m) {
  Message out{.ID = m.ID, .Snippet = html::UnescapeString(m.Snippet)};
  for (const auto& h : m.Payload.Headers) {
    if (text::EqualFoldAscii(h.Name, "From")) out.From = h.Value;
    if (text::EqualFoldAscii(h.Name, "Subject")) out.Subject = h.Value;
    if (text::EqualFoldAscii(h.Name, "Date")) out.Date = h.Value;
  }
  out.Unread = std::find(m.LabelIDs.begin(), m.LabelIDs.end(), "UNREAD") != m.LabelIDs.end();
  return out;
}

std::string BodyText(const MailPart& payload) {
  std::vector<std::string> plain, html;
  Walk(payload, 0, plain, html);
  if (!plain.empty()) return text::Join(plain, "\n\n");
  if (html.empty()) return "";
  static const re2::RE2 scripts(R"((?is)<(script|style)\b[^>]*>.*?</(script|style)\s*>)");
  static const re2::RE2 tags(R"((?s)<[^>]*>)");
  std::string page = text::Join(html, "\n\n");
  // Script and style elements go first, contents included; stripping tags first would leave their
  // code in the text.
  re2::RE2::GlobalReplace(&page, scripts, "");
  re2::RE2::GlobalReplace(&page, tags, " ");
  // Entities come last so that escaped text isn't taken for markup: a&lt;b passes the tag step
  // untouched and only then becomes a<b.
  return html::UnescapeString(page);
}

Result<std::string> Gmail::GetBody(const Ctx& ctx, const std::string& url, const std::string& access_token) {
  auto http = ZEK_TRY(route_->HTTPClient());
  auto req = net::NewRequest("GET", url);
  if (!req) return Fail(kGmailNetworkError);
  req->headers.Set("Authorization", "Bearer " + access_token);
  auto resp = http->Do(ctx, *req);
  if (!resp) return Fail(kGmailNetworkError);
  // Any status but 200 is an error named after it, such as GMAIL_HTTP_401.
  if ((*resp)->status != 200) return Fail(Error("GMAIL_HTTP_" + std::to_string((*resp)->status)));
  auto body = (*resp)->ReadAll(kMaxReply);
  if (!body) return Fail(kGmailResponseInvalid);
  return std::move(*body);
}

// Returns a full page or an error, never a partial one. auth_mu_ stays held until the threads have
// joined, so whoever needs it waits for the whole listing.
Result<Messages> Gmail::List(const Ctx& ctx, std::string_view folder, std::string_view page) {
  RequestCtx rc = RequestContext(ctx);
  std::lock_guard auth(auth_mu_);
  std::string label;
  if (folder == "inbox") {
    label = "INBOX";
  } else if (folder == "sent") {
    label = "SENT";
  } else {
    return Fail(kInvalidFolder);
  }
  if (page.size() > kMaxPageToken) return Fail(kInvalidPage);
  std::string token = ZEK_TRY(AccessToken(rc.ctx));
  std::string query = "labelIds=" + net::QueryEscape(label) + "&maxResults=25";
  if (!page.empty()) query += "&pageToken=" + net::QueryEscape(page);
  ListReply l;
  ZEK_TRY(GetJSON(rc.ctx, opts_.gmail.api + std::string(kMessagesPath) + "?" + query, token, l));
  // This also caps the threads started below at 25.
  if (l.Messages.size() > kPageSize) return Fail(kGmailResponseInvalid);
  for (const auto& m : l.Messages) {
    if (!ValidMessageID(m.ID)) return Fail(kInvalidMessageID);
  }

  // Items has its full size before the threads start, so each writes its own element without a
  // lock, and replies that finish out of order still land in listing order.
  Messages out{.Items = std::vector<Message>(l.Messages.size()), .Next = l.NextPageToken};
  Slots slots(kMetadataSlots);
  std::mutex err_mu;
  Error first;
  auto record = [&](const Error& e) {
    std::lock_guard lk(err_mu);
    if (!first) first = e;
  };
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < l.Messages.size(); ++i) {
    // i is copied because the loop moves on; the other locals are shared by reference, which holds
    // only because of the joins below.
    tasks.emplace_back([&, i] {
      if (!slots.Take(rc.ctx)) return record(rc.ctx.Err());
      APIMessage m;
      auto st = GetJSON(rc.ctx,
                        opts_.gmail.api + std::string(kMessagesPath) + "/" + l.Messages[i].ID +
                            "?format=metadata&metadataHeaders=From&metadataHeaders=Subject&metadataHeaders=Date",
                        token, m);
      if (st) {
        out.Items[i] = Summary(m);
      } else {
        record(st.error());
      }
      slots.Give();
    });
  }
  // After the joins no thread can touch first or out, so both are read without err_mu.
  for (auto& t : tasks) t.join();
  if (first) return Fail(first);
  return out;
}

Result<Message> Gmail::Read(const Ctx& ctx, std::string_view id) {
  RequestCtx rc = RequestContext(ctx);
  std::lock_guard auth(auth_mu_);
  if (!ValidMessageID(id)) return Fail(kInvalidMessageID);
  std::string token = ZEK_TRY(AccessToken(rc.ctx));
  APIMessage m;
  ZEK_TRY(
      GetJSON(rc.ctx, opts_.gmail.api + std::string(kMessagesPath) + "/" + std::string(id) + "?format=full", token, m));
  Message out = Summary(m);
  out.Body = BodyText(m.Payload);
  return out;
}

}  // namespace zek::mailnet
