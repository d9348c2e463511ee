/*
 * Decides how the program's traffic leaves the machine: directly, or through a VPN gateway client,
 * with a local proxy for the vendor CLIs. Connect prepares a configuration, signs in, builds
 * client and proxy, and only then swaps them in for the previous pair and starts a maintenance
 * task; Disconnect and Close take them down. The dialers, HTTP clients and proxy address follow
 * the current mode. vpn_mu_ serialises connecting and disconnecting from start to end, while mu_
 * guards the fields briefly and is taken after vpn_mu_ when both are held. Close cancels life_,
 * which ends work still in progress.
 */
#include "route/route.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/files.h"
#include "route/private.h"
#include "vpnclient/config.h"

namespace zek::route {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDirectDialTimeout = 8s;
// One budget for opening the account and logging in together; the browser sign-in before them does
// not count against it.
constexpr Duration kConnectBound = 30s;
constexpr Duration kMaintainBound = 10s;
// Kept short because Disconnect and Close wait for the sign-out while holding vpn_mu_.
constexpr Duration kLogoutBound = 3s;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "conf" beside the running program.
std::string ConfBesideProgram() {
  std::string exe(4096, '\0');
  // readlink adds no terminator and cuts long paths silently, so a result that fills all 4096
  // bytes may be incomplete. That case, like a failure, falls back to "conf" relative to the
  // working directory.
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return "conf";
  exe.resize(static_cast<size_t>(n));
  return platform::DirOf(exe) + "/conf";
}

// The gateway client's code, prefixed: "VPN_authentication_required".
Error VPNError(const Error& err) {
  // Is also finds a sentinel inside a wrapped error, so added context is dropped and callers get a
  // stable code. An error that matches none keeps its whole text behind the prefix.
  for (const Sentinel* s :
       {&vpnclient::kInvalidConfiguration, &vpnclient::kAuthenticationRequired, &vpnclient::kGatewayUnavailable,
        &vpnclient::kRequestDenied, &vpnclient::kQuotaUnavailable, &vpnclient::kDeviceLimit,
        &vpnclient::kNoReleasePublished, &vpnclient::kUpdateTrustFailed}) {
    if (Is(err, *s)) return Error("VPN_" + std::string(s->Text()));
  }
  return Error("VPN_" + err.Text());
}

Result<net::ConnPtr> DialDirect(const Ctx& ctx, std::string_view target) {
  return net::DialTCP(ctx, target, net::DialOptions{.timeout = kDirectDialTimeout});
}

// The absolute form of a certificate path of a loaded configuration.
bool SameFiles(const vpnclient::Config& a, const vpnclient::Config& b) {
  // Compares the three paths as strings, not the contents of the files.
  return a.CAFile == b.CAFile && a.CertFile == b.CertFile && a.KeyFile == b.KeyFile;
}

Status WriteIndented(const std::string& path, const vpnclient::Config& cfg) {
  std::string body;
  if (!json::Indent(body, json::Write(cfg), "  ")) return Fail(kVPNConfigurationInvalid);
  return WritePrivate(path, body);
}

}  // namespace

void Notice::Set(std::string text) {
  std::lock_guard lk(mu_);
  text_ = std::move(text);
}

std::string Notice::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

// The object must be owned by a shared_ptr, because the maintenance task and the native HTTP
// client reach it through weak_from_this.
std::shared_ptr<Route> Route::New(std::string dir, Options opts) {
  return std::shared_ptr<Route>(new Route(std::move(dir), std::move(opts)));
}

Route::Route(std::string dir, Options opts) : dir_(std::move(dir)), opts_(std::move(opts)) {
  conf_ = opts_.conf_dir.empty() ? ConfBesideProgram() : opts_.conf_dir;
  auto [lctx, lcancel] = WithCancel(Ctx());
  life_ = lctx;
  end_life_ = std::move(lcancel);
  // A failure is only logged, so construction goes on without the folder.
  LogDropped(platform::MakeDirs(dir_, 0700), "route: making the folder");
}

Route::~Route() {
  // Close must come first: it cancels the context on which the maintenance loop sleeps, and Join
  // would otherwise wait for a loop that has no reason to end.
  Close();
  tasks_.Join();
}

// Null stands for the system's roots, which a client reads at its first
// handshake.
std::shared_ptr<const net::TlsClientConfig> Route::Roots() const { return opts_.tls; }

std::string Route::ConfigPath(std::string_view name) const {
  // A file in the route's own folder wins over the one in the conf folder. The returned path may
  // not exist, so callers check it themselves.
  std::string own = dir_ + "/" + std::string(name);
  if (Exists(own)) return own;
  return conf_ + "/" + std::string(name);
}

