/*
 * Implements the gateway client: sign-in, session upkeep, network configuration, usage and
 * sign-out over one HTTP client. Client is a thin front for State, where mu guards the session and
 * the set of flows, while authMu lets one login, refresh or logout run at a time and is taken
 * before mu. Requests run without mu on a leased copy of the session. Each successful login gets a
 * new generation number, which is compared before a late result may change or end the current
 * session.
 */
#include <pthread.h>

#include "base/cleanup.h"
#include "base/codec.h"
#include "net/error.h"
#include "vpnclient/internal.h"

namespace zek::vpnclient {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUserAgent = "ZORAZA/0.1.0";
constexpr size_t kSmallReply = 8192;
constexpr size_t kLargeReply = size_t{4} << 20;
constexpr size_t kMaxBudgets = 20000;
constexpr int64_t kMaxLimit = int64_t{1} << 50;
// A reply that grants a longer life is refused, not shortened.
constexpr Duration kMaxSessionLife = 16min;
constexpr size_t kMaxPassword = 4100;
constexpr size_t kMaxAccount = 128;

struct LoginReply {
  std::string Token;
  Time Expires;
  std::string DeviceID;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("token", &LoginReply::Token), json::F("expires", &LoginReply::Expires),
                      json::F("device_id", &LoginReply::DeviceID)};
  }
};

struct RenewReply {
  Time Expires;
  std::string DeviceID;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("expires", &RenewReply::Expires), json::F("device_id", &RenewReply::DeviceID)};
  }
};

// Reads a reply body strictly into target.
template <typename T>
Status ReadReply(net::HttpResponse& resp, size_t limit, T& target) {
  ReadFn read = [&resp](char* buf, size_t n) { return resp.Read(buf, n); };
  return DecodeJSON(read, limit, target);
}

// Two thirds of a remaining life, rounded down to the nanosecond.
Duration TwoThirds(Duration life) { return Duration(life.count() * 2 / 3); }

