// AuthService: the sign-in state of accounts, and the vendor CLI's own
// sign-in for "sub" accounts: started in the account's private home,
// followed in the background (its output, its sign-in link and the codes
// the user types relayed between the CLI and the page), and ended by
// naming the account after the identity the CLI's status command reports.
// The wizard that adds an account keeps it only when the sign-in succeeds.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/accounts.h"
#include "app/auth.h"
#include "app/core.h"
#include "app/service.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/auth.h"
#include "engine/cli.h"
#include "engine/login.h"
#include "mailnet/manager.h"
#include "provider/catalog.h"
#include "store/accounts.h"
#include "store/store.h"

namespace zek::app {

namespace {

// How long the end of a sign-in may take once the CLI has exited.
constexpr Duration kFinishTimeout = std::chrono::seconds(60);

// One account's sign-in state as the page receives it. CheckedAt stays empty when no check was
// made, as without an engine or when a sign-in has just been started. For an API account, CanLogin
// and Running are false, since no CLI is involved.
struct LoginState {
  std::string AccountID;
  std::string State;
  std::string Detail;
  std::string CheckedAt;
  std::string Hint;
  bool CanLogin = false;
  bool Running = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("accountId", &LoginState::AccountID), json::F("state", &LoginState::State),
                      json::F("detail", &LoginState::Detail),       json::F("checkedAt", &LoginState::CheckedAt),
                      json::F("hint", &LoginState::Hint),           json::F("canLogin", &LoginState::CanLogin),
                      json::F("running", &LoginState::Running)};
  }
};

// The wizard's answer: the pending account as stored, and the sign-in running for it. The
// account's id is what the page matches the later events against.
struct WizardStart {
  provider::Account Account;
  LoginState Login;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("account", &WizardStart::Account), json::F("login", &WizardStart::Login)};
  }
};

// The payload of "auth:output". A chunk may end in the middle of a line or word, so the reader has
// to append the texts in the order they arrive.
struct OutputEvent {
  std::string AccountID;
  std::string Text;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("accountId", &OutputEvent::AccountID), json::F("text", &OutputEvent::Text)};
  }
};

// The payload of "auth:url", sent at most once for a sign-in.
struct URLEvent {
  std::string AccountID;
  std::string URL;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("accountId", &URLEvent::AccountID), json::F("url", &URLEvent::URL)};
  }
};

// The payload of "auth:done". State comes from the status command run after the exit, ExitError
// from the exit itself, so the two are reported side by side. Saved tells whether the account is
// kept, not whether the sign-in worked: an account that was not pending reports true even when it
// ends logged out.
struct DoneEvent {
  std::string AccountID;
  std::string State;
  std::string Detail;
  std::string ExitError;
  bool Saved = false;
  // Only when signed in.
  std::optional<std::string> Identity;
  // The plan settled on for the account, which can be the one it already had instead of the one
  // the CLI reported.
  std::optional<std::string> Plan;
  // The name, not the id, of another account with the same vendor, channel and identity. With
  // several such accounts it is the last in list order.
  std::string DuplicateOf;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("accountId", &DoneEvent::AccountID),
                      json::F("state", &DoneEvent::State),
                      json::F("detail", &DoneEvent::Detail),
                      json::F("exitError", &DoneEvent::ExitError),
                      json::F("saved", &DoneEvent::Saved),
                      json::F("identity", &DoneEvent::Identity, json::kOmitEmpty),
                      json::F("plan", &DoneEvent::Plan, json::kOmitEmpty),
                      json::F("duplicateOf", &DoneEvent::DuplicateOf, json::kOmitEmpty)};
  }
};

zek::Error Invalid(std::string message) { return CodeError(kInvalidArgument, std::move(message)); }

// The event carries the id alone, so a listener has to read the account again to see what changed.
void AccountChanged(Core& c, std::string_view id) { c.EmitJSON("accounts:changed", std::string(id)); }

// The lease of an account's isolated sign-in browser.
std::string BrowserKey(std::string_view id) { return "account:" + std::string(id); }

// Does nothing without a mail manager. Cancel ends the lease at once and Follow ends it again
// after the CLI's exit, so the same key can be ended twice, or without a browser ever having been
// launched under it.
void EndBrowser(Core& c, std::string_view id) {
  if (mailnet::Manager* m = c.Mail()) m->Leases()->End(BrowserKey(id));
}

