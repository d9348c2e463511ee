/*
 * Checks failure classification, error text and wrapping, the placeholder runner, routing by
 * channel, sign-in forwarding and the JSON written for results. NamedRunner puts its name in each
 * answer, so the text shows which side was reached, and AuthRunner adds sign-in operations whose
 * results differ from the router's own fallbacks. The tests share no objects and need no order
 * among themselves.
 */
#include "engine/engine.h"
#include "engine/login.h"

#include <gtest/gtest.h>

#include <thread>

namespace zek::engine {
namespace {

TEST(Classify, TextKeywords) {
  struct Case {
    std::string text;
    std::string kind;
  };
  // The noted rows fix the group order and the plain substring search, so they fail if the groups
  // in ClassifyText are moved carelessly. The last two show that empty text and bytes that are not
  // valid UTF-8 fall through to "other".
  const std::vector<Case> cases = {
      {"HTTP 429 Too Many Requests", "rate"},
      {"model is overloaded", "rate"},
      {"rate_limit_error", "rate"},
      {"429 please login again", "rate"},  // rate before auth
      {"Invalid API key", "auth"},
      {"not logged in", "auth"},
      {"login timed out", "auth"},          // auth before timeout
      {"request id 14013 failed", "auth"},  // "401" inside a number
      {"HTTP 403 Forbidden", "auth"},
      {"quota exceeded", "budget"},
      {"Insufficient credit balance", "budget"},
      {"usage limit reached", "budget"},
      {"context deadline exceeded", "timeout"},
      {"i/o timeout", "timeout"},
      {"exec: \"claude\": executable file not found in $PATH", "tool"},
      {"open /x: no such file or directory", "tool"},
      {"claude: exit status 2: boom", "tool"},
      {"model not found", "tool"},
      {"something odd happened", "other"},
      {"", "other"},
      {"\xff\xfe invalid bytes", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyText(c.text), c.kind) << c.text;
}

TEST(Classify, Errors) {
  EXPECT_EQ(Classify(Error()), "");
  // The carried kind wins over the text.
  EXPECT_EQ(Classify(MakeError("auth", "429 too many requests")), "auth");
  // The outermost engine error decides.
  Error inner = MakeError("rate", "slow down");
  EXPECT_EQ(Classify(MakeError("budget", "quota", inner)), "budget");
  // Wrap adds text without a kind, so the search goes on to the inner error.
  EXPECT_EQ(Classify(Wrap(inner, "chat turn")), "rate");
  // A deadline is a timeout whatever the text says.
  EXPECT_EQ(Classify(Wrap(Error(kDeadlineExceeded), "429 unauthorized")), "timeout");
  // No sentinel is present here; the word "deadline" in the text gives the kind.
  EXPECT_EQ(Classify(Error("waited past the deadline")), "timeout");
  // By text alone, "login" would give "auth"; the sentinel is tested first.
  EXPECT_EQ(Classify(Wrap(Error(ErrNotConnected), "login")), "tool");
  // Cancellation has no kind of its own and its text holds no keyword.
  EXPECT_EQ(Classify(Error(kCanceled)), "other");
}

TEST(EngineError, TextAndUnwrap) {
  EXPECT_EQ(MakeError("tool", "").Text(), "engine: tool");
  EXPECT_EQ(MakeError("rate", "HTTP 429").Text(), "engine: rate: HTTP 429");
  Error e = MakeError("tool", "x", Error(ErrNotConnected));
  EXPECT_TRUE(Is(e, ErrNotConnected));
  const EngineError* ee = e.As<EngineError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->Kind, "tool");
  EXPECT_EQ(ee->Msg, "x");
  EXPECT_TRUE(Is(ee->Unwrap(), ErrNotConnected));
}

TEST(NotConnected, Fails) {
  provider::Binding b{"openai", "gpt56luna", "fast", ""};
  // Stays false over both runs below: a refused call reports no event, not even "done".
  bool called = false;
  auto on = [&](const Event&) { called = true; };

  auto out = NotConnected().Run(Ctx(), b, Input{}, on);
  EXPECT_EQ(out.Err.Text(), "engine: tool: no CLI available for openai");
  EXPECT_TRUE(Is(out.Err, ErrNotConnected));
  EXPECT_EQ(Classify(out.Err), "tool");
  // The defaulted comparison covers each field, so nothing may be filled in beside the failure.
  EXPECT_EQ(out.Result, CallResult{});

  out = NotConnected("engine not attached").Run(Ctx(), b, Input{}, on);
  EXPECT_EQ(out.Err.Text(), "engine: tool: engine not attached");
  EXPECT_TRUE(Is(out.Err, ErrNotConnected));
  EXPECT_FALSE(called);
}

// A runner that answers with its own name and counts its calls.
class NamedRunner : public Runner {
 public:
  explicit NamedRunner(std::string name) : name_(std::move(name)) {}
  Outcome Run(const Ctx&, const provider::Binding&, const Input& in, const EventFunc& on) override {
    // Some tests pass nullptr, which makes an empty function that must not be called.
    if (on) on({std::string(kEventDone), name_});
    CallResult r;
    r.Text = name_ + ":" + in.Prompt;
    // Router leaves Channel alone, so the name found in a result was set here.
    r.Channel = name_;
    return {r, {}};
  }

