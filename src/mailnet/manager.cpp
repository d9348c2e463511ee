#include "mailnet/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/files.h"
#include "vpnclient/config.h"

namespace zek::mailnet {
namespace {

using namespace std::chrono_literals;

constexpr Duration kDirectDialTimeout = 8s;
constexpr Duration kConnectBound = 30s;
constexpr Duration kMaintainBound = 10s;
constexpr Duration kLogoutBound = 3s;
constexpr Duration kRequestBound = 45s;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "conf" beside the running program.
std::string ConfBesideProgram() {
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return "conf";
  exe.resize(static_cast<size_t>(n));
  return platform::DirOf(exe) + "/conf";
}

// The gateway client's code, prefixed: "VPN_authentication_required".
Error VPNError(const Error& err) {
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
  return a.CAFile == b.CAFile && a.CertFile == b.CertFile && a.KeyFile == b.KeyFile;
}

Status WriteIndented(const std::string& path, const vpnclient::Config& cfg) {
  std::string body;
  if (!json::Indent(body, json::Write(cfg), "  ")) return Fail(kVPNConfigurationInvalid);
  return writePrivate(path, body);
}

}  // namespace

std::shared_ptr<Manager> Manager::New(std::string dir, ManagerOptions opts) {
  return std::shared_ptr<Manager>(new Manager(std::move(dir), std::move(opts)));
}

Manager::Manager(std::string dir, ManagerOptions opts) : dir_(std::move(dir)), opts_(std::move(opts)) {
  if (!opts_.conf_dir.empty()) {
    conf_ = opts_.conf_dir;
  } else if (const char* c = std::getenv("ZEK_CONF_DIR"); c != nullptr && *c != 0) {
    conf_ = c;
  } else {
    conf_ = ConfBesideProgram();
  }
  auto [rctx, rcancel] = WithCancel(Ctx());
  requestCtx_ = rctx;
  stopRequests_ = std::move(rcancel);
  auto [lctx, lcancel] = WithCancel(Ctx());
  life_ = lctx;
  endLife_ = std::move(lcancel);
  LogDropped(platform::MakeDirs(dir_, 0700), "mailnet: making the folder");
  loadOAuth();
  loadToken();
}

Manager::~Manager() {
  Close();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    // The last owner may be one of the manager's own tasks.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Manager::Spawn(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

std::shared_ptr<const net::TlsClientConfig> Manager::Roots() const {
  return opts_.tls ? opts_.tls : net::TlsClientConfig::Default();
}

std::string Manager::configPath(std::string_view name) const {
  std::string own = dir_ + "/" + std::string(name);
  if (Exists(own)) return own;
  return conf_ + "/" + std::string(name);
}

mailnet::State Manager::State() {
  std::lock_guard lk(mu_);
  mailnet::State s;
  if (creds_.ClientID.empty()) loadOAuth();
  s.OAuthConfigured = !creds_.ClientID.empty();
  s.Email = token_.Email;
  s.Connected = !token_.Refresh.empty() || !token_.Access.empty();
  s.VPNConfigured = Exists(configPath(kVPNFile));
  s.VPNConnected = client_ && client_->Snapshot().Authenticated;
  s.NetworkMode = mode_;
  s.Notice = notice_;
  Time now = Time::Now();
  for (const char* key : {"gmail", "register"}) {
    auto it = leases_.find(key);
    if (it != leases_.end() && now < it->second->until) {
      s.LoginPurpose = it->second->purpose;
      s.LoginUntil = it->second->until.FormatRFC3339();
      break;
    }
  }
  return s;
}

// ---------------------------------------------------------------- connection

Result<std::string> Manager::prepareVPNConfig() {
  const std::string working = dir_ + "/" + std::string(kVPNFile);
  const std::string installed = conf_ + "/" + std::string(kVPNFile);
  if (Exists(installed)) {
    auto base = vpnclient::LoadConfig(installed);
    if (!base) return Fail(kVPNConfigRequired);
    base->RememberPassword = false;
    base->EncryptedPassword.clear();
    base->Devices.clear();
    base->ConnectionMode = "proxy";
    auto derived = vpnclient::MigrateRetiredDomains(*base);
    if (!derived) return Fail(kVPNConfigurationInvalid);
    vpnclient::Config out = std::move(derived->config);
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
    if (moved->changed) ZEK_TRY(WriteIndented(working, moved->config));
    return working;
  }
  return Fail(kVPNConfigRequired);
}

Status Manager::Connect(const Ctx& ctx, std::string_view account, std::string_view password) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(kClosed);
  }
  // The sign-in and the enrolment end when the caller gives up or the
  // manager closes, whichever comes first.
  auto [cctx, ccancel] = WithCancel(ctx);
  auto closing = life_.OnDone([&ccancel] { ccancel(); });
  std::lock_guard vpn(vpnMu_);
  auto st = connectLocked(cctx, account, password);
  if (!st && life_.Done()) return Fail(kClosed);
  return st;
}