bool GlobalUnicast(const net::IP& ip) {
  const auto& b = ip.bytes;
  if (ip.IsLoopback() || ip.IsUnspecified()) return false;
  if (ip.v4) {
    if (b[12] >= 224) return false;                  // multicast, reserved and broadcast
    if (b[12] == 169 && b[13] == 254) return false;  // link-local
    return true;
  }
  if (b[0] == 0xff) return false;                           // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

// True for ::ffff:a.b.c.d, that is ten zero bytes followed by two 0xff bytes.
bool V4Mapped(const net::IP& ip) {
  for (int i = 0; i < 10; i++) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

}  // namespace

// Statuses not listed, 5xx among them, become kGatewayUnavailable. That choice matters to
// RefreshSession: when maintaining, it pauses flows on this error but ends the session on the
// others.
Error StatusError(int status) {
  switch (status) {
    case 401:
      return kAuthenticationRequired;
    case 402:
      return kQuotaUnavailable;
    case 403:
    case 409:
    case 429:
      return kRequestDenied;
    case 404:
      return kNoReleasePublished;
    default:
      return kGatewayUnavailable;
  }
}

// The context ends with the parent, after d, or when the session is cancelled, whichever comes
// first, so ending a session also aborts its running requests. The cancel function is shared
// because the session's callback needs it too.
SessionDeadline::SessionDeadline(const Ctx& parent, Duration d, const Ctx& session) {
  auto [c, cancel] = WithTimeout(parent, d);
  ctx_ = c;
  cancel_ = std::make_shared<CancelFunc>(std::move(cancel));
  tie_ = session.OnDone([cancel = cancel_] { (*cancel)(); });
}

// ---------------------------------------------------------------- addresses and MTU

Result<std::vector<net::IP>> IPAddresses(const NetworkConfig& nc) {
  if (!nc.IPAvailable) return Fail(kGatewayUnavailable);
  std::vector<net::IP> out;
  // IPv4 comes before IPv6 in the result. Either field may be empty, but not both.
  for (const auto& [text, v4] : {std::pair<const std::string&, bool>{nc.IPv4, true}, {nc.IPv6, false}}) {
    if (text.empty()) continue;
    auto ip = net::ParseIP(text);
    bool written_v4 = text.find(':') == std::string::npos;
    if (!ip || !GlobalUnicast(*ip) || (!written_v4 && V4Mapped(*ip)) || written_v4 != v4) {
      return Fail(kInvalidConfiguration);
    }
    out.push_back(*ip);
  }
  if (out.empty()) return Fail(kInvalidConfiguration);
  return out;
}

Result<int> PacketMTU(const NetworkConfig& nc) {
  // Zero counts as unset. The default is also the lower bound, 1280 being the smallest link MTU
  // that IPv6 allows.
  if (nc.MTU == 0) return 1280;
  if (nc.MTU >= 1280 && nc.MTU <= 9000) return static_cast<int>(nc.MTU);
  return Fail(kInvalidConfiguration);
}

// ---------------------------------------------------------------- state

Result<Session> Client::State::Lease() const {
  std::lock_guard lk(mu);
  // A session that expires exactly now is already expired. The caller gets a copy, token included,
  // and has to wipe that copy itself.
  if (s.token.empty() || !(Now() < s.expires)) return Fail(kAuthenticationRequired);
  return s;
}

// Ends the session if gen is still the current one; 0 ends whichever is current. A late failure of
// an older session therefore cannot sign out a newer one.
void Client::State::Invalidate(uint64_t gen) {
  std::shared_ptr<CancelFunc> cancel;
  std::vector<std::shared_ptr<Flow>> flows;
  {
    std::lock_guard lk(mu);
    if (gen != 0 && gen != s.generation) return;
    cancel = std::move(s.cancel);
    Wipe(s.token);
    s = Session{};
    recovering = false;
    // The shared pointers keep the flows alive once mu is released. Cancelling and closing happen
    // outside the lock, so code they run may take mu.
    flows.assign(connections.begin(), connections.end());
  }
  if (cancel) (*cancel)();
  for (auto& f : flows) f->Close();
  http->CloseIdle();
}

// Stops traffic but keeps token, expiry and context, so that a later maintaining refresh can
// resume the session and clear recovering. Unlike in Invalidate, a gen of 0 does nothing here.
void Client::State::PauseFlows(uint64_t gen) {
  std::vector<std::shared_ptr<Flow>> flows;
  {
    std::lock_guard lk(mu);
    if (gen == 0 || gen != s.generation) return;
    recovering = true;
    flows.assign(connections.begin(), connections.end());
  }
  for (auto& f : flows) f->Close();
  http->CloseIdle();
}

// A pinned peer is used only when its host is an IP literal; otherwise the given address stands.
// Only the dialled address changes, since the request URL is still built from base_text.
std::string Client::State::GatewayDialAddress(const std::string& address) const {
  std::lock_guard lk(mu);
  if (pinnedPeer) {
    auto hp = net::SplitHostPort(*pinnedPeer);
    if (hp && net::ParseIP(hp->first)) return *pinnedPeer;
  }
  return address;
}

// Sends one request and leaves the status to the caller; only a failed exchange becomes
// kGatewayUnavailable. Must be called without mu, because opening a connection calls
// GatewayDialAddress, which locks it.
Result<std::unique_ptr<net::HttpResponse>> Client::State::Request(const Ctx& ctx, std::string_view method,
                                                                  std::string_view path, std::string body,
                                                                  std::string_view token) const {
  const bool has_body = !body.empty();
  auto req = net::NewRequest(method, base_text + std::string(path), std::move(body));
  if (!req) return Fail(kInvalidConfiguration);
  req->headers.Set("Accept", "application/json");
  req->headers.Set("User-Agent", kUserAgent);
  if (path == "/v1/config") req->headers.Set("X-RUD-Network-Config", "2");
  if (has_body) req->headers.Set("Content-Type", "application/json");
  std::string auth;
  if (!token.empty()) {
    auth = "Bearer " + std::string(token);
    req->headers.Set("Authorization", auth);
  }
  auto resp = http->Do(ctx, *req);
  // At login the body carries the password or the identity session, so it is wiped whether or not
  // the exchange succeeded.
  Wipe(req->body);
  Wipe(auth);
  if (!resp) return Fail(kGatewayUnavailable);
  return std::move(*resp);
}

// Authorised GET on a leased session, limited to 10 seconds and to the life of that session. A 401
// ends the leased generation, and a 200 whose body does not decode counts as an unavailable
// gateway.
template <typename T>
Status Client::State::get(const Ctx& ctx, std::string_view path, T& target) {
  Session leased = ZEK_TRY(Lease());
  SessionDeadline d(ctx, 10s, leased.ctx);
  auto resp = ZEK_TRY(Request(d.AsCtx(), "GET", path, {}, leased.token));
  Wipe(leased.token);
  if (resp->status == 200) {
    if (!ReadReply(*resp, kLargeReply, target)) return Fail(kGatewayUnavailable);
    return Ok();
  }
  if (resp->status == 401) {
    Invalidate(leased.generation);
    return Fail(kAuthenticationRequired);
  }
  return Fail(StatusError(resp->status));
}

Result<std::vector<Budget>> Client::State::Usage(const Ctx& ctx) {
  std::vector<Budget> list;
  ZEK_TRY(get(ctx, "/v1/usage", list));
  if (list.size() > kMaxBudgets) return Fail(kGatewayUnavailable);
  for (const auto& b : list) {
    // The order of the tests keeps the arithmetic in range: each subtraction follows the check
    // that its result is not negative, and no sum can overflow. With Limit 100, Upload 60 and
    // Download 30, Reserved may be at most 10.
    bool ok = b.Limit >= 0 && b.Limit <= kMaxLimit && b.Upload >= 0 && b.Download >= 0 && b.Reserved >= 0 &&
              b.Upload <= b.Limit && b.Download <= b.Limit - b.Upload && b.Reserved <= b.Limit - b.Upload - b.Download;
    if (!ok) return Fail(kGatewayUnavailable);
  }
  return list;
}

Status Client::State::Login(const Ctx& ctx, std::string_view account, std::string_view password) {
  std::lock_guard auth(authMu);
  {
    std::lock_guard lk(mu);
    if (closed) return Fail(kAuthenticationRequired);
  }
  // The old session ends before the new credentials are checked, so a failed login leaves the
  // client signed out.
  Invalidate(0);
  // The watchers of ended sessions stop at once; reap them.
  std::vector<std::thread> old;
  {
    std::lock_guard lk(mu);
    old.swap(watchers);
  }
  // Joined without mu, which a watcher may still need before it returns; holding it here could
  // deadlock.
  for (auto& t : old) t.join();
  if (password.empty() || password.size() > kMaxPassword) return Fail(kAuthenticationRequired);
  auto [lctx, lcancel] = WithTimeout(ctx, 15s);

  std::string identity_session;
  if (auto it = cfg.Devices.find(std::string(account));
      it != cfg.Devices.end() && !it->second.EncryptedSession.empty()) {
    // A stored identity session replaces the password in the request. If it cannot be opened the
    // login fails; there is no fallback to the password.
    auto opened = UnprotectPassword(it->second.EncryptedSession, SessionContext(cfg, account));
    if (!opened) return Fail(kAuthenticationRequired);
    identity_session = std::move(*opened);
  }
  // Members sorted by name.
  std::string body = "{";
  if (!account.empty()) {
    body += "\"account_id\":";
    json::AppendQuoted(body, account);
    body += ',';
  }
  if (!identity_session.empty()) {
    body += "\"identity_session\":";
    json::AppendQuoted(body, identity_session);
    Wipe(identity_session);
  } else {
    body += "\"password\":";
    json::AppendQuoted(body, password);
  }
  body += '}';
  auto resp = Request(lctx, "POST", "/v1/login", std::move(body), {});
  if (!resp) return Fail(resp.error());
  if ((*resp)->status != 200) return Fail(StatusError((*resp)->status));
  LoginReply reply;
  auto read = ReadReply(**resp, kSmallReply, reply);
  // Registered before the read result is checked, so a token from a partly decoded reply is wiped
  // too.
  Cleanup wipe([&] { Wipe(reply.Token); });
  if (!read) return Fail(kAuthenticationRequired);
  auto raw = Base64URLDecode(reply.Token, false);
  const Duration life = reply.Expires.Sub(Now());
  // The token must decode to exactly 32 bytes. The decoded form serves only this check; the
  // session keeps the text form.
  bool usable = raw && raw->size() == 32 && !reply.DeviceID.empty() && life > Duration(0) && life <= kMaxSessionLife;
  if (raw) Wipe(*raw);
  if (!usable) return Fail(kAuthenticationRequired);

  // Derived from the background context, not from ctx, so the session outlives the login call that
  // created it.
  auto [sctx, scancel] = WithCancel(Ctx::Background());
  auto cancel = std::make_shared<CancelFunc>(std::move(scancel));
  std::lock_guard lk(mu);
  // CloseClient does not wait for authMu, so the client may have been closed during the request.
  // Checking under mu keeps a session from appearing after the close.
  if (closed || lctx.Done()) {
    (*cancel)();
    return Fail(kAuthenticationRequired);
  }
  generation++;
  s.token = reply.Token;
  s.device = reply.DeviceID;
  s.expires = reply.Expires;
  s.generation = generation;
  s.ctx = sctx;
  s.cancel = std::move(cancel);
  // A life of 15 minutes makes the renewal due after 10.
  renewAt = Now().Add(TwoThirds(life));
  // The thread uses a plain this pointer, so it has to be joined before the state is destroyed;
  // CloseClient does that.
  watchers.emplace_back([this, sctx = sctx, gen = generation] { WatchExpiry(sctx, gen); });
  pthread_setname_np(watchers.back().native_handle(), "vpn-expiry");
  return Ok();
}

// Ends the session of generation gen once it expires. It looks again every 100 ms instead of
// sleeping until the expiry, because Renew can move that time. It stops when the context is
// cancelled or another generation has taken over.
void Client::State::WatchExpiry(Ctx ctx, uint64_t gen) {
  for (;;) {
    if (ctx.WaitFor(100ms)) return;
    uint64_t current = 0;
    bool alive = false;
    {
      std::lock_guard lk(mu);
      current = s.generation;
      alive = Now() < s.expires;
      // Cleared under the same lock, so a session judged expired stays expired even if the clock
      // moves back before Invalidate takes mu.
      if (current == gen && !alive) s.expires = Time();
    }
    if (current != gen) return;
    if (!alive) {
      Invalidate(gen);
      return;
    }
  }
}

// Extends the leased session; the token stays the same and only the expiry and the next renewal
// time change. The caller decides from the error whether to pause or end the session.
Status Client::State::Renew(const Ctx& ctx, const Session& leased) {
  auto resp = ZEK_TRY(Request(ctx, "POST", "/v1/session/renew", {}, leased.token));
  switch (resp->status) {
    case 200:
      break;
    case 401:
    // StatusError would turn 404 into kNoReleasePublished; on this path it calls for a new
    // sign-in.
    case 404:
      return Fail(kAuthenticationRequired);
    default:
      return Fail(StatusError(resp->status));
  }
  RenewReply reply;
  if (!ReadReply(*resp, kSmallReply, reply)) return Fail(kAuthenticationRequired);
  const Duration life = reply.Expires.Sub(Now());
  // The reply must name the same device and must not shorten the session.
  if (reply.DeviceID != leased.device || life <= Duration(0) || life > kMaxSessionLife ||
      reply.Expires.Before(leased.expires)) {
    return Fail(kAuthenticationRequired);
  }
  std::lock_guard lk(mu);
  // The session may have ended, expired or been replaced while the request ran without mu; its new
  // expiry must not land on another session.
  if (closed || s.generation != leased.generation || s.token.empty() || !(Now() < s.expires) || ctx.Done()) {
    return Fail(kAuthenticationRequired);
  }
  s.expires = reply.Expires;
  renewAt = Now().Add(TwoThirds(life));
  return Ok();
}

// Checks configuration, usage and quota in that order, and the first failure decides the result.
// With maintain set it also renews the session when due. authMu is held throughout, so logins and
// logouts wait for it, and all requests share one 10-second limit.
Result<Refreshed> Client::State::RefreshSession(const Ctx& ctx, bool maintain, std::string_view mode) {
  std::lock_guard auth(authMu);
  Session leased = ZEK_TRY(Lease());
  Cleanup wipe([&] { Wipe(leased.token); });
  auto [rctx, rcancel] = WithTimeout(ctx, 10s);
  Refreshed out;
  Status st = get(rctx, "/v1/config", out.Network);
  if (st && mode == "ip") {
    auto ips = IPAddresses(out.Network);
    if (!ips) st = Fail(ips.error());
  }
  if (st) {
    auto b = Usage(rctx);
    if (b) {
      out.Budgets = std::move(*b);
    } else {
      st = Fail(b.error());
    }
  }
  if (st) {
    const Time now = Now();
    bool found = false;
    for (const auto& b : out.Budgets) {
      // One unexpired budget of this mode with something left is enough. Limit 100, Upload 60 and
      // Download 30 leave 10; Reserved is not subtracted.
      if (b.Mode == mode && b.Expires.After(now) && b.Limit - b.Upload - b.Download > 0) {
        found = true;
        break;
      }
    }
    if (!found) st = Fail(kQuotaUnavailable);
  }
  if (!st) {
    // When maintaining, a cancelled caller leaves the session untouched and an unavailable gateway
    // only pauses the flows. Without maintain, every failure here ends the session.
    if (maintain && ctx.Done()) return Fail(st.error());
    if (maintain && Is(st.error(), kGatewayUnavailable)) {
      PauseFlows(leased.generation);
    } else {
      Invalidate(leased.generation);
    }
    return Fail(st.error());
  }
  if (!maintain) return out;
  bool due = false;
  {
    std::lock_guard lk(mu);
    due = !Now().Before(renewAt);
  }
  if (due) {
    Status r = Renew(rctx, leased);
    if (!r) {
      if (!ctx.Done()) {
        if (Is(r.error(), kGatewayUnavailable)) {
          PauseFlows(leased.generation);
        } else {
          Invalidate(leased.generation);
        }
      }
      return Fail(r.error());
    }
  }
  std::lock_guard lk(mu);
  // Checked again because the session can be ended by its watcher or by CloseClient, neither of
  // which takes authMu.
  if (s.generation != leased.generation || !(Now() < s.expires) || rctx.Done()) {
    return Fail(kAuthenticationRequired);
  }
  recovering = false;
  // Taken from s and not from the leased copy, whose expiry is out of date after a renewal.
  out.Network.LeaseExpires = s.expires;
  return out;
}

// Setting closed first keeps a login still in progress from installing a session after Invalidate.
// A second call, as from the destructor after Close, finds no session or watcher left.
void Client::State::CloseClient() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  Invalidate(0);
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu);
    all.swap(watchers);
  }
  for (auto& t : all) t.join();
}

