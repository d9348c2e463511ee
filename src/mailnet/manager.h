// The owner of the program's network and mail: the route (secure network,
// dialers, CLI proxy), the sign-in browser leases over it, and the Gmail
// mailbox, each an object of its own over a folder they share; and the
// status document the page shows of all three.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "mailnet/gmail.h"
#include "net/tls.h"
#include "route/lease.h"
#include "route/route.h"
#include "vpnclient/client.h"
#include "vpnclient/enroll.h"

namespace zek::mailnet {

// The status document of the page.
struct State {
  bool OAuthConfigured = false;  // a mail OAuth client is loaded
  bool VPNConfigured = false;    // a vpn.json exists here or in the installation
  bool VPNConnected = false;     // a current, signed-in gateway session
  std::string NetworkMode;
  std::string Email;
  bool Connected = false;    // the mail token holds a refresh or an access token
  std::string LoginPurpose;  // of a live "gmail" or "register" lease
  std::string LoginUntil;    // its end, RFC 3339
  std::string Notice;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("oauthConfigured", &State::OAuthConfigured),
                      json::F("vpnConfigured", &State::VPNConfigured),
                      json::F("vpnConnected", &State::VPNConnected),
                      json::F("networkMode", &State::NetworkMode),
                      json::F("email", &State::Email),
                      json::F("connected", &State::Connected),
                      json::F("loginPurpose", &State::LoginPurpose),
                      json::F("loginUntil", &State::LoginUntil),
                      json::F("notice", &State::Notice)};
  }
  ZEK_JSON_CODEC(State);
};

// Settings of the three; each has the program's value by default, tests and
// zekdev set their own.
struct ManagerOptions {
  route::Options route;               // its on_disconnect is the manager's own
  std::vector<std::string> browsers;  // empty: DefaultBrowsers()
  Duration lease_life = std::chrono::minutes(10);
  GmailEndpoints gmail;
  std::function<Time()> clock;  // the token's expiry is read on it; empty: Time::Now
  Launcher launcher;            // opens the mail sign-in page; empty: the leases' Launch
};

class Manager {
 public:
  // Opens the three on the folder, on the direct route. A disconnect of the
  // route cancels the mail sign-in and ends the leases first; a "gmail"
  // lease that ends by itself abandons the sign-in.
  static std::shared_ptr<Manager> New(std::string dir, ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& Dir() const { return route_->Dir(); }
  mailnet::State State();
  // Final: cancels the mail requests and sign-in, ends the connection and
  // the leases.
  void Close();

  const std::shared_ptr<route::Route>& Route() const { return route_; }
  const std::shared_ptr<route::Leases>& Leases() const { return leases_; }
  const std::shared_ptr<mailnet::Gmail>& Gmail() const { return gmail_; }

 private:
  Manager() = default;

  std::shared_ptr<route::Route> route_;
  std::shared_ptr<route::Leases> leases_;
  std::shared_ptr<mailnet::Gmail> gmail_;
};

}  // namespace zek::mailnet