Status Manager::connectLocked(const Ctx& cctx, std::string_view account, std::string_view password) {
  if (life_.Done()) return Fail(kClosed);
  std::string path = ZEK_TRY(prepareVPNConfig());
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
  Cleanup wipe([&] { Wipe(cred.Secret); });

  auto [dctx, dcancel] = WithTimeout(cctx, kConnectBound);
  auto opened = vpnclient::OpenAccount(dctx, path, cred.Account, cred.Secret, opts_.client);
  if (!opened) return Fail(VPNError(opened.error()));
  std::shared_ptr<vpnclient::Client> client(std::move(opened->client));
  if (auto st = client->LoginAccount(dctx, cred.Account, cred.Secret); !st) {
    LogDropped(client->Close(), "mailnet: closing the gateway client");
    return Fail(VPNError(st.error()));
  }
  auto gate = newTreeGate(static_cast<uint32_t>(::getpid()), false);
  if (!gate) {
    LogDropped(client->Close(), "mailnet: closing the gateway client");
    return Fail(gate.error());
  }
  auto allow = [](std::string_view target) {
    auto hp = net::SplitHostPort(target);
    return hp && hp->second == "443" && !hp->first.empty();
  };
  auto proxy = newProxy(std::shared_ptr<socketGate>(std::move(*gate)), allow, client->Dialer());
  if (!proxy) {
    LogDropped(client->Close(), "mailnet: closing the gateway client");
    return Fail(proxy.error());
  }

  disconnectLocked();

  auto [mctx, mcancel] = WithCancel(life_);
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      (*proxy)->Close();
      LogDropped(client->Close(), "mailnet: closing the gateway client");
      return Fail(kClosed);
    }
    client_ = client;
    cli_ = std::move(*proxy);
    mode_ = kModeVPN;
    notice_.clear();
    stopMaintenance_ = std::move(mcancel);
  }
  StartMaintenance(std::move(client), mctx);
  return Ok();
}

void Manager::StartMaintenance(std::shared_ptr<vpnclient::Client> client, Ctx stop) {
  std::weak_ptr<Manager> weak = weak_from_this();
  Duration every = opts_.maintain_every;
  Spawn([weak, client = std::move(client), stop = std::move(stop), every] {
    while (!stop.WaitFor(every)) {
      auto m = weak.lock();
      if (!m) return;
      {
        std::lock_guard lk(m->mu_);
        if (m->client_ != client || m->closed_) return;
      }
      auto [tctx, tcancel] = WithTimeout(stop, kMaintainBound);
      if (!client->MaintainSession(tctx)) {
        std::lock_guard lk(m->mu_);
        if (m->client_ == client) m->notice_ = std::string(kNoticeVPNUnavailable);
      }
    }
  });
}

void Manager::EndLease(const LeasePtr& l) {
  (*l->cancel)();
  l->proxy->Close();
}

void Manager::disconnectLocked() {
  CancelMailLogin();
  std::shared_ptr<vpnclient::Client> client;
  std::shared_ptr<leaseProxy> cli;
  std::map<std::string, LeasePtr> leases;
  CancelFunc stop;
  {
    std::lock_guard lk(mu_);
    client.swap(client_);
    cli.swap(cli_);
    leases.swap(leases_);
    stop = std::move(stopMaintenance_);
  }
  stop();
  for (auto& [key, l] : leases) EndLease(l);
  if (cli) cli->Close();
  if (client) {
    auto [lctx, lcancel] = WithTimeout(Ctx(), kLogoutBound);
    LogDropped(client->Logout(lctx), "mailnet: signing out of the gateway");
    LogDropped(client->Close(), "mailnet: closing the gateway client");
  }
}

