// The Gmail mailbox: the user's own desktop OAuth client, the sign-in
// (authorization code with PKCE and a loopback redirect, in a leased
// sign-in browser), the protected token and its refresh, and the read-only
// reading of the inbox and the sent mail, all over the route. Gmail's
// methods are in gmail.cpp and gmailread.cpp.
//
// Locks: auth_mu_ (mail token) and login_mu_ (start of a sign-in) are each
// taken before mu, and no operation holds both; mu comes before the
// notice's lock and is taken under the leases' lock (their expiry hook),
// so it is never held while calling into the leases or the route.
//
// Every error is a bare code text ("GMAIL_LOGIN_REQUIRED",
// "GOOGLE_TOKEN_HTTP_400"), passed to the page unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/server.h"
#include "route/lease.h"
#include "route/route.h"
#include "route/tasks.h"

namespace zek::mailnet {

// The public values of Google's OAuth 2.0 for installed applications and of
// the Gmail API. The endpoints can be moved (tests point them at loopback);
// the scope and the client-id suffix cannot.
struct GmailEndpoints {
  std::string authorization = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string token = "https://oauth2.googleapis.com/token";
  std::string profile = "https://gmail.googleapis.com/gmail/v1/users/me/profile";
  std::string api = "https://gmail.googleapis.com";

  static constexpr auto JsonFields() {
    return std::tuple{json::F("authorization", &GmailEndpoints::authorization),
                      json::F("token", &GmailEndpoints::token), json::F("profile", &GmailEndpoints::profile),
                      json::F("api", &GmailEndpoints::api)};
  }
};
inline constexpr std::string_view kGmailReadScope = "https://www.googleapis.com/auth/gmail.readonly";
// Every desktop client id ends with it.
inline constexpr std::string_view kDesktopClientSuffix = ".apps.googleusercontent.com";

inline constexpr std::string_view kOAuthFile = "google-oauth.json";
inline constexpr std::string_view kTokenFile = "gmail-token.dat";
inline constexpr std::string_view kCallbackPath = "/oauth/callback";

// Codes of the mail sign-in and reading.
inline const Sentinel kDesktopConfigRequired{"GOOGLE_DESKTOP_CONFIG_REQUIRED"};
inline const Sentinel kGoogleConfigRequired{"GOOGLE_CONFIG_REQUIRED"};
inline const Sentinel kCallbackUnavailable{"CALLBACK_UNAVAILABLE"};
inline const Sentinel kLoginCancelled{"LOGIN_CANCELLED"};
inline const Sentinel kGmailLoginRequired{"GMAIL_LOGIN_REQUIRED"};
inline const Sentinel kGoogleNetworkError{"GOOGLE_NETWORK_ERROR"};
inline const Sentinel kGoogleTokenInvalid{"GOOGLE_TOKEN_INVALID"};
inline const Sentinel kReadPermissionRequired{"GMAIL_READ_PERMISSION_REQUIRED"};
inline const Sentinel kProfileUnavailable{"GMAIL_PROFILE_UNAVAILABLE"};
inline const Sentinel kTokenStorageFailed{"TOKEN_STORAGE_FAILED"};
inline const Sentinel kGmailNetworkError{"GMAIL_NETWORK_ERROR"};
inline const Sentinel kGmailResponseInvalid{"GMAIL_RESPONSE_INVALID"};
inline const Sentinel kInvalidFolder{"INVALID_FOLDER"};
inline const Sentinel kInvalidPage{"INVALID_PAGE"};
inline const Sentinel kInvalidMessageID{"INVALID_MESSAGE_ID"};
inline constexpr std::string_view kNoticeLoginCancelled = "GOOGLE_LOGIN_CANCELLED";

// The desktop OAuth client. An installed application's client secret is
// not confidential: it is kept as given, in a file only the user reads.
struct OAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("client_id", &OAuthConfig::ClientID),
                      json::F("client_secret", &OAuthConfig::ClientSecret)};
  }
};