// The vendor's name in the catalogue; the vendor id when it has none.
std::string VendorDisplayName(std::string_view vendor) {
  // An unreadable catalogue leaves the id, as an unnamed vendor does.
  if (auto vendors = provider::Vendors()) {
    for (const auto& v : *vendors) {
      if (v.ID == vendor && !v.Name.empty()) return v.Name;
    }
  }
  return std::string(vendor);
}

// The names of the identity members in the status output of the vendor's
// CLI: the driver table's under the vendor CLI runner, the demo engine's
// fixed ones under it, none otherwise.
engine::IdentitySpec IdentitySpec(Core& c, std::string_view vendor) {
  if (engine::CLIRunner* cli = c.Engine().CLIRunner()) return cli->IdentitySpecFor(vendor);
  if (c.Engine().Kind() == kEngineFake) return {"json", "email", "subscriptionType", "orgName"};
  return {};
}

// The probe of a "sub" account, with the status command's raw output.
std::pair<LoginState, std::string> ProbeSub(Core& c, const Ctx& ctx, const provider::Account& a) {
  // Taken before the command runs, so CheckedAt is the start of the check and not its end.
  std::string checked = c.Now().FormatRFC3339();
  LoginState s{a.ID, std::string(provider::kAuthUnknown), "", "", "", false, false};
  engine::Authenticator* auth = c.Engine().Authenticator();
  // Returns before anything is stored or announced: with no engine to ask, the account keeps the
  // state last recorded for it.
  if (auth == nullptr) {
    s.Detail = EngineNotConnected(c);
    return {s, ""};
  }
  engine::AuthProbe probe = auth->AuthStatus(ctx, a.Vendor, a.ID);
  s.State = probe.State;
  s.Detail = probe.Detail;
  s.CheckedAt = checked;
  s.Hint = auth->LoginHint(a.Vendor, a.ID);
  s.CanLogin = auth->CLIInfo(a.Vendor).CanLogin;
  // Read from the registry of running sign-ins, not from the CLI. Finish gets false here because
  // Follow unregisters the session first.
  s.Running = c.Auth().Find(a.ID) != nullptr;
  // A failed write is only logged, and the caller still gets the fresh state.
  LogDropped(store::SetAccountAuth(c.Store(), ctx, a.ID, provider::Auth{s.State, s.Detail, checked, false}),
             "auth: store the login state");
  AccountChanged(c, a.ID);
  return {s, std::move(probe.Output)};
}

// Checks an API account by its key and any other by its CLI. A failed key check call is returned
// as an error, while trouble with the CLI shows up in the state and detail of a normal answer.
Result<LoginState> Probe(Core& c, const Ctx& ctx, const std::string& id) {
  auto a = ZEK_TRY(store::GetAccount(c.Store(), ctx, id));
  std::string checked = c.Now().FormatRFC3339();
  if (a.Channel == provider::kChannelAPI) {
    auto check = ZEK_TRY(VerifyAPIKey(c, ctx, id));
    return LoginState{id, check.State, check.Detail, checked, "", false, false};
  }
  return ProbeSub(c, ctx, a).first;
}

