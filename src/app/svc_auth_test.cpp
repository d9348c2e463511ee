#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "app/testutil_test.h"
#include "engine/clitable.h"
#include "store/accounts.h"

namespace zek::app {
namespace {

// Used as the target of a symlink, so a relative ZEK_SOURCE_DIR would be resolved from the link's
// directory and not from the working directory.
const std::string kStandIn = std::string(ZEK_SOURCE_DIR) + "/src/engine/testdata/signin/claude";

// Several accounts can sign in during one test and their events land in one recorder, so the
// waiting helpers pick out payloads by account id.
class AuthTest : public testutil::CoreTest {
 protected:
  void SetUp() override {
    // The stand-in of Claude Code is the only vendor CLI on PATH.
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_symlink(kStandIn, tmp_ / "bin/claude");
    env_.Set("PATH", tmp_ / "bin:/usr/bin:/bin");
    // Keeps the home of whoever runs the tests, and any sign-in kept there, out of the picture.
    env_.Set("HOME", tmp_ / "home");
    CoreTest::SetUp();
  }

  // The JSON payloads of an event, decoded.
  std::vector<json::Value> Payloads(std::string_view name) {
    std::vector<json::Value> out;
    for (const auto& p : events_->Payloads(name)) {
      // A payload that is not JSON fails the test but is skipped, so the rest can still be
      // examined.
      auto v = json::Parse(p);
      EXPECT_TRUE(v) << p;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  // The "auth:done" payload of an account, once it came.
  json::Value Done(const std::string& id) {
    // Holds the first payload of the account, so for a second sign-in of the same account this
    // would return the old one. After a timeout it stays empty and the caller's own checks fail as
    // well.
    json::Value found;
    EXPECT_TRUE(testing::Eventually([&] {
      for (auto& v : Payloads("auth:done")) {
        if (v.GetString("accountId") == id) {
          found = std::move(v);
          return true;
        }
      }
      return false;
    }));
    return found;
  }
  // Waits for the account's sign-in link.
  void WaitURL(const std::string& id) {
    // OpenAccountBrowser has nothing to open before this event, and a link also shows that the CLI
    // is up and producing output.
    EXPECT_TRUE(testing::Eventually([&] {
      for (const auto& v : Payloads("auth:url")) {
        if (v.GetString("accountId") == id) return true;
      }
      return false;
    }));
  }
  // Starts the wizard; the pending account's id.
  std::string Begin(std::string_view vendor = "anthropic") {
    // Arguments travel as a JSON array, here with the single element "anthropic" by default.
    auto v = json::Parse(Call("AuthService.BeginLogin", json::Write(std::vector<std::string>{std::string(vendor)})));
    EXPECT_TRUE(v && v->Get("account")) << (v ? json::Write(*v) : "");
    // The expectation above does not stop the test, so this keeps a failed call from being read
    // through a null pointer.
    if (!v || !v->Get("account")) return "";
    return std::string(v->Get("account")->GetString("id"));
  }
  std::string Home(const std::string& id) { return engine::HomeDir(DataDir(), id); }
  provider::Account Get(const std::string& id) {
    auto a = store::GetAccount(core_->Store(), Ctx(), id);
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds an account.
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : provider::Account{};
  }
  // Saves an account through the service; its id.
  std::string CallAccountID(std::string_view input) {
    std::string out = Call("AccountService.Save", "[" + std::string(input) + "]");
    auto a = json::Decode<provider::Account>(out);
    EXPECT_TRUE(a) << out;
    return a ? a->ID : "";
  }
  // Args({"a", "b"}) gives ["a","b"], the positional arguments of a service call.
  static std::string Args(std::vector<std::string> args) { return json::Write(args); }
};

// Takes two wizards and one repeated sign-in through the CLI. The order matters: the second wizard
// starts while the first still runs, but gets its code only after the first is done.
TEST_F(AuthTest, WizardSignsInWithTheVendorCLI) {
  Start(kEngineCLI);
  auto start = json::Parse(Call("AuthService.BeginLogin", R"(["anthropic"])"));
  ASSERT_TRUE(start && start->Get("account")) << Call("AccountService.List", "[]");
  const json::Value* account = start->Get("account");
  const json::Value* login = start->Get("login");
  const std::string id(account->GetString("id"));
  // No account is stored yet, so the number is 0 + 1.
  EXPECT_EQ(account->GetString("name"), "Anthropic #1");
  EXPECT_TRUE(account->Get("pending")->AsBool());
  EXPECT_EQ(account->Get("auth")->GetString("detail"), "login pending");
  EXPECT_TRUE(login->Get("running")->AsBool());
  EXPECT_TRUE(login->Get("canLogin")->AsBool());
  EXPECT_EQ(login->GetString("detail"), "login started: claude auth login");
  EXPECT_NE(login->GetString("hint").find("CLAUDE_CONFIG_DIR="), std::string::npos);

  // While it runs: a second wizard counts the pending account, and the
  // account cannot start another sign-in.
  WaitURL(id);
  const std::string second = Begin();
  EXPECT_EQ(Get(second).Name, "Anthropic #2");
  EXPECT_EQ(Call("AuthService.Login", Args({id})), "error: ZEK_BUSY: a login for this account is already running");
  auto probe = json::Parse(Call("AuthService.Probe", Args({id})));
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->Get("running")->AsBool());
  EXPECT_EQ(probe->GetString("state"), "unknown");  // the home is busy with the sign-in

  // "null" is the answer of a method that succeeds without a value.
  EXPECT_EQ(Call("AuthService.Send", Args({id, "good-code"})), "null");
  json::Value done = Done(id);
  EXPECT_EQ(done.GetString("state"), "logged_in");
  EXPECT_TRUE(done.Get("saved")->AsBool());
  EXPECT_EQ(done.GetString("identity"), "ada@example.com");
  EXPECT_EQ(done.GetString("plan"), "max");
  EXPECT_EQ(done.GetString("exitError"), "");
  // The second wizard's account exists by now but has no identity until its own sign-in ends, so
  // it does not count as a duplicate.
  EXPECT_EQ(done.Get("duplicateOf"), nullptr);
  provider::Account signed_in = Get(id);
  EXPECT_EQ(signed_in.Name, "ada@example.com");
  EXPECT_EQ(signed_in.Plan, "max");
  EXPECT_EQ(signed_in.Identity, "ada@example.com");
  EXPECT_FALSE(signed_in.Pending);
  EXPECT_EQ(signed_in.Auth.State, "logged_in");

  // The link went out once; the output came in chunks, in order.
  std::vector<std::string> urls;
  for (const auto& v : Payloads("auth:url")) {
    if (v.GetString("accountId") == id) urls.push_back(std::string(v.GetString("url")));
  }
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with("https://claude.ai/oauth/authorize?")) << urls[0];
  // The pieces are joined before searching, because a phrase may be split between two chunks.
  std::string output;
  for (const auto& v : Payloads("auth:output")) {
    if (v.GetString("accountId") == id) output += v.GetString("text");
  }
  EXPECT_NE(output.find("Paste code here if prompted"), std::string::npos) << output;
  EXPECT_NE(output.find("Login successful."), std::string::npos) << output;