void Manager::Disconnect() {
  std::lock_guard vpn(vpnMu_);
  disconnectLocked();
  std::lock_guard lk(mu_);
  mode_ = kModeDirect;
}

void Manager::Close() {
  cancelRequests();
  CancelMailLogin();
  // A Connect in progress (a browser sign-in can take minutes) ends now.
  endLife_();
  std::lock_guard vpn(vpnMu_);
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  disconnectLocked();
}

Status Manager::SetMode(std::string_view mode) {
  if (mode != kModeDirect && mode != kModeVPN) return Fail(kInvalidMode);
  std::lock_guard lk(mu_);
  if (mode == kModeVPN && !(client_ && client_->Snapshot().Authenticated)) return Fail(kVPNRequired);
  mode_ = std::string(mode);
  return Ok();
}

std::string Manager::CLIProxy() {
  std::lock_guard lk(mu_);
  if (mode_ == kModeVPN && cli_) return cli_->URL();
  return "";
}

// ---------------------------------------------------------------- clients

Result<DialFunc> Manager::dialerLocked() {
  if (closed_) return Fail(kClosed);
  if (mode_ == kModeVPN) {
    if (!client_ || !client_->Snapshot().Authenticated) return Fail(kVPNRequired);
    return DialFunc(client_->Dialer());
  }
  return DialFunc(&DialDirect);
}

Result<DialFunc> Manager::dialer() {
  std::lock_guard lk(mu_);
  return dialerLocked();
}

Result<std::shared_ptr<const net::HttpClient>> Manager::httpClient() {
  {
    std::lock_guard lk(mu_);
    if (testHTTP_) return testHTTP_;
  }
  DialFunc dial = ZEK_TRY(dialer());
  net::HttpClientOptions o;
  o.dial = std::move(dial);
  o.tls = Roots();
  o.tls_handshake_timeout = 8s;
  o.response_header_timeout = 12s;
  o.keep_alive = false;
  o.timeout = 20s;
  return std::shared_ptr<const net::HttpClient>(std::make_shared<net::HttpClient>(std::move(o)));
}

std::shared_ptr<const net::HttpClient> Manager::NativeHTTPClient() {
  std::lock_guard lk(mu_);
  if (native_) return native_;
  std::weak_ptr<Manager> weak = weak_from_this();
  net::HttpClientOptions o;
  o.dial = [weak](const Ctx& ctx, std::string_view address) -> Result<net::ConnPtr> {
    auto hp = ZEK_TRY(net::SplitHostPort(address));
    if (net::IsLoopbackHost(hp.first)) return DialDirect(ctx, address);
    auto m = weak.lock();
    if (!m) return Fail(kClosed);
    DialFunc dial = ZEK_TRY(m->dialer());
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

Reach Manager::Check(const Ctx& ctx, std::string_view target) {
  const std::string& url = target == "claude" ? opts_.claude_probe : opts_.google_probe;
  auto http = httpClient();
  if (!http) return {"network_error", 0};
  auto req = net::NewRequest("HEAD", url);
  if (!req) return {"network_error", 0};
  auto resp = (*http)->Do(ctx, *req);
  if (!resp) return {"network_error", 0};
  int status = (*resp)->status;
  (*resp)->Close();
  if (status == 401 || status == 403) return {"access_denied", status};
  if (status >= 500) return {"service_error", status};
  return {"reachable", status};
}

void Manager::cancelRequests() {
  CancelFunc old;
  {
    std::lock_guard lk(mu_);
    auto [ctx, cancel] = WithCancel(Ctx());
    requestCtx_ = ctx;
    old = std::exchange(stopRequests_, std::move(cancel));
  }
  old();
}

RequestCtx Manager::requestContext(const Ctx& ctx) {
  Ctx parent;
  {
    std::lock_guard lk(mu_);
    parent = requestCtx_;
  }
  auto [rctx, rcancel] = WithTimeout(ctx, kRequestBound);
  RequestCtx r;
  r.ctx = rctx;
  r.cancel = std::make_shared<CancelFunc>(std::move(rcancel));
  // A cancel of the manager's requests ends this one as well.
  r.link = parent.OnDone([c = r.cancel] { (*c)(); });
  return r;
}

void Manager::SetTestHTTP(std::shared_ptr<const net::HttpClient> client) {
  std::lock_guard lk(mu_);
  testHTTP_ = std::move(client);
}

}  // namespace zek::mailnet