// The end of a sign-in, once the CLI has exited: the account named after
// the identity the CLI reports, or a wizard's account removed.
void Finish(Core& c, const std::string& id, const std::string& exit_error) {
  // The page's call is long over, so the work starts from a new context. Its one deadline covers
  // the status command and the store calls together.
  auto [ctx, cancel] = WithTimeout(Ctx(), kFinishTimeout);
  // Filled in as the answer for a deleted account; the paths below overwrite what they know
  // better.
  DoneEvent done{id, std::string(provider::kAuthUnknown), "account gone", exit_error, false, {}, {}, ""};
  auto a = store::GetAccount(c.Store(), ctx, id);
  if (!a) {
    // Deleted while signing in: its home goes too, so nothing the CLI
    // wrote for it stays behind.
    if (Is(a.error(), store::kNotFound)) {
      RemoveCLIHome(c, ctx, id);
    } else {
      done.Detail = a.error().Text();
    }
    c.EmitJSON("auth:done", done);
    return;
  }
  // The status command decides whether the sign-in worked. The exit error is passed on to the page
  // but chooses no branch here.
  auto [probe, output] = ProbeSub(c, ctx, *a);
  done.State = probe.State;
  done.Detail = probe.Detail;
  // For a pending account this starts as false and turns true only when FinishAccountLogin has
  // stored the result.
  done.Saved = !a->Pending;
  if (probe.State == provider::kAuthLoggedIn) {
    engine::IdentitySpec spec = IdentitySpec(c, a->Vendor);
    engine::Identity who = engine::ParseIdentity(spec.Format, spec.Email, spec.Plan, spec.Org, output);
    std::string name = a->Name;
    std::string plan = a->Plan;
    if (a->Pending) {
      if (!who.Email.empty()) name = who.Email;
      if (!who.Plan.empty()) plan = who.Plan;
    } else if (plan.empty()) {
      plan = who.Plan;
    }
    if (store::FinishAccountLogin(c.Store(), ctx, id, name, plan, who.Email)) done.Saved = true;
    done.Identity = who.Email;
    done.Plan = plan;
    // Without an email there is nothing to compare, and an empty one would match the accounts that
    // have no identity yet.
    if (!who.Email.empty()) {
      if (auto all = store::ListAccounts(c.Store(), ctx)) {
        for (const auto& other : *all) {
          // The list holds the account itself, with the identity just stored, so its own id has to
          // be left out.
          if (other.ID != id && other.Vendor == a->Vendor && other.Channel == a->Channel &&
              other.Identity == who.Email) {
            done.DuplicateOf = other.Name;
          }
        }
      }
    }
  } else if (a->Pending) {
    // A row left behind goes at the next opening with the other pending
    // accounts.
    LogDropped(store::DeleteAccount(c.Store(), ctx, id), "auth: remove the pending account");
    // Done even when the row could not be deleted, so the CLI's files do not wait for the next
    // opening.
    RemoveCLIHome(c, ctx, id);
    done.Saved = false;
  }
  LogDropped(c.Store().Audit(ctx, "account.login_end", id, probe.State), "auth: audit account.login_end");
  // ProbeSub has already announced the new state; this second event covers the name, the plan or
  // the removal that came after it.
  AccountChanged(c, id);
  // Sent last, so a page that reacts to it finds the account already renamed or removed.
  c.EmitJSON("auth:done", done);
}

// Follows one sign-in from its start to its end (a thread of its own).
void Follow(std::shared_ptr<Core> c, std::string id, std::shared_ptr<engine::LoginSession> session) {
  bool url_sent = false;
  // Runs until the session's output channel yields nothing more. The link is looked for after each
  // chunk until it is there, and the flag then keeps it from being sent again.
  while (auto chunk = session->Chunks.Receive()) {
    c->EmitJSON("auth:output", OutputEvent{id, std::move(*chunk)});
    if (!url_sent) {
      if (std::string url = session->URL(); !url.empty()) {
        c->EmitJSON("auth:url", URLEvent{id, url});
        url_sent = true;
      }
    }
  }
  Status exit = session->Wait();
  EndBrowser(*c, id);
  // Has to come before Finish, whose probe would otherwise still report the account as running.
  // From here on Send and Cancel find no session for this sign-in.
  c->Auth().End(id, session.get());
  Finish(*c, id, exit ? "" : exit.error().Text());
}

// Returns as soon as the CLI has been started; its output, link and outcome reach the page as
// events sent by Follow.
Result<LoginState> Login(Core& c, const Ctx& ctx, const std::string& id) {
  auto a = ZEK_TRY(store::GetAccount(c.Store(), ctx, id));
  if (a.Channel != provider::kChannelSub) return Fail(Invalid("API accounts take a key, not a CLI login"));
  engine::Authenticator* auth = c.Engine().Authenticator();
  if (auth == nullptr) return Fail(CodeError(kEngineNotConnected, EngineNotConnected(c)));
  // Begin calls this only if the account has no sign-in running, so a refused second request never
  // starts a CLI.
  auto start = [&]() -> Result<std::shared_ptr<engine::LoginSession>> {
    // The session has its own deadline; the page's call ends long before.
    auto started = auth->StartLogin(Ctx(), a.Vendor, id);
    if (!started) {
      Code code = Is(started.error(), engine::ErrNoLoginCommand) ? kUnsupportedOnThisOS : kEngineNotConnected;
      return Fail(CodeError(code, started.error().Text()));
    }
    return std::move(*started);
  };
  auto session = ZEK_TRY(c.Auth().Begin(id, start));
  // Written before the thread starts, so the start is recorded ahead of the end.
  LogDropped(c.Store().Audit(ctx, "account.login_start", id, session->Command), "auth: audit account.login_start");
  // Nobody joins this thread. It holds shared ownership of the core and the session, which keeps
  // both alive until Finish returns.
  std::thread(Follow, c.shared_from_this(), id, session).detach();
  return LoginState{id,  std::string(provider::kAuthUnknown), "login started: " + session->Command,
                    "",  auth->LoginHint(a.Vendor, id),       true,
                    true};
}

