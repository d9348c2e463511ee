// The Gmail sign-in and token: the desktop client's configuration, the
// authorization code flow with PKCE and a loopback callback, the protected
// token file and the refresh.
#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "mailnet/gmail.h"
#include "net/url.h"
#include "platform/files.h"
#include "route/private.h"
#include "secret/secret.h"

namespace zek::mailnet {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxConfig = 65536;
constexpr size_t kMaxTokenReply = 65536;
constexpr size_t kMaxCode = 8192;
constexpr Duration kLoginLife = 10min;
constexpr Duration kShutdownGrace = 2s;
// A mail request is cut off after 45 s, so a token that still has more than these 60 s left
// outlasts the request it is fetched for. A margin below that bound would let tokens expire on the
// way.
constexpr Duration kReuseMargin = 60s;
constexpr Duration kRequestBound = 45s;

constexpr std::string_view kConnectedPage =
    "Gmail connected. Return to ZEK. This browser's temporary network access has ended.";

struct DesktopFile {
  OAuthConfig Installed;
  static constexpr auto JsonFields() { return std::tuple{json::F("installed", &DesktopFile::Installed)}; }
};

struct TokenReply {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  std::string Scope;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("access_token", &TokenReply::AccessToken),
                      json::F("refresh_token", &TokenReply::RefreshToken),
                      json::F("expires_in", &TokenReply::ExpiresIn), json::F("scope", &TokenReply::Scope)};
  }
};

struct ProfileReply {
  std::string EmailAddress;
  static constexpr auto JsonFields() { return std::tuple{json::F("emailAddress", &ProfileReply::EmailAddress)}; }
};

// The whole answer with its length: the callback flushes it before the
// sign-in's end may close the server, so it must not depend on anything the
// server would still send after the handler.
void Reply(net::ResponseWriter& w, int status, std::string_view body) {
  w.headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // A peer that left gets nothing more.
  LogDropped(w.Write(body), "gmail: answering the sign-in callback");
}

void Answer(net::ResponseWriter& w, int status, std::string_view text) { Reply(w, status, std::string(text) + "\n"); }

}  // namespace

Result<OAuthConfig> ParseOAuth(std::string_view text) {
  if (text.size() > kMaxConfig) return Fail(kDesktopConfigRequired);
  auto f = json::Decode<DesktopFile>(text);
  if (!f) return Fail(kDesktopConfigRequired);
  const std::string& id = f->Installed.ClientID;
  // An empty id fails on the suffix. That is also how a document without "installed" is refused,
  // since it decodes to an empty client.
  if (!id.ends_with(kDesktopClientSuffix) || id.find_first_of(" \r\n") != std::string::npos) {
    return Fail(kDesktopConfigRequired);
  }
  return std::move(f->Installed);
}

// Serves as both the state and the PKCE verifier. 32 bytes are 256 bits, which at 6 bits a
// character take 43 characters, the shortest verifier PKCE allows, so fewer bytes would not do.
std::string RandomText() { return Base64URLEncode(RandomBytes(32)); }

std::shared_ptr<Gmail> Gmail::New(std::shared_ptr<route::Route> route, std::shared_ptr<route::Leases> leases,
                                  GmailOptions opts) {
  return std::shared_ptr<Gmail>(new Gmail(std::move(route), std::move(leases), std::move(opts)));
}

Gmail::Gmail(std::shared_ptr<route::Route> route, std::shared_ptr<route::Leases> leases, GmailOptions opts)
    : route_(std::move(route)), leases_(std::move(leases)), opts_(std::move(opts)) {
  auto [rctx, rcancel] = WithCancel(Ctx());
  request_ctx_ = rctx;
  stop_requests_ = std::move(rcancel);
  // The client comes first: LoadToken keeps a stored token only when its client id equals the one
  // loaded here.
  LoadOAuth();
  LoadToken();
}

Gmail::~Gmail() {
  Close();
  tasks_.Join();
}

GmailState Gmail::State() {
  std::lock_guard lk(mu_);
  // While no client is loaded, each call tries the file again, so one put in place after the start
  // is found. The token is not read again.
  if (creds_.ClientID.empty()) LoadOAuth();
  return GmailState{.OAuthConfigured = !creds_.ClientID.empty(),
                    .Email = token_.Email,
                    .Connected = !token_.Refresh.empty() || !token_.Access.empty()};
}