  // The second account signs in as the same person.
  EXPECT_EQ(Call("AuthService.Send", Args({second, "good-code"})), "null");
  json::Value again = Done(second);
  // The first account has its identity by now, so the second finds it. A duplicate is reported,
  // not refused, and the account is saved all the same.
  EXPECT_EQ(again.GetString("duplicateOf"), "ada@example.com");
  EXPECT_TRUE(again.Get("saved")->AsBool());

  EXPECT_EQ(Audit("account.wizard_begin"), (std::vector<std::string>{id + "|anthropic", second + "|anthropic"}));
  EXPECT_EQ(Audit("account.login_start"),
            (std::vector<std::string>{id + "|claude auth login", second + "|claude auth login"}));
  // The entry is written before "auth:done" is sent, so it is there once Done has returned.
  EXPECT_EQ(Audit("account.login_end"), (std::vector<std::string>{id + "|logged_in", second + "|logged_in"}));

  // Signing in again keeps the name and the plan.
  ASSERT_TRUE(store::UpdateAccountDetails(core_->Store(), Ctx(), id, "anthropic", "sub", "Mine", "team", 0));
  ASSERT_NE(Call("AuthService.Login", Args({id})).find(R"("running":true)"), std::string::npos);
  EXPECT_EQ(Call("AuthService.Send", Args({id, "good-code"})), "null");
  // Waits for the third event, after one from each wizard. Done would return at once with this
  // account's first payload.
  EXPECT_TRUE(events_->WaitFor("auth:done", 3));
  EXPECT_EQ(Get(id).Name, "Mine");
  EXPECT_EQ(Get(id).Plan, "team");
  probe = json::Parse(Call("AuthService.Probe", Args({id})));
  EXPECT_EQ(probe->GetString("state"), "logged_in");
  // The session is unregistered before "auth:done" goes out, so this cannot still read true.
  EXPECT_FALSE(probe->Get("running")->AsBool());
}

// Ends one wizard by a wrong code and one by Cancel; both must lose their row and their home.
TEST_F(AuthTest, FailedOrCancelledWizardLeavesNothing) {
  Start(kEngineCLI);
  const std::string wrong = Begin();
  WaitURL(wrong);
  EXPECT_EQ(Call("AuthService.Send", Args({wrong, "bad-code"})), "null");
  json::Value done = Done(wrong);
  // The state is the status command's answer and the next line is the CLI's own exit, two separate
  // sources.
  EXPECT_EQ(done.GetString("state"), "logged_out");
  EXPECT_EQ(done.GetString("exitError"), "exit status 1");
  EXPECT_FALSE(done.Get("saved")->AsBool());
  // A null pointer here means that the member is absent, not that it is empty.
  EXPECT_EQ(done.Get("identity"), nullptr);

  const std::string cancelled = Begin();
  WaitURL(cancelled);
  // Shows that the home was really there, so its absence below proves a removal.
  EXPECT_TRUE(std::filesystem::exists(Home(cancelled)));
  EXPECT_EQ(Call("AuthService.Cancel", Args({cancelled})), "null");
  EXPECT_FALSE(Done(cancelled).Get("saved")->AsBool());
  for (const auto& id : {wrong, cancelled}) {
    EXPECT_TRUE(Is(store::GetAccount(core_->Store(), Ctx(), id).error(), store::kNotFound));
    EXPECT_FALSE(std::filesystem::exists(Home(id)));
  }
  EXPECT_EQ(Call("AuthService.Send", Args({cancelled, "x"})),
            "error: ZEK_NOT_FOUND: no login running for this account");
  // Cancelling a sign-in that has already ended is accepted, while Send above is refused.
  EXPECT_EQ(Call("AuthService.Cancel", Args({cancelled})), "null");
}

// Two sign-ins of one account asked for at once start one CLI. An account
// that was not made by the wizard stays when its sign-in fails.
TEST_F(AuthTest, LoginsAtOnceStartOneCLI) {
  Start(kEngineCLI);
  const std::string id = CallAccountID(R"({"name":"Mine","vendor":"anthropic","channel":"sub"})");
  // Holds both threads until the other has arrived, so the two calls overlap as closely as
  // possible.
  std::latch go(2);
  std::string got[2];
  {
    // The threads are joined at the end of this block, so both answers are complete before they
    // are compared.
    std::jthread first([&] {
      go.arrive_and_wait();
      got[0] = Call("AuthService.Login", Args({id}));
    });
    std::jthread second([&] {
      go.arrive_and_wait();
      got[1] = Call("AuthService.Login", Args({id}));
    });
  }
  const std::string busy = "error: ZEK_BUSY: a login for this account is already running";
  // Either call may win, so the busy answers are counted: 0 would mean that two CLIs were started,
  // 2 that none was.
  EXPECT_EQ((got[0] == busy) + (got[1] == busy), 1) << got[0] << "\n" << got[1];
  EXPECT_EQ(Audit("account.login_start").size(), 1u);

  WaitURL(id);
  EXPECT_EQ(Call("AuthService.Cancel", Args({id})), "null");
  json::Value done = Done(id);
  EXPECT_EQ(done.GetString("state"), "logged_out");
  // Saved is true although the account is logged out, because it was not pending and is therefore
  // kept.
  EXPECT_TRUE(done.Get("saved")->AsBool());
  EXPECT_EQ(Get(id).Name, "Mine");
  EXPECT_EQ(Get(id).Auth.State, "logged_out");
  EXPECT_TRUE(std::filesystem::exists(Home(id)));
}

// The account's sign-in page: Claude's in an isolated sign-in browser,
// which test mode refuses; any other vendor's in the system browser.
TEST_F(AuthTest, AccountBrowserByVendor) {
  std::filesystem::create_symlink(std::string(ZEK_SOURCE_DIR) + "/src/engine/testdata/signin/codex",
                                  tmp_ / "bin/codex");
  std::vector<std::string> opened;
  ShellHooks hooks;
  hooks.OpenURL = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return Ok();
  };
  // OpenAccountBrowser looks at this flag for Claude alone, so the other vendor's link still
  // reaches the recording hook.
  hooks.NoExternalOpen = true;
  core_->SetShell(hooks);
  Start(kEngineCLI);
  const std::string claude = Begin("anthropic");
  const std::string codex = Begin("openai");
  WaitURL(claude);
  WaitURL(codex);
  EXPECT_EQ(Call("AuthService.OpenAccountBrowser", Args({claude})),
            "error: ZEK_UNSUPPORTED_ON_THIS_OS: browser disabled in test mode");
  EXPECT_EQ(Call("AuthService.OpenAccountBrowser", Args({codex})), "null");
  // The refused Claude call must not have fallen back to the system browser.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("https://auth.openai.com/oauth/authorize?")) << opened[0];
  for (const auto& id : {claude, codex}) {
    // Ends both CLIs and waits for their threads to report before the test leaves.
    EXPECT_EQ(Call("AuthService.Cancel", Args({id})), "null");
    EXPECT_FALSE(Done(id).Get("saved")->AsBool());
  }
}

// An account deleted while its CLI signs in: once the CLI has exited, the
// home it may have written is removed too.
TEST_F(AuthTest, AccountDeletedDuringSignIn) {
  Start(kEngineCLI);
  const std::string id = Begin();
  WaitURL(id);
  ASSERT_EQ(Call("AccountService.Delete", Args({id})), "null");
  // Running sign-ins are registered apart from the stored accounts, so the session still takes the
  // code after the deletion.
  EXPECT_EQ(Call("AuthService.Send", Args({id, "good-code"})), "null");
  json::Value done = Done(id);
  // With the row gone the status command is not run, so even an accepted code ends as "unknown".
  EXPECT_EQ(done.GetString("state"), "unknown");
  EXPECT_EQ(done.GetString("detail"), "account gone");
  EXPECT_FALSE(done.Get("saved")->AsBool());
  EXPECT_FALSE(std::filesystem::exists(Home(id)));
  // Finish returns early for a missing account, before it would write this entry.
  EXPECT_TRUE(Audit("account.login_end").empty());
}

TEST_F(AuthTest, DemoEngineAndRefusals) {
  Start(kEngineFake);
  const std::string id = Begin();
  // No code is sent: the demo engine completes its sign-in unaided.
  json::Value done = Done(id);
  EXPECT_EQ(done.GetString("state"), "logged_in");
  EXPECT_TRUE(done.GetString("identity").starts_with("fake-")) << json::Write(done);
  EXPECT_EQ(done.GetString("plan"), "max");
  EXPECT_EQ(Get(id).Name, done.GetString("identity"));

  struct Case {
    std::string method, args, want;
  };
  const std::string api = CallAccountID(R"({"name":"K","vendor":"openai","channel":"api"})");
  // The rows stop at different checks. "deepseek" is a known vendor without subscriptions, "grok"
  // is not known at all, and in the last two the demo sign-in is over, so its session and link are
  // gone.
  const Case cases[] = {
      {"AuthService.BeginLogin", R"(["deepseek"])",
       "ZEK_INVALID_ARGUMENT: vendor deepseek has no subscription channel"},
      {"AuthService.BeginLogin", R"(["grok"])", R"(ZEK_INVALID_ARGUMENT: provider: unknown vendor: "grok")"},
      {"AuthService.Login", Args({api}), "ZEK_INVALID_ARGUMENT: API accounts take a key, not a CLI login"},
      {"AuthService.Login", Args({"nope"}), "ZEK_NOT_FOUND: store: not found"},
      {"AuthService.Send", Args({id, "x"}), "ZEK_NOT_FOUND: no login running for this account"},
      {"AuthService.OpenAccountBrowser", Args({id}), "ZEK_NOT_FOUND: no active login URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.args), "error: " + c.want) << c.method << c.args;

  // Every account in list order: the subscription by its CLI, the API
  // account by its key.
  auto all = json::Parse(Call("AuthService.ProbeAll", "[]"));
  ASSERT_TRUE(all && all->IsArray());
  // The demo account and the API account; the refused BeginLogin calls added none.
  ASSERT_EQ(all->Items().size(), 2u);
  EXPECT_EQ(all->Items()[0].GetString("state"), "logged_in");
  EXPECT_EQ(all->Items()[0].GetString("hint"), "fake login (ZEK_ENGINE=fake)");
  EXPECT_EQ(all->Items()[1].GetString("accountId"), api);
  EXPECT_EQ(all->Items()[1].GetString("detail"), "no key registered");
}

TEST_F(AuthTest, WithoutEngine) {
  Start(kEngineNone);
  const std::string sub = CallAccountID(R"({"name":"K","vendor":"anthropic","channel":"sub"})");
  // Lets the events of saving the account arrive and drops them, so the check further down sees
  // only what the calls below cause.
  Sync();
  events_->Clear();
  EXPECT_EQ(Call("AuthService.BeginLogin", R"(["anthropic"])"),
            "error: ZEK_ENGINE_NOT_CONNECTED: engine is not connected (none)");
  EXPECT_EQ(Call("AuthService.Login", Args({sub})), "error: ZEK_ENGINE_NOT_CONNECTED: engine is not connected (none)");
  // The middle piece needs the delimiter j, because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(Call("AuthService.Probe", Args({sub})),
            R"({"accountId":")" + sub +
                R"j(","state":"unknown","detail":"engine is not connected (none)","checkedAt":"","hint":"",)j"
                R"("canLogin":false,"running":false})");
  // A probe without an engine announces nothing, and the next line shows that it stores nothing
  // either.
  EXPECT_TRUE(Sync().empty());
  EXPECT_EQ(Get(sub).Auth.Detail, "");
  // BeginLogin refused before it stored a pending account.
  EXPECT_EQ(Call("AccountService.List", "[]").find("Anthropic #"), std::string::npos);
}

