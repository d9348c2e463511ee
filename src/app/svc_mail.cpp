// MailService: the page's window onto the mail and network manager (route,
// secure network, mail sign-in and reading). Failures reach the page as the
// manager's bare code texts. While this program has no manager built in,
// the service answers as a manager with nothing configured on the direct
// route, and what needs one fails with "CLOSED".
#include "app/core.h"
#include "app/service.h"

namespace zek::app {

namespace {

const Sentinel kClosed{"CLOSED"};
const Sentinel kInvalidMode{"INVALID_MODE"};
const Sentinel kVPNRequired{"VPN_REQUIRED"};

struct MailState {
  bool OAuthConfigured = false;
  bool VPNConfigured = false;
  bool VPNConnected = false;
  std::string NetworkMode = "direct";
  std::string Email;
  bool Connected = false;
  std::string LoginPurpose;
  std::string LoginUntil;
  std::string Notice;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("oauthConfigured", &MailState::OAuthConfigured),
                      json::F("vpnConfigured", &MailState::VPNConfigured),
                      json::F("vpnConnected", &MailState::VPNConnected),
                      json::F("networkMode", &MailState::NetworkMode),
                      json::F("email", &MailState::Email),
                      json::F("connected", &MailState::Connected),
                      json::F("loginPurpose", &MailState::LoginPurpose),
                      json::F("loginUntil", &MailState::LoginUntil),
                      json::F("notice", &MailState::Notice)};
  }
};

struct MailReach {
  std::string State;
  std::string Code;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("state", &MailReach::State), json::F("code", &MailReach::Code)};
  }
};

struct MailMessage {
  std::string ID, From, Subject, Date, Snippet, Body;
  bool Unread = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &MailMessage::ID),           json::F("from", &MailMessage::From),
                      json::F("subject", &MailMessage::Subject), json::F("date", &MailMessage::Date),
                      json::F("snippet", &MailMessage::Snippet), json::F("body", &MailMessage::Body),
                      json::F("unread", &MailMessage::Unread)};
  }
};

struct MailMessages {
  json::List<MailMessage> Items;
  std::string Next;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("items", &MailMessages::Items), json::F("next", &MailMessages::Next)};
  }
};

}  // namespace

void RegisterMailService(ServiceBuilder& s) {
  constexpr auto kAsIs = Errors::kAsIs;
  s.Method(
      "CancelLogin", [](Core&) {}, kAsIs);
  s.Method(
      "Check",
      [](Core&, const Ctx&, std::string) {
        return MailReach{"network_error", "CLOSED"};
      },
      kAsIs);
  s.Method(
      "ConfigureOAuth", [](Core&, std::string) -> Status { return Fail(kClosed); }, kAsIs);
  s.Method(
      "ConnectVPN", [](Core&, const Ctx&, std::string, std::string) -> Status { return Fail(kClosed); }, kAsIs);
  s.Method(
      "DisconnectVPN", [](Core&) {}, kAsIs);
  s.Method(
      "List", [](Core&, const Ctx&, std::string, std::string) -> Result<MailMessages> { return Fail(kClosed); }, kAsIs);
  s.Method(
      "Login", [](Core&) -> Status { return Fail(kClosed); }, kAsIs);
  s.Method(
      "Logout", [](Core&) -> Status { return Fail(kClosed); }, kAsIs);
  s.Method(
      "Read", [](Core&, const Ctx&, std::string) -> Result<MailMessage> { return Fail(kClosed); }, kAsIs);
  s.Method(
      "Register", [](Core&) -> Status { return Fail(kClosed); }, kAsIs);
  s.Method(
      "SetMode",
      [](Core&, std::string mode) -> Status {
        if (mode == "direct") return Ok();
        if (mode == "vpn") return Fail(kVPNRequired);
        return Fail(kInvalidMode);
      },
      kAsIs);
  s.Method(
      "Status", [](Core&) { return MailState{}; }, kAsIs);
}

}  // namespace zek::app