// Checks vendor, engine and CLI before it stores anything, so those refusals leave no account
// behind. The pending row must exist before Login, which looks the account up by its id.
Result<WizardStart> BeginLogin(Core& c, const Ctx& ctx, std::string vendor) {
  auto v = provider::ParseVendor(vendor);
  if (!v) return Fail(Invalid(v.error().Text()));
  if (!provider::SupportsSubscription(vendor)) return Fail(Invalid(NoSubscription(vendor)));
  engine::Authenticator* auth = c.Engine().Authenticator();
  if (auth == nullptr) return Fail(CodeError(kEngineNotConnected, EngineNotConnected(c)));
  engine::CLIInfo info = auth->CLIInfo(vendor);
  if (!info.Available || !info.CanLogin) {
    return Fail(CodeError(kUnsupportedOnThisOS, "vendor CLI not available here: " + info.Note));
  }
  // A list that cannot be read is no reason to stop: both counts stay 0. With five accounts, two
  // of them Anthropic subscriptions, the new one is named "Anthropic #3" and gets Order 5.
  auto accounts = store::ListAccounts(c.Store(), ctx);
  int64_t same = 0, all = 0;
  if (accounts) {
    all = static_cast<int64_t>(accounts->size());
    for (const auto& a : *accounts) same += a.Vendor == vendor && a.Channel == provider::kChannelSub ? 1 : 0;
  }
  provider::Account pending;
  pending.Name = fmt::format("{} #{}", VendorDisplayName(vendor), same + 1);
  pending.Vendor = vendor;
  pending.Channel = std::string(provider::kChannelSub);
  pending.Health = "ok";
  pending.Auth = provider::Auth{std::string(provider::kAuthUnknown), "login pending", "", false};
  pending.Pending = true;
  pending.Order = all;
  auto stored = ZEK_TRY(store::UpsertAccount(c.Store(), ctx, std::move(pending)));
  LogDropped(c.Store().Audit(ctx, "account.wizard_begin", stored.ID, vendor), "auth: audit account.wizard_begin");
  auto login = Login(c, ctx, stored.ID);
  // Login fails only before its thread starts, so Finish will not run for this account and the row
  // has to be removed here.
  if (!login) {
    LogDropped(store::DeleteAccount(c.Store(), ctx, stored.ID), "auth: remove the pending account");
    return Fail(login.error());
  }
  AccountChanged(c, stored.ID);
  auto account = ZEK_TRY(store::GetAccount(c.Store(), ctx, stored.ID));
  return WizardStart{std::move(account), std::move(*login)};
}

// Called before the shell hooks are looked at, so a wrong link is reported as such even where
// nothing could open it.
Status RequireHTTPS(std::string_view url) {
  if (!text::HasPrefix(url, "https://")) return Fail(Invalid("only https links"));
  return Ok();
}

Status OpenURL(Core& c, const std::string& url) {
  ZEK_TRY(RequireHTTPS(url));
  // A hook that was not attached is an empty function and must not be called. NoExternalOpen is
  // not consulted here, unlike in OpenLoginWindow.
  if (!c.Shell().OpenURL) return Fail(CodeError(kUnsupportedOnThisOS, "no browser opener attached"));
  return c.Shell().OpenURL(url);
}

Status OpenLoginWindow(Core& c, const Ctx& ctx, std::string title, const std::string& url) {
  ZEK_TRY(RequireHTTPS(url));
  if (c.Shell().NoExternalOpen || !c.Shell().OpenLoginWindow) {
    return Fail(CodeError(kUnsupportedOnThisOS, "no window host attached"));
  }
  // Replaced before the audit, so the entry shows the title the window really gets. Its subject is
  // empty because the call names no account.
  if (text::TrimSpace(title).empty()) title = "Login";
  LogDropped(c.Store().Audit(ctx, "account.login_window", "", title), "auth: audit account.login_window");
  return c.Shell().OpenLoginWindow(title, url);
}

