// The mail network manager: the network route by which the program reaches
// the outside for mail, sign-in browsers, vendor CLIs, key checks and
// reachability probes. The route is "direct" or "vpn"; in "vpn" every
// connection to a non-loopback destination goes through a CONNECT tunnel
// of the secure-network gateway. The manager connects and maintains that
// network, hands out dialers and HTTP clients that follow the route, keeps
// the local CONNECT proxy of the vendor CLIs, leases sign-in browsers
// behind proxies of their own, and keeps the private files of its folder.
//
// Locks: vpnMu (connection), loginMu (start of a mail sign-in) and authMu
// (mail token) are each taken before mu, and no operation holds two of the
// first three; mu comes before the gateway client's own locks and is never
// held across network I/O, nor while proxies, sessions or leases are
// closed or cancel operations are called.
//
// Errors are bare code texts ("VPN_REQUIRED", "CLOSED", "VPN_" and a
// gateway client code); failures of the file system, the process-tree gate
// and the proxy keep their own texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "mailnet/gmail.h"
#include "mailnet/private.h"
#include "mailnet/proxy.h"
#include "net/http.h"
#include "net/tls.h"
#include "vpnclient/client.h"
#include "vpnclient/enroll.h"

namespace zek::mailnet {

inline constexpr std::string_view kModeDirect = "direct";
inline constexpr std::string_view kModeVPN = "vpn";

// Codes of the manager.
inline const Sentinel kClosed{"CLOSED"};
inline const Sentinel kInvalidMode{"INVALID_MODE"};
inline const Sentinel kVPNRequired{"VPN_REQUIRED"};
inline const Sentinel kVPNConfigRequired{"VPN_CONFIG_REQUIRED"};
inline const Sentinel kVPNConfigurationInvalid{"VPN_CONFIGURATION_INVALID"};
inline const Sentinel kVPNCredentialsRequired{"VPN_CREDENTIALS_REQUIRED"};
inline const Sentinel kVPNLoginFailed{"VPN_VYR_LOGIN_FAILED"};
inline const Sentinel kLoginURLRejected{"LOGIN_URL_REJECTED"};
inline constexpr std::string_view kNoticeVPNUnavailable = "VPN_UNAVAILABLE";

inline constexpr std::string_view kVPNFile = "vpn.json";
// The prefix of the sign-in browsers' profile folders.
inline constexpr std::string_view kBrowserProfilePrefix = "login-browser-";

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
};

// The outcome of a reachability probe: "reachable", "access_denied",
// "service_error" or "network_error", and the HTTP status (0 for none).
struct Reach {
  std::string State;
  int64_t Code = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("state", &Reach::State), json::F("code", &Reach::Code)};
  }
};

// Opens a sign-in page: the manager's own Launch, or a stand-in.
using Launcher = std::function<Status(std::string_view key, std::string_view purpose, std::string_view url)>;

// Settings of a manager; each has the program's value by default, tests and
// zekdev set their own.
struct ManagerOptions {
  std::string conf_dir;               // empty: $ZEK_CONF_DIR when set, else "conf" beside the program
  std::vector<std::string> browsers;  // empty: DefaultBrowsers()
  Duration lease_life = std::chrono::minutes(10);
  Duration maintain_every = std::chrono::seconds(5);
  vpnclient::BrowserOptions identity;  // the browser sign-in of Connect
  vpnclient::ClientOptions client;     // the gateway clients
  // Roots of the mail and engine clients' TLS; null: the system's.
  std::shared_ptr<const net::TlsClientConfig> tls;
  std::string claude_probe = "https://claude.ai/";
  std::string google_probe = "https://accounts.google.com/";
  GmailEndpoints gmail;
  std::function<Time()> clock;  // the token's expiry is read on it; empty: Time::Now
  Launcher launcher;            // opens the mail sign-in page; empty: Launch
};