route::State Route::State() {
  route::State s;
  s.VPNConfigured = Exists(ConfigPath(kVPNFile));
  std::lock_guard lk(mu_);
  s.VPNConnected = client_ && client_->Snapshot().Authenticated;
  s.NetworkMode = mode_;
  return s;
}

// ---------------------------------------------------------------- connection

Result<std::string> Route::PrepareVPNConfig() {
  const std::string working = dir_ + "/" + std::string(kVPNFile);
  const std::string installed = conf_ + "/" + std::string(kVPNFile);
  // An installed file takes precedence, and the working copy is derived from it again on each
  // call, so changes to the installed file take effect at the next connect. Without one, an
  // existing working file is used alone.
  if (Exists(installed)) {
    auto base = vpnclient::LoadConfig(installed);
    if (!base) return Fail(kVPNConfigRequired);
    // The working copy starts without a saved password or devices and is fixed to proxy mode,
    // whatever the installed file says.
    base->RememberPassword = false;
    base->EncryptedPassword.clear();
    base->Devices.clear();
    base->ConnectionMode = "proxy";
    auto derived = vpnclient::MigrateRetiredDomains(*base);
    if (!derived) return Fail(kVPNConfigurationInvalid);
    vpnclient::Config out = std::move(derived->config);
    // Enrolled devices are carried over only if the old working file names the same certificate
    // files and, after migration, the same two endpoints. If just the Endpoint differs, Devices
    // stays empty. An unreadable old file is ignored, not treated as an error.
    if (auto old = vpnclient::LoadConfig(working); old && SameFiles(*old, out)) {
      auto moved = vpnclient::MigrateRetiredDomains(*old);
      if (!moved) return Fail(kVPNConfigurationInvalid);
      if (moved->config.Endpoint == out.Endpoint && moved->config.EnrollmentEndpoint == out.EnrollmentEndpoint) {
        out.Devices = std::move(moved->config.Devices);
      }
    }
    ZEK_TRY(WriteIndented(working, out));
    return working;
  }
  if (Exists(working)) {
    auto cfg = vpnclient::LoadConfig(working);
    if (!cfg) return Fail(kVPNConfigurationInvalid);
    auto moved = vpnclient::MigrateRetiredDomains(*cfg);
    if (!moved) return Fail(kVPNConfigurationInvalid);
    // Rewritten only when the migration changed something; otherwise the file stays untouched.
    if (moved->changed) ZEK_TRY(WriteIndented(working, moved->config));
    return working;
  }
  return Fail(kVPNConfigRequired);
}

Status Route::Connect(const Ctx& ctx, std::string_view account, std::string_view password) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(kClosed);
  }
  // The sign-in and the enrolment end when the caller gives up or the
  // manager closes, whichever comes first.
  auto [cctx, ccancel] = WithCancel(ctx);
  auto closing = life_.OnDone([&ccancel] { ccancel(); });
  std::lock_guard vpn(vpn_mu_);
  auto st = ConnectLocked(cctx, account, password);
  // A failure caused by closing surfaces as some sign-in or gateway error; it is reported as
  // closed so that the caller does not blame the credentials.
  if (!st && life_.Done()) return Fail(kClosed);
  return st;
}