// The stored grant.
struct MailToken {
  std::string ClientID;
  std::string Access;
  std::string Refresh;
  std::string Email;
  Time Expires;  // zero when there is none
  static constexpr auto JsonFields() {
    return std::tuple{json::F("clientID", &MailToken::ClientID), json::F("access", &MailToken::Access),
                      json::F("refresh", &MailToken::Refresh), json::F("email", &MailToken::Email),
                      json::F("expires", &MailToken::Expires)};
  }
};

// The client id and secret of a desktop client document (an object whose
// "installed" member holds them), at most 64 KiB; the id must end with the
// desktop suffix and hold no blank, CR or LF. Else
// "GOOGLE_DESKTOP_CONFIG_REQUIRED".
Result<OAuthConfig> ParseOAuth(std::string_view text);
// 32 random bytes in unpadded base64url (43 characters).
std::string RandomText();

// One message of a listing or as read.
struct Message {
  std::string ID, From, Subject, Date, Snippet, Body;
  bool Unread = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Message::ID),           json::F("from", &Message::From),
                      json::F("subject", &Message::Subject), json::F("date", &Message::Date),
                      json::F("snippet", &Message::Snippet), json::F("body", &Message::Body),
                      json::F("unread", &Message::Unread)};
  }
};

// One page of a folder, in the API's order.
struct Messages {
  std::vector<Message> Items;
  std::string Next;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("items", &Messages::Items), json::F("next", &Messages::Next)};
  }
};

// The API's message documents.
struct MailHeader {
  std::string Name, Value;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &MailHeader::Name), json::F("value", &MailHeader::Value)};
  }
};
struct MailBody {
  std::string Data;  // base64url
  static constexpr auto JsonFields() { return std::tuple{json::F("data", &MailBody::Data)}; }
};
struct MailPart {
  std::string MimeType;
  std::vector<MailHeader> Headers;
  MailBody Body;
  std::vector<MailPart> Parts;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("mimeType", &MailPart::MimeType), json::F("headers", &MailPart::Headers),
                      json::F("body", &MailPart::Body), json::F("parts", &MailPart::Parts)};
  }
};
struct APIMessage {
  std::string ID;
  std::string Snippet;
  std::vector<std::string> LabelIDs;
  MailPart Payload;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &APIMessage::ID), json::F("snippet", &APIMessage::Snippet),
                      json::F("labelIds", &APIMessage::LabelIDs), json::F("payload", &APIMessage::Payload)};
  }
};

// The message without body: id, unescaped snippet, the top-level From,
// Subject and Date (the last of each name), unread.
Message Summary(const APIMessage& m);
// The plain-text parts joined by blank lines; without any, the HTML parts
// with scripts, styles and tags removed and references resolved. Parts
// deeper than 20 levels, undecodable ones and ones over 2 MiB are left out.
std::string BodyText(const MailPart& payload);
// True for an id of 1 to 128 letters, digits, "_" and "-".
bool ValidMessageID(std::string_view id);

// Opens a sign-in page: the leases' Launch, or a stand-in.
using Launcher = std::function<Status(std::string_view key, std::string_view purpose, std::string_view url)>;

// Settings of the mailbox; each has the program's value by default.
struct GmailOptions {
  GmailEndpoints gmail;
  std::function<Time()> clock;  // the token's expiry is read on it; empty: Time::Now
  Launcher launcher;            // opens the mail sign-in page; empty: the leases' Launch
};

// A mail request's context: ends after 45 s, with the caller's context, or
// when the mailbox cancels its requests. Destroying it releases it.
struct RequestCtx {
  Ctx ctx;
  std::shared_ptr<CancelFunc> cancel;
  CtxRegistration link;  // dropped first
};

// The mailbox's part of the status.
struct GmailState {
  bool OAuthConfigured = false;  // a mail OAuth client is loaded
  std::string Email;
  bool Connected = false;  // the mail token holds a refresh or an access token
};