 private:
  std::string name_;
};

// A CLI side with the sign-in operations.
class AuthRunner : public NamedRunner, public Authenticator {
 public:
  // Runner and Authenticator are unrelated bases, so Router finds the second from a Runner pointer
  // by dynamic_cast.
  AuthRunner() : NamedRunner("cli") {}
  AuthProbe AuthStatus(const Ctx&, std::string_view vendor, std::string_view account) override {
    return {std::string(vendor), std::string(account), "/h", "logged_in", "ok", ""};
  }
  engine::CLIInfo CLIInfo(std::string_view vendor) override {
    engine::CLIInfo i;
    i.Vendor = std::string(vendor);
    i.Bin = "x";
    return i;
  }
  std::string LoginHint(std::string_view, std::string_view account) override { return "hint " + std::string(account); }
  // Fails on purpose: the router's own fallback is success, so only a forwarded call can give this
  // error.
  Status RemoveHome(std::string_view) override { return Fail(Error("removed")); }
  Result<std::shared_ptr<LoginSession>> StartLogin(const Ctx&, std::string_view vendor,
                                                   std::string_view account) override {
    return std::make_shared<LoginSession>(std::string(vendor), std::string(account), "x login", 4, nullptr);
  }
};

TEST(Router, RoutesByChannel) {
  auto cli = std::make_shared<NamedRunner>("cli");
  auto api = std::make_shared<NamedRunner>("api");
  // Counts channel lookups; one run for "a-api" and three in the loop make the 4 expected below,
  // one lookup for each run.
  int asked = 0;
  Router r(cli, api, [&](std::string_view account) -> provider::Channel {
    ++asked;
    if (account == "a-api") return "api";
    if (account == "a-upper") return "API";
    return "";
  });
  provider::Binding b{"anthropic", "opus5", "std", "a-api"};
  std::vector<Event> events;
  auto out = r.Run(Ctx(), b, Input{.Prompt = "hi"}, [&](const Event& e) { events.push_back(e); });
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Text, "api:hi");
  EXPECT_EQ(out.Result.Channel, "api");  // set by the side that did the work
  ASSERT_EQ(events.size(), 1u);          // the callback reaches the side unchanged

  // Only the exact text "api" selects the API side; "API" and an empty channel both go to the CLI.
  for (const char* account : {"a-upper", "a-empty", ""}) {
    b.AccountID = account;
    EXPECT_EQ(r.Run(Ctx(), b, Input{.Prompt = "hi"}, nullptr).Result.Text, "cli:hi") << account;
  }
  EXPECT_EQ(asked, 4);