// ---------------------------------------------------------------- client

Result<std::unique_ptr<Client>> Client::New(const Config& cfg, ClientOptions opts) {
  TLSSettings tls = ZEK_TRY(TLSConfig(cfg));
  net::Url base = ZEK_TRY(ParseEndpoint(cfg.Endpoint));
  std::unique_ptr<Client> c(new Client());
  c->s_ = std::make_shared<State>();
  State& st = *c->s_;
  st.cfg = cfg;
  st.base = base;
  st.base_text = BaseText(base);
  st.tls = std::move(tls);
  st.clock = opts.clock ? std::move(opts.clock) : Clock(&Time::Now);
  net::HttpClientOptions ho;
  ho.tls = st.tls.config;
  ho.tls_handshake_timeout = 5s;
  ho.response_header_timeout = 10s;
  ho.max_response_header_bytes = 16384;
  ho.max_idle = 4;
  ho.idle_timeout = 30s;
  State* raw = &st;  // the HTTP client lives inside the state
  // The address is asked for on each dial, so a change of the pinned peer applies to the next new
  // connection.
  ho.dial = [raw](const Ctx& ctx, std::string_view address) {
    net::DialOptions d;
    d.timeout = 5s;
    return net::DialTCP(ctx, raw->GatewayDialAddress(std::string(address)), d);
  };
  st.http = std::make_unique<net::HttpClient>(std::move(ho));
  return c;
}