void Gmail::Close() {
  {
    std::lock_guard lk(mu_);
    // Set before the cancels: a BeginLogin running at the same time either sees closed_ and gives
    // up, or has already stored mail_cancel_, which CancelMailLogin then takes.
    closed_ = true;
  }
  CancelRequests();
  CancelMailLogin();
}

// ---------------------------------------------------------------- files

void Gmail::LoadOAuth() {
  auto text = platform::ReadFile(route_->ConfigPath(kOAuthFile));
  if (!text) return;
  auto parsed = ParseOAuth(*text);
  creds_ = parsed ? *parsed : OAuthConfig{};
}

void Gmail::LoadToken() {
  auto text = platform::ReadFile(route_->Dir() + "/" + std::string(kTokenFile));
  if (!text) return;
  auto clear = secret::Unprotect(*text);
  if (!clear) return;
  Cleanup wipe([&] { Wipe(*clear); });
  MailToken t;
  if (!json::Read(*clear, t)) return;
  token_ = t.ClientID == creds_.ClientID ? std::move(t) : MailToken{};
}

// Also writes the empty token, with which ConfigureOAuth and Logout overwrite a stored grant
// instead of deleting the file. Updating token_ is left to the caller.
Status Gmail::SaveToken(const MailToken& t) {
  std::string clear = json::Write(t);
  Cleanup wipe([&] { Wipe(clear); });
  auto sealed = secret::Protect(clear);
  if (!sealed) return Fail(kTokenStorageFailed);
  return route::WritePrivate(route_->Dir() + "/" + std::string(kTokenFile), *sealed);
}

Status Gmail::ConfigureOAuth(std::string_view text) {
  OAuthConfig c = ZEK_TRY(ParseOAuth(text));
  // The cancels come before auth_mu_ is taken: a callback holds that lock while it waits for
  // Google, and this call would have to wait with it. A document refused above has cancelled
  // nothing.
  CancelMailLogin();
  CancelRequests();
  std::lock_guard auth(auth_mu_);
  ZEK_TRY(route::WritePrivate(route_->Dir() + "/" + std::string(kOAuthFile), json::Write(DesktopFile{c})));
  {
    std::lock_guard lk(mu_);
    creds_ = std::move(c);
    token_ = {};
  }
  return SaveToken({});
}

Status Gmail::Logout() {
  CancelMailLogin();
  CancelRequests();
  std::lock_guard auth(auth_mu_);
  // The file is emptied first. If that fails, token_ stays as well, so State goes on reporting a
  // grant that may still be on disk.
  ZEK_TRY(SaveToken({}));
  std::lock_guard lk(mu_);
  token_ = {};
  route_->Notice().Set("");
  return Ok();
}

// ---------------------------------------------------------------- sign-in

// One sign-in in progress.
struct Gmail::MailLogin {
  std::string state, verifier, redirect, address;
  OAuthConfig client;
  uint64_t generation = 0;
  Ctx ctx;
  std::shared_ptr<CancelFunc> cancel;
  std::unique_ptr<net::HttpServer> server;

  std::atomic<bool> ready{false};  // the fields above are set

  std::mutex mu;  // the one accepted callback, and the callbacks in flight
  std::condition_variable idle;
  bool accepted = false;
  int inflight = 0;
};

Status Gmail::BeginLogin() {
  if (opts_.launcher) return BeginLogin(opts_.launcher);
  return BeginLogin([this](std::string_view key, std::string_view purpose, std::string_view url) {
    return leases_->Launch(key, purpose, url);
  });
}