// A mail request's context: ends after 45 s, with the caller's context, or
// when the manager cancels its requests. Destroying it releases it.
struct RequestCtx {
  Ctx ctx;
  std::shared_ptr<CancelFunc> cancel;
  CtxRegistration link;  // dropped first
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Opens the manager on its folder (created 0700; a failure is let be),
  // on the direct route.
  static std::shared_ptr<Manager> New(std::string dir, ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& conf() const { return conf_; }
  // The file in the manager's folder when it exists, else in the
  // installation folder.
  std::string configPath(std::string_view name) const;
  mailnet::State State();

  // Connects the secure network: derives the working vpn.json, signs in
  // (the legacy test sign-in with the two texts when the file allows it,
  // else the identity sign-in in the browser), opens the account, starts
  // the gateway session and the CLI proxy, then replaces the previous
  // connection and switches to "vpn". A failure leaves the previous
  // connection as it was. Close ends a Connect in progress.
  Status Connect(const Ctx& ctx, std::string_view account, std::string_view password);
  // Ends the leases, the CLI proxy and the session; back to "direct".
  void Disconnect();
  // Final: cancels requests, a Connect in progress and the mail sign-in,
  // ends the connection; every dial fails with "CLOSED" afterwards.
  void Close();
  Status SetMode(std::string_view mode);
  // The URL of the CLI proxy while the route is "vpn", else "".
  std::string CLIProxy();

  // The dial operation of the route right now.
  Result<DialFunc> dialer();
  // The client of mail requests: the route of the moment it is made, no
  // redirects, 20 s per request.
  Result<std::shared_ptr<const net::HttpClient>> httpClient();
  // The engine's client: loopback and "localhost" direct, everything else
  // over the route of each new connection.
  std::shared_ptr<const net::HttpClient> NativeHTTPClient();
  // HEAD of the AI vendor's site ("claude") or the mail provider's sign-in
  // site (anything else) over the mail client.
  Reach Check(const Ctx& ctx, std::string_view target);

  // The working vpn.json derived from the installation copy; its path.
  Result<std::string> prepareVPNConfig();

  void cancelRequests();
  RequestCtx requestContext(const Ctx& ctx);
  // Used for every mail request in place of the route's client.
  void SetTestHTTP(std::shared_ptr<const net::HttpClient> client);

  // ---- sign-in browsers
  // Opens the https URL (an allowed sign-in host of the purpose, port 443)
  // in a private browser window behind a proxy leased under the key for ten
  // minutes; an earlier lease of the key ends first.
  Status Launch(std::string_view key, std::string_view purpose, std::string_view url);
  // Ends the key's lease, if any.
  void End(std::string_view key);
  // The provider's account sign-up page, leased as "register".
  Status Register();
  // Cancels the mail sign-in in progress and ends the "gmail" and
  // "register" leases.
  void CancelMailLogin();
  // Ends the "gmail" lease when the generation is still current.
  void endMailGeneration(uint64_t generation);

  // ---- Gmail
  // Accepts a desktop client document, cancels the sign-in and the mail
  // requests, stores the client and forgets the token.
  Status ConfigureOAuth(std::string_view text);
  // Starts the sign-in in a leased sign-in browser ("gmail").
  Status BeginLogin();
  // Starts the sign-in with the given launcher; the outcome arrives later,
  // through the token, the notice and the lease.
  Status beginLogin(const Launcher& launch);
  Status Logout();
  // A page of "inbox" or "sent" (25 messages), whole or not at all.
  Result<Messages> List(const Ctx& ctx, std::string_view folder, std::string_view page);
  Result<Message> Read(const Ctx& ctx, std::string_view id);
  // A usable access token, refreshed when 60 s or less remain; callers
  // hold authMu.
  Result<std::string> access(const Ctx& ctx);
  struct Exchanged {
    std::string Access, Refresh, Scope;
    int64_t Lifetime = 0;
  };
  // One request to the token endpoint.
  Result<Exchanged> exchange(const Ctx& ctx, const std::vector<std::pair<std::string, std::string>>& form);
  // One authorised GET whose JSON reply (the first value of at most 8 MiB)
  // fills the target.
  template <typename T>
  Status getJSON(const Ctx& ctx, const std::string& url, const std::string& access_token, T& target);

 private:
  friend struct ManagerTestPeer;
  struct loginLease {
    std::string key, purpose;
    Time until;
    std::shared_ptr<leaseProxy> proxy;
    std::shared_ptr<CancelFunc> cancel;
  };
  using LeasePtr = std::shared_ptr<loginLease>;

  Manager(std::string dir, ManagerOptions opts);
  struct mailLogin;
  void loadOAuth();
  void loadToken();
  Status saveToken(const mailToken& t);
  void setNotice(std::string text);
  void Callback(mailLogin& login, net::ServerRequest& req, net::ResponseWriter& w);
  Time Now() const { return opts_.clock ? opts_.clock() : Time::Now(); }
  Result<std::string> getBody(const Ctx& ctx, const std::string& url, const std::string& access_token);
  Status connectLocked(const Ctx& ctx, std::string_view account, std::string_view password);
  void disconnectLocked();
  Result<DialFunc> dialerLocked();
  void StartMaintenance(std::shared_ptr<vpnclient::Client> client, Ctx stop);
  static void EndLease(const LeasePtr& l);
  void Spawn(std::function<void()> fn);
  std::shared_ptr<const net::TlsClientConfig> Roots() const;

  // Locks, in the order they are taken (see above).
  std::mutex authMu_, loginMu_, vpnMu_;
  std::mutex mu_;

  // Fixed at creation.
  const std::string dir_;
  std::string conf_;
  const ManagerOptions opts_;

  // Guarded by mu_.
  std::string mode_{kModeDirect};
  std::shared_ptr<vpnclient::Client> client_;
  CancelFunc stopMaintenance_;
  std::map<std::string, LeasePtr> leases_;
  std::shared_ptr<leaseProxy> cli_;
  oauthConfig creds_;
  mailToken token_;
  std::string notice_;
  bool closed_ = false;
  std::function<void()> mailCancel_;
  uint64_t mailGeneration_ = 0;
  std::shared_ptr<const net::HttpClient> testHTTP_;
  Ctx requestCtx_;
  CancelFunc stopRequests_;

  // Ended by Close before it waits for vpnMu: a Connect in progress ends.
  Ctx life_;
  CancelFunc endLife_;

  std::shared_ptr<const net::HttpClient> native_;  // made once

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
};

template <typename T>
Status Manager::getJSON(const Ctx& ctx, const std::string& url, const std::string& access_token, T& target) {
  std::string body = ZEK_TRY(getBody(ctx, url, access_token));
  if (!json::Read(body, target, json::Mode::kFirstValue)) return Fail(kGmailResponseInvalid);
  return Ok();
}

}  // namespace zek::mailnet
