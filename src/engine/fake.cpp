/*
 * Stands in for a vendor CLI in memory: a run is recorded, delayed and answered by a script or an
 * echo, and a sign-in is a detached thread that writes to a LoginSession. Calls, script, delay and
 * counters belong to one runner and sit under its mu_. Finished sign-ins sit in a process-wide set
 * with its own mutex: StartLogin's thread adds to it, AuthStatus reads it and RemoveHome takes out
 * of it. Neither mutex is held during a delay, a script or an event callback.
 */
#include "engine/fake.h"
#include "engine/login.h"

#include <set>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "net/url.h"

namespace zek::engine {

namespace {

// Accounts that finished a fake sign-in, shared by every FakeRunner for the
// life of the process. Never destroyed, so a sign-in still running at exit
// finds it intact.
struct FakeLogins {
  std::mutex mu;
  // The transparent comparator lets find and contains take a string_view without building a
  // string.
  std::set<std::string, std::less<>> ids;
};

FakeLogins& Logins() {
  static auto* l = new FakeLogins;
  return *l;
}

bool LoggedIn(std::string_view account_id) {
  auto& l = Logins();
  std::lock_guard lock(l.mu);
  return l.ids.contains(account_id);
}

constexpr std::string_view kFakeLoginHost = "login.example.com";
constexpr std::string_view kFakeMailDomain = "example.com";
constexpr auto kFakeLoginWait = std::chrono::milliseconds(500);
// A fake sign-in writes at most two chunks, the link and the ending, so this queue cannot fill up.
constexpr size_t kFakeChunks = 8;

}  // namespace

// The account id is escaped as a query value: "acct ctx/1" becomes "acct+ctx%2F1".
std::string FakeLoginURL(std::string_view account_id) {
  return fmt::format("https://{}/authorize?acct={}", kFakeLoginHost, net::QueryEscape(account_id));
}

Outcome FakeRunner::Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) {
  FakeCall call;
  ScriptFunc script;
  Duration delay;
  {
    std::lock_guard lock(mu_);
    // The number is taken under the same lock as the push, so N stays equal to the position in
    // calls_ plus one, even when runs overlap.
    call = FakeCall{static_cast<int64_t>(calls_.size()) + 1, binding, in, Time::Now(), ctx};
    calls_.push_back(call);
    ++concurrent_;
    max_concurrent_ = std::max(max_concurrent_, concurrent_);
    // Copied under the lock, so SetScript and SetDelay touch later calls only, and a script may
    // itself call the runner without a deadlock on mu_.
    script = script_;
    delay = delay_;
  }
  // Lowers the count on every way out of Run, an exception included. It locks mu_ again, so it has
  // to stand after the block that releases it.
  struct Leave {
    FakeRunner* r;
    ~Leave() {
      std::lock_guard lock(r->mu_);
      --r->concurrent_;
    }
  } leave{this};

  if (on) on({std::string(kEventStarted), "fake"});
  // Without a delay there is no sleep to notice an ended context, so it is tested directly.
  if (delay <= Duration(0)) {
    if (ctx.Done()) return {{}, ctx.Err()};
  } else if (!SleepCtx(ctx, delay)) {
    return {{}, ctx.Err()};
  }
  if (script) {
    Outcome out = script(call);
    if (!out.Err && on) on({std::string(kEventDone), out.Result.Text});
    return out;
  }
  CallResult r;
  r.Text = "echo: " + in.Prompt;
  r.Usage.Known = true;
  // A rough count of four bytes per token, rounded down: a 300-byte prompt gives 75, a 3-byte one
  // 0.
  r.Usage.InputTokens = static_cast<int64_t>(in.Prompt.size() / 4);
  r.Usage.OutputTokens = 8;
  r.Usage.Tier = std::string(kTierLocalEst);
  return {std::move(r), {}};
}

int64_t FakeRunner::CallsFor(std::string_view tag) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& c : calls_) n += c.Input.Tag == tag ? 1 : 0;
  return n;
}

std::vector<FakeCall> FakeRunner::Snapshot() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int64_t FakeRunner::Concurrent() const {
  std::lock_guard lock(mu_);
  return concurrent_;
}