Status Gmail::BeginLogin(const Launcher& launch) {
  std::lock_guard login_lock(login_mu_);
  // Ends an earlier sign-in and moves the generation on. If it becomes 5 here and a later cancel
  // makes it 6, this attempt, which remembers 5, finds itself outdated at its next check.
  CancelMailLogin();
  auto login = std::make_shared<MailLogin>();
  {
    std::lock_guard lk(mu_);
    login->client = creds_;
    login->generation = mail_generation_;
  }
  if (login->client.ClientID.empty()) return Fail(kGoogleConfigRequired);
  ZEK_TRY(route_->Dialer());

  login->state = RandomText();
  login->verifier = RandomText();
  auto digest = Sha256Sum(login->verifier);
  // The challenge is the hash of the verifier's 43 characters as text, not of the 32 bytes behind
  // them. The page's address carries only the challenge; the verifier goes out later, with the
  // code exchange.
  std::string challenge =
      Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  auto [lctx, lcancel] = WithTimeout(Ctx(), kLoginLife);
  login->ctx = lctx;
  login->cancel = std::make_shared<CancelFunc>(std::move(lcancel));

  // The handler owns neither object: a shared login would form a cycle with the server it holds,
  // and a shared Gmail would be kept alive by its own callback server.
  std::weak_ptr<Gmail> weak = weak_from_this();
  MailLogin* raw = login.get();
  net::HttpServerOptions so;
  so.address = "127.0.0.1:0";
  so.read_header_timeout = 5s;
  so.write_timeout = 30s;
  so.max_header_bytes = 8192;
  auto server = net::HttpServer::Start(so, [weak, raw](net::ServerRequest& req, net::ResponseWriter& w) {
    auto m = weak.lock();
    if (m && raw->ready.load()) {
      m->Callback(*raw, req, w);
    } else {
      Answer(w, 400, "Invalid login callback");
    }
  });
  if (!server) return Fail(kCallbackUnavailable);
  login->server = std::move(*server);
  login->address = login->server->Addr();
  login->redirect = "http://" + login->address + std::string(kCallbackPath);
  login->ready = true;
  {
    // A cancel or Close may have come since the generation was read. No task watches this sign-in
    // yet, so its server is closed here by hand. Once mail_cancel_ is set, a later cancel can
    // reach it.
    std::unique_lock lk(mu_);
    if (mail_generation_ != login->generation || closed_) {
      lk.unlock();
      login->server->Close();
      (*login->cancel)();
      return Fail(kLoginCancelled);
    }
    mail_cancel_ = [c = login->cancel] { (*c)(); };
  }

  // The end of the sign-in shuts its callback down, after the callbacks in
  // flight have answered (two seconds at most).
  tasks_.Spawn([self = shared_from_this(), login] {
    login->ctx.Wait();
    {
      std::unique_lock lk(login->mu);
      login->idle.wait_for(lk, kShutdownGrace, [&] { return login->inflight == 0; });
    }
    login->server->Close();
    {
      std::lock_guard lk(self->mu_);
      // By now a newer sign-in may have stored its own cancel, which must stay.
      if (self->mail_generation_ == login->generation) self->mail_cancel_ = nullptr;
    }
    self->EndMailGeneration(login->generation);
  });

  // Google gives a refresh token only for offline access, and for a repeated sign-in only when
  // consent is asked again. Without one, the mailbox needs a new sign-in as soon as the access
  // token runs out.
  std::string url = opts_.gmail.authorization + "?" +
                    net::EncodeQuery({{"access_type", "offline"},
                                      {"client_id", login->client.ClientID},
                                      {"code_challenge", challenge},
                                      {"code_challenge_method", "S256"},
                                      {"prompt", "consent"},
                                      {"redirect_uri", login->redirect},
                                      {"response_type", "code"},
                                      {"scope", std::string(kGmailReadScope)},
                                      {"state", login->state}});
  if (auto st = launch("gmail", "gmail", url); !st) {
    (*login->cancel)();
    return st;
  }
  {
    // The sign-in can be cancelled while the launcher runs. That cancel may have ended the leases
    // before this launch took one, so the lease is ended again below.
    std::lock_guard lk(mu_);
    if (mail_generation_ == login->generation && !closed_) return Ok();
  }
  leases_->End("gmail");
  (*login->cancel)();
  return Fail(kLoginCancelled);
}