Client::~Client() {
  if (s_) s_->CloseClient();
}

Status Client::Login(const Ctx& ctx, std::string_view password) { return s_->Login(ctx, "", password); }

Status Client::LoginAccount(const Ctx& ctx, std::string_view account, std::string_view password) {
  // An empty account is refused here because State::Login takes it to mean a login without an
  // account.
  if (account.empty() || account.size() > kMaxAccount) return Fail(kAuthenticationRequired);
  return s_->Login(ctx, account, password);
}

Status Client::Logout(const Ctx& ctx) {
  State& st = *s_;
  std::lock_guard auth(st.authMu);
  // Leased before Invalidate, which wipes the stored token that the request still needs. The local
  // session is gone even if the gateway cannot be reached.
  auto leased = st.Lease();
  st.Invalidate(0);
  if (!leased) return Ok();
  auto [lctx, lcancel] = WithTimeout(ctx, 5s);
  auto resp = st.Request(lctx, "POST", "/v1/logout", {}, leased->token);
  Wipe(leased->token);
  if (!resp) return Fail(resp.error());
  int status = (*resp)->status;
  // A 401 means the gateway no longer accepts the token, which is as good as signed out.
  if (status == 200 || status == 401) return Ok();
  return Fail(StatusError(status));
}

Result<Refreshed> Client::RefreshSession(const Ctx& ctx) { return s_->RefreshSession(ctx, false, "proxy"); }
Result<Refreshed> Client::MaintainSession(const Ctx& ctx) { return s_->RefreshSession(ctx, true, "proxy"); }
Result<Refreshed> Client::MaintainIPSession(const Ctx& ctx) { return s_->RefreshSession(ctx, true, "ip"); }