// Needs vpn_mu_ held. The new client and proxy are complete before the old ones are touched, so a
// failed sign-in leaves an existing connection working.
Status Route::ConnectLocked(const Ctx& cctx, std::string_view account, std::string_view password) {
  // Checked again because waiting for vpn_mu_ may have taken long enough for the manager to close.
  if (life_.Done()) return Fail(kClosed);
  std::string path = ZEK_TRY(PrepareVPNConfig());
  auto cfg = vpnclient::LoadConfig(path);
  if (!cfg) return Fail(kVPNConfigurationInvalid);

  vpnclient::Credential cred;
  if (cfg->AllowLegacyTestLogin) {
    if (text::TrimSpace(account).empty() || password.empty()) return Fail(kVPNCredentialsRequired);
    cred = {std::string(account), std::string(password)};
  } else {
    auto c = vpnclient::BrowserCredential(cctx, opts_.identity);
    if (!c) return Fail(kVPNLoginFailed);
    cred = std::move(*c);
  }
  // Placed right after the credential is filled so that every later return, early or not, wipes
  // the secret.
  Cleanup wipe([&] { Wipe(cred.Secret); });

  auto [dctx, dcancel] = WithTimeout(cctx, kConnectBound);
  auto opened = vpnclient::OpenAccount(dctx, path, cred.Account, cred.Secret, opts_.client);
  if (!opened) return Fail(VPNError(opened.error()));
  // Shared by the route and the maintenance task. From here on, each failing path closes the
  // client before returning.
  std::shared_ptr<vpnclient::Client> client(std::move(opened->client));
  if (auto st = client->LoginAccount(dctx, cred.Account, cred.Secret); !st) {
    LogDropped(client->Close(), "route: closing the gateway client");
    return Fail(VPNError(st.error()));
  }
  // The gate is rooted at this process in CLI mode: vendor CLIs started by the program are
  // admitted, while the program itself is not and uses the client's dialer directly.
  auto gate = NewTreeGate(static_cast<uint32_t>(::getpid()), false);
  if (!gate) {
    LogDropped(client->Close(), "route: closing the gateway client");
    return Fail(gate.error());
  }
  // Lets through any host as long as the port is exactly 443: "example.com:443" passes,
  // "example.com:80" and ":443" do not.
  auto allow = [](std::string_view target) {
    auto hp = net::SplitHostPort(target);
    return hp && hp->second == "443" && !hp->first.empty();
  };
  auto proxy = NewProxy(std::shared_ptr<SocketGate>(std::move(*gate)), allow, client->Dialer());
  if (!proxy) {
    LogDropped(client->Close(), "route: closing the gateway client");
    return Fail(proxy.error());
  }

  DisconnectLocked();

  // Derived from life_, so the maintenance ends either when this connection is replaced or when
  // the whole route closes.
  auto [mctx, mcancel] = WithCancel(life_);
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      (*proxy)->Close();
      LogDropped(client->Close(), "route: closing the gateway client");
      return Fail(kClosed);
    }
    // Set under one lock so that a reader sees the new client, its proxy and the mode together.
    // The empty notice clears a warning left by the previous connection.
    client_ = client;
    cli_ = std::move(*proxy);
    mode_ = kModeVPN;
    notice_.Set("");
    stop_maintenance_ = std::move(mcancel);
  }
  StartMaintenance(std::move(client), mctx);
  return Ok();
}

void Route::StartMaintenance(std::shared_ptr<vpnclient::Client> client, Ctx stop) {
  std::weak_ptr<Route> weak = weak_from_this();
  Duration every = opts_.maintain_every;
  tasks_.Spawn([weak, client = std::move(client), stop = std::move(stop), every] {
    // Sleeps before the first round, so a new session is first maintained one interval after
    // connecting. The loop ends as soon as the stop context is cancelled.
    while (!stop.WaitFor(every)) {
      auto m = weak.lock();
      if (!m) return;
      {
        std::lock_guard lk(m->mu_);
        // A task whose client has been replaced or whose route has closed must stop by itself; it
        // compares its own client with the current one for this.
        if (m->client_ != client || m->closed_) return;
      }
      auto [tctx, tcancel] = WithTimeout(stop, kMaintainBound);
      if (!client->MaintainSession(tctx)) {
        std::lock_guard lk(m->mu_);
        // Maintaining can take up to 10 seconds without the lock, so the client is compared again;
        // otherwise an old task could put its warning on a newer connection. The loop goes on
        // after a failure.
        if (m->client_ == client) m->notice_.Set(std::string(kNoticeVPNUnavailable));
      }
    }
  });
}

// Needs vpn_mu_ held and mu_ free. The mode is left alone, so while a reconnect swaps clients, VPN
// mode yields an error and not a direct connection.
void Route::DisconnectLocked() {
  if (opts_.on_disconnect) opts_.on_disconnect();
  std::shared_ptr<vpnclient::Client> client;
  std::shared_ptr<LeaseProxy> cli;
  CancelFunc stop;
  {
    // Takes the pair out of the fields under the lock and shuts it down outside it: new callers no
    // longer find the client, and none has to wait for the sign-out.
    std::lock_guard lk(mu_);
    client.swap(client_);
    cli.swap(cli_);
    stop = std::move(stop_maintenance_);
  }
  stop();
  if (cli) cli->Close();
  if (client) {
    // Starts from a fresh context, not life_: Close cancels life_ first, and a sign-out derived
    // from it would be over before it began.
    auto [lctx, lcancel] = WithTimeout(Ctx(), kLogoutBound);
    LogDropped(client->Logout(lctx), "route: signing out of the gateway");
    LogDropped(client->Close(), "route: closing the gateway client");
  }
}

void Route::Disconnect() {
  std::lock_guard vpn(vpn_mu_);
  DisconnectLocked();
  std::lock_guard lk(mu_);
  mode_ = kModeDirect;
}

void Route::Close() {
  // A Connect in progress (a browser sign-in can take minutes) ends now.
  end_life_();
  std::lock_guard vpn(vpn_mu_);
  {
    std::lock_guard lk(mu_);
    // Set before the teardown so that Dialer already answers closed while the client is being
    // signed out.
    closed_ = true;
  }
  DisconnectLocked();
}