// Goes through three shells in turn: both hooks attached, the same hooks in test mode, and no
// hooks.
TEST_F(AuthTest, OpeningLinksAndWindows) {
  std::vector<std::string> opened;
  ShellHooks hooks;
  hooks.OpenURL = [&](const std::string& url) -> Status {
    // The prefix tells which of the two hooks was called.
    opened.push_back("url " + url);
    return Ok();
  };
  hooks.OpenLoginWindow = [&](const std::string& title, const std::string& url) -> Status {
    opened.push_back("window " + title + " " + url);
    return Ok();
  };
  core_->SetShell(hooks);
  Start();
  EXPECT_EQ(Call("AuthService.OpenURL", R"(["http://x"])"), "error: ZEK_INVALID_ARGUMENT: only https links");
  EXPECT_EQ(Call("AuthService.OpenLoginWindow", R"(["t","http://x"])"),
            "error: ZEK_INVALID_ARGUMENT: only https links");
  EXPECT_EQ(Call("AuthService.OpenURL", R"(["https://x.test/a"])"), "null");
  // A title of two spaces counts as blank and becomes "Login".
  EXPECT_EQ(Call("AuthService.OpenLoginWindow", R"(["  ","https://x.test/"])"), "null");
  EXPECT_EQ(Call("AuthService.OpenLoginWindow", R"(["Sign in","https://x.test/b"])"), "null");
  EXPECT_EQ(opened, (std::vector<std::string>{"url https://x.test/a", "window Login https://x.test/",
                                              "window Sign in https://x.test/b"}));
  // The subject before the bar is empty, as no account is named. The refused http link left no
  // entry.
  EXPECT_EQ(Audit("account.login_window"), (std::vector<std::string>{"|Login", "|Sign in"}));

  Reopen();
  ShellHooks test_mode = hooks;
  test_mode.NoExternalOpen = true;
  core_->SetShell(test_mode);
  Start();
  EXPECT_EQ(Call("AuthService.OpenLoginWindow", R"(["t","https://x.test/"])"),
            "error: ZEK_UNSUPPORTED_ON_THIS_OS: no window host attached");
  // Test mode blocks the login window but not this call, which goes to the hook as before.
  EXPECT_EQ(Call("AuthService.OpenURL", R"(["https://x.test/c"])"), "null");

  Reopen();
  Start();
  // No hooks were set after this reopening, so each call names the opener it lacks.
  EXPECT_EQ(Call("AuthService.OpenURL", R"(["https://x.test/"])"),
            "error: ZEK_UNSUPPORTED_ON_THIS_OS: no browser opener attached");
  EXPECT_EQ(Call("AuthService.OpenLoginWindow", R"(["t","https://x.test/"])"),
            "error: ZEK_UNSUPPORTED_ON_THIS_OS: no window host attached");
}

}  // namespace
}  // namespace zek::app