class Gmail : public std::enable_shared_from_this<Gmail> {
 public:
  // Keeps its files in the route's folder (the client may also come from
  // the installation folder) and signs in through the leases.
  static std::shared_ptr<Gmail> New(std::shared_ptr<route::Route> route, std::shared_ptr<route::Leases> leases,
                                    GmailOptions opts = {});
  ~Gmail();
  Gmail(const Gmail&) = delete;
  Gmail& operator=(const Gmail&) = delete;

  GmailState State();
  // Accepts a desktop client document, cancels the sign-in and the mail
  // requests, stores the client and forgets the token.
  Status ConfigureOAuth(std::string_view text);
  // Starts the sign-in in a leased sign-in browser ("gmail").
  Status BeginLogin();
  // Starts the sign-in with the given launcher; the outcome arrives later,
  // through the token, the notice and the lease.
  Status BeginLogin(const Launcher& launch);
  Status Logout();
  // Cancels the sign-in in progress and ends the "gmail" and "register"
  // leases.
  void CancelMailLogin();
  // Final: cancels the requests and the sign-in; no sign-in starts or
  // finishes afterwards.
  void Close();
  // A page of "inbox" or "sent" (25 messages), whole or not at all.
  Result<Messages> List(const Ctx& ctx, std::string_view folder, std::string_view page);
  Result<Message> Read(const Ctx& ctx, std::string_view id);

  // For the leases' expiry hook (under their lock): the "gmail" lease ended
  // by itself, so the sign-in in progress is abandoned; the cancel to call
  // once the lock is let go.
  std::function<void()> LeaseExpired();
  // Ends the "gmail" lease when the generation is still current.
  void EndMailGeneration(uint64_t generation);
  void CancelRequests();
  RequestCtx RequestContext(const Ctx& ctx);
  // A usable access token, refreshed when 60 s or less remain; callers
  // hold auth_mu_.
  Result<std::string> AccessToken(const Ctx& ctx);
  struct Exchanged {
    std::string Access, Refresh, Scope;
    int64_t Lifetime = 0;
  };
  // One request to the token endpoint.
  Result<Exchanged> Exchange(const Ctx& ctx, const std::vector<std::pair<std::string, std::string>>& form);
  // One authorised GET whose JSON reply (the first value of at most 8 MiB)
  // fills the target.
  template <typename T>
  Status GetJSON(const Ctx& ctx, const std::string& url, const std::string& access_token, T& target);

 private:
  friend struct GmailTestPeer;
  struct MailLogin;

  Gmail(std::shared_ptr<route::Route> route, std::shared_ptr<route::Leases> leases, GmailOptions opts);
  void LoadOAuth();
  void LoadToken();
  Status SaveToken(const MailToken& t);
  void Callback(MailLogin& login, net::ServerRequest& req, net::ResponseWriter& w);
  Time Now() const { return opts_.clock ? opts_.clock() : Time::Now(); }
  Result<std::string> GetBody(const Ctx& ctx, const std::string& url, const std::string& access_token);

  // Locks, in the order they are taken (see above).
  std::mutex auth_mu_, login_mu_;
  std::mutex mu_;

  // Fixed at creation.
  const std::shared_ptr<route::Route> route_;
  const std::shared_ptr<route::Leases> leases_;
  const GmailOptions opts_;

  // Guarded by mu_.
  OAuthConfig creds_;
  MailToken token_;
  bool closed_ = false;
  std::function<void()> mail_cancel_;
  uint64_t mail_generation_ = 0;
  Ctx request_ctx_;
  CancelFunc stop_requests_;

  route::Tasks tasks_;
};

template <typename T>
Status Gmail::GetJSON(const Ctx& ctx, const std::string& url, const std::string& access_token, T& target) {
  std::string body = ZEK_TRY(GetBody(ctx, url, access_token));
  if (!json::Read(body, target, json::Mode::kFirstValue)) return Fail(kGmailResponseInvalid);
  return Ok();
}

}  // namespace zek::mailnet