void Gmail::Callback(MailLogin& login, net::ServerRequest& req, net::ResponseWriter& w) {
  {
    std::lock_guard lk(login.mu);
    ++login.inflight;
  }
  // Runs after everything else in this method: the answer is flushed before inflight falls,
  // because the task in BeginLogin closes the server once the count is zero.
  Cleanup done([&] {
    LogDropped(w.Flush(), "gmail: sending the sign-in callback's answer");
    std::lock_guard lk(login.mu);
    --login.inflight;
    login.idle.notify_all();
  });
  w.headers().Set("Cache-Control", "no-store");
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("Referrer-Policy", "no-referrer");
  auto q = req.Query();
  const auto& states = q["state"];
  // The host must equal address exactly, so "localhost" with the right port is refused. These
  // refusals come before accepted is set and leave the sign-in open for the real redirect.
  if (req.method != "GET" || req.path != kCallbackPath || req.host != login.address || states.size() != 1) {
    return Answer(w, 400, "Invalid login callback");
  }
  if (!ConstantTimeEqual(states[0], login.state)) return Answer(w, 400, "Invalid login callback");
  {
    std::lock_guard lk(login.mu);
    if (login.accepted) return Answer(w, 409, "Login callback already used");
    login.accepted = true;
  }
  // Whatever comes of it, the sign-in is over.
  Cleanup over([&] {
    // Declared before the two locks below, so it runs after both are released; EndMailGeneration
    // locks mu_ and would deadlock otherwise. It also runs before done, so the task woken by this
    // cancel still waits for the answer.
    EndMailGeneration(login.generation);
    (*login.cancel)();
  });

  const auto& errors = q["error"];
  const auto& codes = q["code"];
  // A missing, repeated or overlong code is handled like a refusal by the person, with the same
  // notice. An empty error parameter is ignored.
  if ((!errors.empty() && !errors[0].empty()) || codes.size() != 1 || codes[0].size() > kMaxCode) {
    route_->Notice().Set(std::string(kNoticeLoginCancelled));
    return Answer(w, 400, "Authorization cancelled. Return to ZEK.");
  }

  std::lock_guard auth(auth_mu_);
  Error err;
  MailToken t{.ClientID = login.client.ClientID};
  auto got = Exchange(login.ctx, {{"client_id", login.client.ClientID},
                                  {"client_secret", login.client.ClientSecret},
                                  {"code", codes[0]},
                                  {"code_verifier", login.verifier},
                                  {"redirect_uri", login.redirect},
                                  {"grant_type", "authorization_code"}});
  if (!got) {
    err = got.error();
  } else {
    auto scopes = text::Fields(got->Scope);
    // The scope is a list separated by blanks and is compared word by word. Google may grant less
    // than was asked, so a 200 alone does not prove read access.
    if (std::find(scopes.begin(), scopes.end(), kGmailReadScope) == scopes.end()) err = kReadPermissionRequired;
    t.Access = got->Access;
    t.Refresh = got->Refresh;
    t.Expires = Now().Add(std::chrono::seconds(got->Lifetime));
  }
  if (!err) {
    ProfileReply p;
    if (auto st = GetJSON(login.ctx, opts_.gmail.profile, t.Access, p); !st) {
      err = st.error();
    } else if (p.EmailAddress.empty()) {
      err = kProfileUnavailable;
    } else {
      t.Email = p.EmailAddress;
    }
  }

  std::lock_guard lk(mu_);
  // The network calls ran without mu_, so the sign-in may have ended meanwhile. This comes before
  // err is looked at, because a cancelled exchange fails too but must not leave a notice. mu_
  // stays held through the save, so no cancel slips in between.
  if (mail_generation_ != login.generation || closed_ || login.ctx.Done()) {
    return Answer(w, 409, "Login no longer active");
  }
  if (!err) {
    if (auto st = SaveToken(t); !st) err = st.error();
  }
  if (err) {
    route_->Notice().Set(err.Text());
    return Answer(w, 400, "Login failed. See ZEK for details.");
  }
  token_ = std::move(t);
  route_->Notice().Set("");
  Reply(w, 200, kConnectedPage);
}

// ---------------------------------------------------------------- token