int64_t FakeRunner::MaxConcurrent() const {
  std::lock_guard lock(mu_);
  return max_concurrent_;
}

void FakeRunner::SetScript(ScriptFunc script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void FakeRunner::SetDelay(Duration delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeRunner::SetLoginFails(bool fails) {
  std::lock_guard lock(mu_);
  login_fails_ = fails;
}

AuthProbe FakeRunner::AuthStatus(const Ctx&, std::string_view vendor, std::string_view account_id) {
  AuthProbe p;
  p.Vendor = std::string(vendor);
  p.AccountID = std::string(account_id);
  // The vendor plays no part in the lookup: an account that signed in under one vendor counts as
  // signed in under all.
  if (!LoggedIn(account_id)) {
    p.State = std::string(kAuthUnknown);
    p.Detail = "fake engine: not probed (no real CLI)";
    return p;
  }
  p.State = std::string(kAuthLoggedIn);
  p.Detail = "fake login \u2192 exit 0";
  if (vendor == provider::kOpenAI) {
    p.Output = "Logged in using ChatGPT\n";
  } else {
    // The first six characters of the id go into the address, so "acct-signin-ok" gives
    // "fake-acct-s".
    std::string email = fmt::format("fake-{}@{}", text::FirstRunes(account_id, 6), kFakeMailDomain);
    json::Writer w(p.Output);
    w.Raw("{\"loggedIn\":true,\"authMethod\":\"fake\",\"email\":");
    w.String(email);
    w.Raw(",\"orgName\":\"Fake Org\",\"subscriptionType\":\"max\"}\n");
  }
  return p;
}

engine::CLIInfo FakeRunner::CLIInfo(std::string_view vendor) {
  engine::CLIInfo info;
  info.Vendor = std::string(vendor);
  if (vendor == provider::kDeepSeek) {
    info.Note = "no CLI driver for vendor " + info.Vendor;
    return info;
  }
  info.Bin = "fake-" + info.Vendor;
  info.Path = "(fake)";
  info.Available = info.CanLogin = info.CanStatus = info.Isolated = true;
  info.Note = "fake engine";
  return info;
}

std::string FakeRunner::LoginHint(std::string_view, std::string_view) { return "fake login (ZEK_ENGINE=fake)"; }

Status FakeRunner::RemoveHome(std::string_view account_id) {
  auto& l = Logins();
  std::lock_guard lock(l.mu);
  // An account that never signed in is simply left alone, and the call still succeeds.
  if (auto it = l.ids.find(account_id); it != l.ids.end()) l.ids.erase(it);
  return Ok();
}

Result<std::shared_ptr<LoginSession>> FakeRunner::StartLogin(const Ctx& ctx, std::string_view vendor,
                                                             std::string_view account_id) {
  if (vendor == provider::kDeepSeek) return Fail(NewError("engine: no CLI driver for vendor {}", vendor));
  bool fails;
  {
    // Read once at the start: a later SetLoginFails does not change a sign-in already under way.
    std::lock_guard lock(mu_);
    fails = login_fails_;
  }
  auto [session_ctx, cancel_fn] = WithCancel(ctx);
  auto cancel = std::make_shared<CancelFunc>(std::move(cancel_fn));
  auto session = std::make_shared<LoginSession>(std::string(vendor), std::string(account_id), "fake login", kFakeChunks,
                                                [cancel] { (*cancel)(); });
  // The thread holds the session but not the runner, so the runner may be destroyed before the
  // sign-in ends.
  std::thread([session, sctx = session_ctx, cancel, fails] {
    session->Write("fake login: open " + FakeLoginURL(session->AccountID) + "\n");
    Error end;
    if (sctx.WaitFor(kFakeLoginWait)) {
      end = sctx.Err();
    } else if (fails) {
      session->Write("fake login: user closed the browser\n");
      end = Error("exit status 1");
    } else {
      {
        // Recorded before Finish wakes the waiters, so a caller that returns from Wait without an
        // error already finds the account signed in.
        auto& l = Logins();
        std::lock_guard lock(l.mu);
        l.ids.insert(session->AccountID);
      }
      session->Write("fake login: success\n");
    }
    session->Finish(end);
    (*cancel)();
  }).detach();
  return session;
}

}  // namespace zek::engine