  Router no_channel(cli, api);
  b.AccountID = "a-api";
  // Without a channel function the account name is not looked at; the empty prompt leaves just
  // "cli:".
  EXPECT_EQ(no_channel.Run(Ctx(), b, Input{}, nullptr).Result.Text, "cli:");
}

TEST(Router, MissingSides) {
  provider::Binding b{"anthropic", "opus5", "std", "acct"};
  // "acct" maps to "sub" and meets the missing CLI side; "api-acct" meets the missing API side.
  Router none(nullptr, nullptr,
              [](std::string_view a) -> provider::Channel { return a == "api-acct" ? "api" : "sub"; });
  auto out = none.Run(Ctx(), b, Input{}, nullptr);
  EXPECT_EQ(out.Err.Text(), "engine: tool: 执行端未接入");
  EXPECT_EQ(Classify(out.Err), "tool");
  EXPECT_FALSE(Is(out.Err, ErrNotConnected));
  b.AccountID = "api-acct";
  out = none.Run(Ctx(), b, Input{}, nullptr);
  EXPECT_EQ(out.Err.Text(), "engine: tool: API 通道驱动未装配");
  EXPECT_FALSE(out.Err.As<EngineError>()->Err);
}

TEST(Router, SignInForwarding) {
  // A CLI side without the sign-in operations.
  Router plain(std::make_shared<NamedRunner>("cli"), nullptr);
  AuthProbe p = plain.AuthStatus(Ctx(), "openai", "acct");
  // Comparing the whole record also proves that HomeDir and Output stay empty.
  EXPECT_EQ(p, (AuthProbe{"openai", "acct", "", "unknown", "no CLI runner", ""}));
  engine::CLIInfo info = plain.CLIInfo("google");
  EXPECT_EQ(info.Vendor, "google");
  EXPECT_EQ(info.Note, "no CLI runner");
  EXPECT_FALSE(info.Available);
  EXPECT_EQ(plain.LoginHint("openai", "acct"), "");
  EXPECT_TRUE(plain.RemoveHome("acct"));
  auto s = plain.StartLogin(Ctx(), "openai", "acct");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "engine: no CLI runner");

  // With them: forwarded unchanged.
  Router with_auth(std::make_shared<AuthRunner>(), nullptr);
  EXPECT_EQ(with_auth.AuthStatus(Ctx(), "openai", "acct").State, "logged_in");
  EXPECT_EQ(with_auth.CLIInfo("openai").Bin, "x");
  EXPECT_EQ(with_auth.LoginHint("openai", "acct"), "hint acct");
  EXPECT_EQ(with_auth.RemoveHome("acct").error().Text(), "removed");
  auto s2 = with_auth.StartLogin(Ctx(), "openai", "acct");
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)->Command, "x login");

  // A router is itself a prober and an authenticator.
  Runner* r = &with_auth;
  // The pointer's static type is Runner, so the cast succeeds only because the object also derives
  // from AuthProber.
  EXPECT_NE(dynamic_cast<AuthProber*>(r), nullptr);
}

TEST(ResultJson, MemberNames) {
  CallResult r;
  r.Text = "hi";
  r.Usage.Known = true;
  r.Usage.InputTokens = 3;
  r.Usage.Tier = "local_est";
  r.Elapsed = std::chrono::milliseconds(1500);
  r.Channel = "sub";
  // Members come in JsonFields order, with "Channel" capitalised there. 1500 ms is written as
  // 1500000000, a count of nanoseconds, and a list never assigned is null, not [].
  EXPECT_EQ(json::Write(r),
            R"({"text":"hi","usage":{"known":true,"inputTokens":3,"outputTokens":0,"cacheRead":0,"cacheCreate":0,)"
            R"("amount":0,"currency":"","tier":"local_est"},"sessionId":"","compacted":false,"elapsed":1500000000,)"
            R"("Channel":"sub","notes":null})");
  AuthProbe p{"anthropic", "a1", "/d/cli-home/a1", "logged_in", "claude auth status → exit 0", "secret-ish output"};
  // Output has no entry in JsonFields, so the text set above must not show up.
  EXPECT_EQ(json::Write(p), R"({"vendor":"anthropic","accountId":"a1","homeDir":"/d/cli-home/a1","state":"logged_in",)"
                            R"("detail":"claude auth status → exit 0"})");
}

}  // namespace
}  // namespace zek::engine
