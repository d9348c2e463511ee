// The network route: how the program reaches the outside for mail, sign-in
// browsers, vendor CLIs, key checks and reachability probes. The route is
// "direct" or "vpn"; in "vpn" every connection to a non-loopback
// destination goes through a CONNECT tunnel of the secure-network gateway.
// The route connects and maintains that network, hands out dialers and
// HTTP clients that follow it, and keeps the local CONNECT proxy of the
// vendor CLIs.
//
// Locks: vpn_mu_ (connection) is taken before mu; mu comes before the gateway
// client's own locks and the notice's, and is never held across network
// I/O, nor while proxies or sessions are closed or the disconnect hook
// runs.
//
// Errors are bare code texts ("VPN_REQUIRED", "CLOSED", "VPN_" and a
// gateway client code); failures of the file system, the process-tree gate
// and the proxy keep their own texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/http.h"
#include "net/tls.h"
#include "route/proxy.h"
#include "route/tasks.h"
#include "vpnclient/client.h"
#include "vpnclient/enroll.h"

namespace zek::route {

inline constexpr std::string_view kModeDirect = "direct";
inline constexpr std::string_view kModeVPN = "vpn";

// Codes of the route.
inline const Sentinel kClosed{"CLOSED"};
inline const Sentinel kInvalidMode{"INVALID_MODE"};
inline const Sentinel kVPNRequired{"VPN_REQUIRED"};
inline const Sentinel kVPNConfigRequired{"VPN_CONFIG_REQUIRED"};
inline const Sentinel kVPNConfigurationInvalid{"VPN_CONFIGURATION_INVALID"};
inline const Sentinel kVPNCredentialsRequired{"VPN_CREDENTIALS_REQUIRED"};
inline const Sentinel kVPNLoginFailed{"VPN_VYR_LOGIN_FAILED"};
inline constexpr std::string_view kNoticeVPNUnavailable = "VPN_UNAVAILABLE";

inline constexpr std::string_view kVPNFile = "vpn.json";

// The outcome of a reachability probe: "reachable", "access_denied",
// "service_error" or "network_error", and the HTTP status (0 for none).
struct Reach {
  std::string State;
  int64_t Code = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("state", &Reach::State), json::F("code", &Reach::Code)};
  }
  ZEK_JSON_CODEC(Reach);
};

// The one notice of the network and mail status the page shows: the last
// failure that has no caller to return to. Its lock is taken last.
class Notice {
 public:
  void Set(std::string text);
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The route's part of the status.
struct State {
  bool VPNConfigured = false;  // a vpn.json exists here or in the installation
  bool VPNConnected = false;   // a current, signed-in gateway session
  std::string NetworkMode;
};

// Settings of a route; each has the program's value by default, tests and
// zekdev set their own.
struct Options {
  std::string conf_dir;  // empty: "conf" beside the program
  Duration maintain_every = std::chrono::seconds(5);
  vpnclient::BrowserOptions identity;  // the browser sign-in of Connect
  vpnclient::ClientOptions client;     // the gateway clients
  // Roots of the mail and engine clients' TLS; null: the system's.
  std::shared_ptr<const net::TlsClientConfig> tls;
  std::string claude_probe = "https://claude.ai/";
  std::string google_probe = "https://accounts.google.com/";
  // Ends what runs over the connection (sign-ins, leased browsers) before
  // a disconnect ends it; called with vpn_mu_ held.
  std::function<void()> on_disconnect;
};

class Route : public std::enable_shared_from_this<Route> {
 public:
  // Opens the route on its folder (created 0700; a failure is let be), on
  // the direct route.
  static std::shared_ptr<Route> New(std::string dir, Options opts = {});
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& Conf() const { return conf_; }
  // The file in the route's folder when it exists, else in the installation
  // folder.
  std::string ConfigPath(std::string_view name) const;
  route::Notice& Notice() const { return notice_; }
  route::State State();

  // Connects the secure network: derives the working vpn.json, signs in
  // (the legacy test sign-in with the two texts when the file allows it,
  // else the identity sign-in in the browser), opens the account, starts
  // the gateway session and the CLI proxy, then replaces the previous
  // connection and switches to "vpn". A failure leaves the previous
  // connection as it was. Close ends a Connect in progress.
  Status Connect(const Ctx& ctx, std::string_view account, std::string_view password);
  // Runs the disconnect hook, ends the CLI proxy and the session; back to
  // "direct".
  void Disconnect();
  // Final: ends a Connect in progress and the connection; every dial fails
  // with "CLOSED" afterwards.
  void Close();
  Status SetMode(std::string_view mode);
  // The URL of the CLI proxy while the route is "vpn", else "".
  std::string CLIProxy();

  // The dial operation of the route right now.
  Result<DialFunc> Dialer();
  // The client of mail requests: the route of the moment it is made, no
  // redirects, 20 s per request.
  Result<std::shared_ptr<const net::HttpClient>> HTTPClient();
  // The engine's client: loopback and "localhost" direct, everything else
  // over the route of each new connection.
  std::shared_ptr<const net::HttpClient> NativeHTTPClient();
  // HEAD of the AI vendor's site ("claude") or the mail provider's sign-in
  // site (anything else) over the mail client.
  Reach Check(const Ctx& ctx, std::string_view target);

  // The working vpn.json derived from the installation copy; its path.
  Result<std::string> PrepareVPNConfig();

  // Used for every mail request in place of the route's client.
  void SetTestHTTP(std::shared_ptr<const net::HttpClient> client);

 private:
  Route(std::string dir, Options opts);
  Status ConnectLocked(const Ctx& ctx, std::string_view account, std::string_view password);
  void DisconnectLocked();
  Result<DialFunc> DialerLocked();
  void StartMaintenance(std::shared_ptr<vpnclient::Client> client, Ctx stop);
  std::shared_ptr<const net::TlsClientConfig> Roots() const;

  // Locks, in the order they are taken (see above).
  std::mutex vpn_mu_;
  std::mutex mu_;

  // Fixed at creation.
  const std::string dir_;
  std::string conf_;
  const Options opts_;
  mutable route::Notice notice_;

  // Guarded by mu_.
  std::string mode_{kModeDirect};
  std::shared_ptr<vpnclient::Client> client_;
  CancelFunc stop_maintenance_;
  std::shared_ptr<LeaseProxy> cli_;
  bool closed_ = false;
  std::shared_ptr<const net::HttpClient> test_http_;
  std::shared_ptr<const net::HttpClient> native_;  // made once

  // Ended by Close before it waits for vpn_mu_: a Connect in progress ends.
  Ctx life_;
  CancelFunc end_life_;

  Tasks tasks_;
};

}  // namespace zek::route
