// The Gmail mailbox of the mail network manager: the user's own desktop
// OAuth client, the sign-in (authorization code with PKCE and a loopback
// redirect, in a leased sign-in browser), the protected token and its
// refresh, and the read-only reading of the inbox and the sent mail. The
// manager's methods are in gmail.cpp and gmailread.cpp; this header holds
// the records and the pure helpers.
//
// Every error is a bare code text ("GMAIL_LOGIN_REQUIRED",
// "GOOGLE_TOKEN_HTTP_400"), passed to the page unchanged.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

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
struct oauthConfig {
  std::string ClientID;
  std::string ClientSecret;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("client_id", &oauthConfig::ClientID),
                      json::F("client_secret", &oauthConfig::ClientSecret)};
  }
};

// The stored grant.
struct mailToken {
  std::string ClientID;
  std::string Access;
  std::string Refresh;
  std::string Email;
  Time Expires;  // zero when there is none
  static constexpr auto JsonFields() {
    return std::tuple{json::F("clientID", &mailToken::ClientID), json::F("access", &mailToken::Access),
                      json::F("refresh", &mailToken::Refresh), json::F("email", &mailToken::Email),
                      json::F("expires", &mailToken::Expires)};
  }
};

// The client id and secret of a desktop client document (an object whose
// "installed" member holds them), at most 64 KiB; the id must end with the
// desktop suffix and hold no blank, CR or LF. Else
// "GOOGLE_DESKTOP_CONFIG_REQUIRED".
Result<oauthConfig> parseOAuth(std::string_view text);
// 32 random bytes in unpadded base64url (43 characters).
std::string randomText();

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
struct mailHeader {
  std::string Name, Value;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &mailHeader::Name), json::F("value", &mailHeader::Value)};
  }
};
struct mailBody {
  std::string Data;  // base64url
  static constexpr auto JsonFields() { return std::tuple{json::F("data", &mailBody::Data)}; }
};
struct mailPart {
  std::string MimeType;
  std::vector<mailHeader> Headers;
  mailBody Body;
  std::vector<mailPart> Parts;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("mimeType", &mailPart::MimeType), json::F("headers", &mailPart::Headers),
                      json::F("body", &mailPart::Body), json::F("parts", &mailPart::Parts)};
  }
};
struct apiMessage {
  std::string ID;
  std::string Snippet;
  std::vector<std::string> LabelIDs;
  mailPart Payload;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &apiMessage::ID), json::F("snippet", &apiMessage::Snippet),
                      json::F("labelIds", &apiMessage::LabelIDs), json::F("payload", &apiMessage::Payload)};
  }
};

// The message without body: id, unescaped snippet, the top-level From,
// Subject and Date (the last of each name), unread.
Message summary(const apiMessage& m);
// The plain-text parts joined by blank lines; without any, the HTML parts
// with scripts, styles and tags removed and references resolved. Parts
// deeper than 20 levels, undecodable ones and ones over 2 MiB are left out.
std::string bodyText(const mailPart& payload);
// True for an id of 1 to 128 letters, digits, "_" and "-".
bool validMessageID(std::string_view id);

}  // namespace zek::mailnet