Result<Gmail::Exchanged> Gmail::Exchange(const Ctx& ctx, const std::vector<std::pair<std::string, std::string>>& form) {
  auto http = ZEK_TRY(route_->HTTPClient());
  auto req = net::NewRequest("POST", opts_.gmail.token, net::EncodeQuery(form));
  if (!req) return Fail(kGoogleNetworkError);
  req->headers.Set("Content-Type", "application/x-www-form-urlencoded");
  auto resp = http->Do(ctx, *req);
  if (!resp) return Fail(kGoogleNetworkError);
  if ((*resp)->status != 200) return Fail(Error("GOOGLE_TOKEN_HTTP_" + std::to_string((*resp)->status)));
  auto body = (*resp)->ReadAll(kMaxTokenReply);
  TokenReply r;
  if (!body || !json::Read(*body, r, json::Mode::kFirstValue) || r.AccessToken.empty() || r.ExpiresIn <= 0) {
    return Fail(kGoogleTokenInvalid);
  }
  return Exchanged{std::move(r.AccessToken), std::move(r.RefreshToken), std::move(r.Scope), r.ExpiresIn};
}

Result<std::string> Gmail::AccessToken(const Ctx& ctx) {
  MailToken t;
  OAuthConfig c;
  {
    std::lock_guard lk(mu_);
    t = token_;
    c = creds_;
  }
  // With 61 s left the stored token is returned; with exactly 60 s it is refreshed.
  if (!t.Access.empty() && t.Expires.Sub(Now()) > kReuseMargin) return t.Access;
  if (t.Refresh.empty()) return Fail(kGmailLoginRequired);
  auto got = ZEK_TRY(Exchange(ctx, {{"client_id", c.ClientID},
                                    {"client_secret", c.ClientSecret},
                                    {"grant_type", "refresh_token"},
                                    {"refresh_token", t.Refresh}}));
  t.Access = got.Access;
  t.Expires = Now().Add(std::chrono::seconds(got.Lifetime));
  if (!got.Refresh.empty()) t.Refresh = got.Refresh;
  // A failed write returns its error and leaves token_ unchanged.
  ZEK_TRY(SaveToken(t));
  std::lock_guard lk(mu_);
  token_ = t;
  return t.Access;
}

// ---------------------------------------------------------------- the sign-in's end

void Gmail::CancelMailLogin() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    // Taking the cancel and moving the generation on are one step under mu_; between them, a
    // callback could still take itself for current. The cancel runs after the lock is released.
    cancel = std::exchange(mail_cancel_, nullptr);
    ++mail_generation_;
  }
  if (cancel) cancel();
  leases_->End("gmail");
  leases_->End("register");
}

std::function<void()> Gmail::LeaseExpired() {
  std::lock_guard lk(mu_);
  if (!mail_cancel_) return nullptr;
  // Outdates the sign-in even before the caller runs the returned cancel: a callback that finishes
  // in between answers 409 and stores nothing.
  ++mail_generation_;
  return std::exchange(mail_cancel_, nullptr);
}

void Gmail::EndMailGeneration(uint64_t generation) {
  // The condition locks mu_ inside the leases' call, the same order as in their expiry hook, so
  // callers must not hold mu_. An outdated generation leaves a newer sign-in's lease alone.
  leases_->EndIf("gmail", [&] {
    std::lock_guard lk(mu_);
    return generation == mail_generation_;
  });
}

// ---------------------------------------------------------------- requests

void Gmail::CancelRequests() {
  CancelFunc old;
  {
    std::lock_guard lk(mu_);
    auto [ctx, cancel] = WithCancel(Ctx());
    // The new context is in place before the old one is cancelled, so a request that starts from
    // here on is not hit by this cancel.
    request_ctx_ = ctx;
    old = std::exchange(stop_requests_, std::move(cancel));
  }
  old();
}

RequestCtx Gmail::RequestContext(const Ctx& ctx) {
  Ctx parent;
  {
    std::lock_guard lk(mu_);
    parent = request_ctx_;
  }
  auto [rctx, rcancel] = WithTimeout(ctx, kRequestBound);
  RequestCtx r;
  r.ctx = rctx;
  r.cancel = std::make_shared<CancelFunc>(std::move(rcancel));
  // A cancel of the mailbox's requests ends this one as well.
  r.link = parent.OnDone([c = r.cancel] { (*c)(); });
  return r;
}

}  // namespace zek::mailnet