// The manager's failures pass as its bare code texts; every other one is
// converted here.
Status OpenAccountBrowser(Core& c, const Ctx& ctx, const std::string& id) {
  // A link exists only while a sign-in runs and after the CLI has printed it. Too early and too
  // late therefore give the same error.
  auto session = c.Auth().Find(id);
  std::string url = session ? session->URL() : "";
  if (url.empty()) return Fail(CodeError(kNotFound, "no active login URL"));
  auto a = store::GetAccount(c.Store(), ctx, id);
  if (!a) return Fail(wrap(a.error()));
  if (a->Vendor == provider::kAnthropic) {
    if (c.Shell().NoExternalOpen) return Fail(CodeError(kUnsupportedOnThisOS, "browser disabled in test mode"));
    mailnet::Manager* m = c.Mail();
    if (m == nullptr) return Fail(CodeError(kUnsupportedOnThisOS, "no sign-in browser attached"));
    // The lease is keyed by the account, which is how Cancel and the end of the CLI can close this
    // browser through EndBrowser.
    return m->Leases()->Launch(BrowserKey(id), "claude", url);
  }
  if (auto st = OpenURL(c, url); !st) return Fail(wrap(st.error()));
  return Ok();
}

}  // namespace

AuthService::AuthService() = default;
AuthService::~AuthService() = default;

// Hands out shared ownership, so the caller can go on using the session after the lock is
// released, even if End removes it meanwhile. Null when no sign-in runs.
std::shared_ptr<engine::LoginSession> AuthService::Find(std::string_view id) {
  std::lock_guard l(mu_);
  auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

// Runs start with the lock held: a second request for the account waits, then finds the entry and
// gets kBusy. For the same reason start must not call Find, Begin or End. A failed start registers
// nothing.
Result<std::shared_ptr<engine::LoginSession>> AuthService::Begin(
    std::string_view id, const std::function<Result<std::shared_ptr<engine::LoginSession>>()>& start) {
  std::lock_guard l(mu_);
  if (running_.contains(id)) return Fail(CodeError(kBusy, "a login for this account is already running"));
  auto session = ZEK_TRY(start());
  running_[std::string(id)] = session;
  return session;
}

// Removes the entry only if it still holds this very session, so the end of an old sign-in cannot
// unregister a newer one of the same account.
void AuthService::End(std::string_view id, const engine::LoginSession* session) {
  std::lock_guard l(mu_);
  if (auto it = running_.find(id); it != running_.end() && it->second.get() == session) running_.erase(it);
}

void RegisterAuthService(ServiceBuilder& s) {
  s.Method("BeginLogin", BeginLogin);
  // Having nothing to cancel is no error. Clean-up is not done here: Follow sees the CLI exit and
  // Finish then removes a pending account and sends "auth:done".
  s.Method("Cancel", [](Core& c, const Ctx&, std::string id) {
    EndBrowser(c, id);
    if (auto session = c.Auth().Find(id)) session->Cancel();
  });
  s.Method("Login", [](Core& c, const Ctx& ctx, std::string id) { return Login(c, ctx, id); });
  // Errors go out as OpenAccountBrowser made them, because it has already converted those that
  // need it.
  s.Method(
      "OpenAccountBrowser", [](Core& c, const Ctx& ctx, std::string id) { return OpenAccountBrowser(c, ctx, id); },
      Errors::kAsIs);
  s.Method("OpenLoginWindow", OpenLoginWindow);
  s.Method("OpenURL", [](Core& c, const Ctx&, std::string url) { return OpenURL(c, url); });
  s.Method("Probe", [](Core& c, const Ctx& ctx, std::string id) { return Probe(c, ctx, id); });
  s.Method("ProbeAll", [](Core& c, const Ctx& ctx) -> Result<std::vector<LoginState>> {
    auto accounts = ZEK_TRY(store::ListAccounts(c.Store(), ctx));
    std::vector<LoginState> out;
    // Probes one account after another in list order. The first error ends the run and drops the
    // states gathered so far.
    for (const auto& a : accounts) out.push_back(ZEK_TRY(Probe(c, ctx, a.ID)));
    return out;
  });
  // Unlike Cancel, a missing session is an error here, since the user's code would reach no one.
  s.Method("Send", [](Core& c, const Ctx&, std::string id, std::string text) -> Status {
    auto session = c.Auth().Find(id);
    if (!session) return Fail(CodeError(kNotFound, "no login running for this account"));
    return session->Send(text);
  });
}

}  // namespace zek::app