// Changes only the mode and keeps the client, so going to direct and back needs no new sign-in as
// long as the session is still authenticated.
Status Route::SetMode(std::string_view mode) {
  if (mode != kModeDirect && mode != kModeVPN) return Fail(kInvalidMode);
  std::lock_guard lk(mu_);
  if (mode == kModeVPN && !(client_ && client_->Snapshot().Authenticated)) return Fail(kVPNRequired);
  mode_ = std::string(mode);
  return Ok();
}

std::string Route::CLIProxy() {
  std::lock_guard lk(mu_);
  if (mode_ == kModeVPN && cli_) return cli_->URL();
  return "";
}

// ---------------------------------------------------------------- clients

Result<DialFunc> Route::DialerLocked() {
  if (closed_) return Fail(kClosed);
  if (mode_ == kModeVPN) {
    // VPN mode without a live session is an error and never falls back to a direct connection,
    // which would send traffic past the gateway unnoticed.
    if (!client_ || !client_->Snapshot().Authenticated) return Fail(kVPNRequired);
    return DialFunc(client_->Dialer());
  }
  return DialFunc(&DialDirect);
}

Result<DialFunc> Route::Dialer() {
  std::lock_guard lk(mu_);
  return DialerLocked();
}

Result<std::shared_ptr<const net::HttpClient>> Route::HTTPClient() {
  {
    std::lock_guard lk(mu_);
    if (test_http_) return test_http_;
  }
  // Called after the scope above has released mu_, because Dialer locks it again. The dialer is
  // picked once here, so a client already handed out keeps its route when the mode changes later.
  DialFunc dial = ZEK_TRY(Dialer());
  net::HttpClientOptions o;
  o.dial = std::move(dial);
  o.tls = Roots();
  o.tls_handshake_timeout = 8s;
  o.response_header_timeout = 12s;
  o.keep_alive = false;
  o.timeout = 20s;
  return std::shared_ptr<const net::HttpClient>(std::make_shared<net::HttpClient>(std::move(o)));
}

// Built once and cached. Unlike HTTPClient, it asks for the route at each dial, and with
// keep-alive off no old connection is reused, so a mode change applies to the next request.
std::shared_ptr<const net::HttpClient> Route::NativeHTTPClient() {
  std::lock_guard lk(mu_);
  if (native_) return native_;
  // The route owns this client, so a strong reference in the dial function would form a cycle and
  // neither would be freed.
  std::weak_ptr<Route> weak = weak_from_this();
  net::HttpClientOptions o;
  o.dial = [weak](const Ctx& ctx, std::string_view address) -> Result<net::ConnPtr> {
    auto hp = ZEK_TRY(net::SplitHostPort(address));
    // Loopback addresses go direct in either mode, since the gateway could not reach a service on
    // this machine.
    if (net::IsLoopbackHost(hp.first)) return DialDirect(ctx, address);
    auto m = weak.lock();
    if (!m) return Fail(kClosed);
    DialFunc dial = ZEK_TRY(m->Dialer());
    return dial(ctx, address);
  };
  o.tls = Roots();
  o.tls_handshake_timeout = 8s;
  o.response_header_timeout = 20s;
  o.timeout = 20s;
  o.keep_alive = false;
  native_ = std::make_shared<net::HttpClient>(std::move(o));
  return native_;
}

Reach Route::Check(const Ctx& ctx, std::string_view target) {
  // Any target other than "claude" uses the provider's probe.
  const std::string& url = target == "claude" ? opts_.claude_probe : opts_.google_probe;
  auto http = HTTPClient();
  if (!http) return {"network_error", 0};
  auto req = net::NewRequest("HEAD", url);
  if (!req) return {"network_error", 0};
  auto resp = (*http)->Do(ctx, *req);
  if (!resp) return {"network_error", 0};
  int status = (*resp)->status;
  (*resp)->Close();
  // Other answers below 500 count as reachable, so a 404 still proves that the host responds,
  // while 403 gives "access_denied" and 503 "service_error". Status 0 means that no response
  // arrived.
  if (status == 401 || status == 403) return {"access_denied", status};
  if (status >= 500) return {"service_error", status};
  return {"reachable", status};
}

void Route::SetTestHTTP(std::shared_ptr<const net::HttpClient> client) {
  std::lock_guard lk(mu_);
  // Null removes the override, and HTTPClient builds real clients again.
  test_http_ = std::move(client);
}

ZEK_JSON_CODEC_DEFINE(Reach)

}  // namespace zek::route