Result<NetworkConfig> Client::Network(const Ctx& ctx) {
  NetworkConfig nc;
  ZEK_TRY(s_->get(ctx, "/v1/config", nc));
  return nc;
}

Result<std::vector<Budget>> Client::Usage(const Ctx& ctx) { return s_->Usage(ctx); }

Result<Config> Client::RouteConfig(const Route& route) const {
  if (!route.Enabled || !s_->Now().Before(route.Expires)) return Fail(kRequestDenied);
  // Parsed only to reject a malformed endpoint. The copy returned differs from the client's
  // configuration in the endpoint alone.
  ZEK_TRY(ParseEndpoint(route.Endpoint));
  Config c = s_->cfg;
  c.Endpoint = route.Endpoint;
  return c;
}

vpnclient::Snapshot Client::Snapshot() const {
  const State& st = *s_;
  std::lock_guard lk(st.mu);
  vpnclient::Snapshot snap;
  // The same test as in Lease, so an expired session shows as signed out even before its watcher
  // clears it.
  snap.Authenticated = !st.s.token.empty() && st.Now() < st.s.expires;
  snap.DeviceID = st.s.device;
  snap.Expires = st.s.expires;
  snap.Endpoint = st.cfg.Endpoint;
  snap.ActiveFlows = static_cast<int64_t>(st.connections.size());
  return snap;
}

Status Client::Close() {
  s_->CloseClient();
  return Ok();
}

const Config& Client::CurrentConfig() const { return s_->cfg; }

}  // namespace zek::vpnclient
