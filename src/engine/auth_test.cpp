#include "engine/auth.h"
#include "engine/cli_internal.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/login.h"
#include "engine/signin_fixture_test.h"

namespace zek::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SignInTest;
using testing::WriteFile;

TEST_F(SignInTest, VendorWithoutDriver) {
  for (std::string vendor : {"xai", "deepseek"}) {
    AuthProbe p = auth.AuthStatus(Ctx(), vendor, "acct");
    EXPECT_EQ(p, (AuthProbe{vendor, "acct", "", "no_cli", "no CLI driver for vendor " + vendor, ""}));
    EXPECT_EQ(auth.CLIInfo(vendor), (CLIInfo{.Vendor = vendor, .Note = "no CLI driver for vendor " + vendor}));
    EXPECT_EQ(auth.LoginHint(vendor, "acct"), "");
    EXPECT_EQ(auth.IdentitySpecFor(vendor), IdentitySpec{});
  }
  // An entry whose bin is empty counts as none.
  auth.Table["xai"] = VendorCLI{.HomeEnv = "XAI_HOME"};
  EXPECT_EQ(auth.AuthStatus(Ctx(), "xai", "acct").Detail, "no CLI driver for vendor xai");
  EXPECT_FALSE(std::filesystem::exists(auth.DataDir));
}

// The vendor without status or sign-in command and without home variable.
TEST_F(SignInTest, VendorWithoutStatusCommand) {
  const std::string note = auth.Table["google"].LoginNote;
  // Not located: "no_cli" wins over the missing status command.
  AuthProbe miss = auth.AuthStatus(Ctx(), "google", "acct");
  EXPECT_EQ(miss.State, "no_cli");
  EXPECT_EQ(miss.Detail, "gemini unavailable: exec: \"gemini\": executable file not found in $PATH");
  EXPECT_FALSE(auth.CLIInfo("google").Available);

  testing::StandIn(tmp / "bin/gemini");
  programs["gemini"] = tmp / "bin/gemini";
  AuthProbe p = auth.AuthStatus(Ctx(), "google", "acct");
  EXPECT_EQ(p, (AuthProbe{"google", "acct", "", "unknown", "gemini has no status command; " + note, ""}));
  EXPECT_EQ(auth.CLIInfo("google"), (CLIInfo{"google", "gemini", tmp / "bin/gemini", true, false, false, false, note}));
  EXPECT_EQ(auth.LoginHint("google", "acct"), "gemini   # " + note);
  EXPECT_FALSE(std::filesystem::exists(auth.DataDir));  // no home without a home variable
}

TEST_F(SignInTest, DescriptionAndHint) {
  CLIInfo info = auth.CLIInfo("anthropic");
  EXPECT_EQ(info, (CLIInfo{"anthropic", "claude", programs["claude"], true, true, true, true,
                           auth.Table["anthropic"].LoginNote}));
  EXPECT_EQ(auth.LoginHint("anthropic", "acct-1"), "CLAUDE_CONFIG_DIR=" + Home("acct-1") + " claude auth login");
  EXPECT_EQ(auth.LoginHint("openai", ""), "CODEX_HOME=" + auth.DataDir + "/cli-home/_default codex login");
  EXPECT_EQ(auth.IdentitySpecFor("anthropic"), (IdentitySpec{"json", "email", "subscriptionType", "orgName"}));
  EXPECT_EQ(auth.IdentitySpecFor("openai"), IdentitySpec{});

  // A home path a shell would split or expand is quoted, so the hint can be
  // pasted as it stands.
  auth.DataDir = tmp / "my data";
  EXPECT_EQ(auth.LoginHint("anthropic", "it's$HOME"),
            "CLAUDE_CONFIG_DIR='" + tmp.path() + "/my data/cli-home/it'\\''s$HOME' claude auth login");
}

TEST_F(SignInTest, DescriptionOfAnNpmInstall) {
  std::string entry = testing::NpmInstall(tmp / "npm", "@anthropic-ai/claude-code", "claude", "cli.js");
  programs["claude"] = tmp / "npm/bin/claude";
  programs["node"] = "/usr/bin/node";
  CLIInfo info = auth.CLIInfo("anthropic");
  EXPECT_TRUE(info.Available);
  EXPECT_EQ(info.Path, entry);  // the entry script, not Node.js
}

TEST_F(SignInTest, StatusByExitCode) {
  struct Case {
    std::string vendor, mode, state, detail;
  };
  const std::vector<Case> cases = {
      {"anthropic", "", "logged_out", "claude auth status → exit 1（未登录）"},
      {"openai", "", "logged_out", "codex login status → exit 1（未登录）"},
      {"anthropic", "exit2", "unknown", "claude auth status: exit status 2"},
      {"anthropic", "bulky", "logged_in", "claude auth status → exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor + " " + c.mode);
    SetMode(c.vendor, c.mode);
    AuthProbe p = auth.AuthStatus(Ctx(), c.vendor, "acct.1");
    EXPECT_EQ(p.Vendor, c.vendor);
    EXPECT_EQ(p.AccountID, "acct.1");
    EXPECT_EQ(p.HomeDir, auth.DataDir + "/cli-home/acct_1");
    EXPECT_EQ(p.State, c.state);
    EXPECT_EQ(p.Detail, c.detail);
    struct stat st {};
    ASSERT_EQ(::stat(p.HomeDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Standard output and standard error in one text, cut to 64 KiB.
  SetMode("anthropic", "bulky");
  EXPECT_EQ(auth.AuthStatus(Ctx(), "anthropic", "a").Output, std::string(65536, 'x'));
  SetMode("openai", "");
  EXPECT_EQ(auth.AuthStatus(Ctx(), "openai", "a").Output, "Not logged in\n");
  // The empty account probes in the shared "_default" home.
  EXPECT_EQ(auth.AuthStatus(Ctx(), "openai", "").HomeDir, auth.DataDir + "/cli-home/_default");
}

TEST_F(SignInTest, StatusThatDoesNotEnd) {
  SetMode("anthropic", "hang");
  const std::string detail = "claude auth status timed out after 45s";
  // The caller cancels during the probe.
  auto [ctx, cancel] = WithCancel(Ctx());
  std::thread canceller([&] {
    EXPECT_TRUE(zek::testing::Eventually([&] { return std::filesystem::exists(Home("acct") + "/status.hanging"); }));
    cancel();
  });
  auto start = Clock::now();
  AuthProbe p = auth.AuthStatus(ctx, "anthropic", "acct");
  canceller.join();
  EXPECT_LT(Clock::now() - start, 30s);  // not the probe's own 45 s
  EXPECT_EQ(p.State, "unknown");
  EXPECT_EQ(p.Detail, detail);
  // A caller's deadline ends it the same way.
  auto [dctx, dcancel] = WithTimeout(Ctx(), 300ms);
  p = auth.AuthStatus(dctx, "anthropic", "acct");
  EXPECT_EQ(p.State, "unknown");
  EXPECT_EQ(p.Detail, detail);
}

TEST_F(SignInTest, StatusFailures) {
  // The home cannot be created: a file stands where the data folder goes.
  WriteFile(auth.DataDir, "not a folder");
  AuthProbe p = auth.AuthStatus(Ctx(), "anthropic", "acct");
  EXPECT_EQ(p.State, "unknown");
  EXPECT_EQ(p.Detail, "create cli home: mkdir " + auth.DataDir + ": not a directory");

  // The program found cannot be started.
  auth.DataDir = tmp / "data2";
  WriteFile(tmp / "bin/claude", "#!/bin/sh\nexit 0\n", 0644);
  programs["claude"] = tmp / "bin/claude";
  p = auth.AuthStatus(Ctx(), "anthropic", "acct");
  EXPECT_EQ(p.State, "unknown");
  EXPECT_EQ(p.Detail, "claude auth status: fork/exec " + tmp.path() + "/bin/claude: permission denied");
  EXPECT_EQ(p.Output, "");
}

TEST_F(SignInTest, ProbesOfOneHomeTakeTurns) {
  SetMode("anthropic", "serial");
  std::vector<std::future<AuthProbe>> probes;
  for (int i = 0; i < 3; i++) {
    probes.push_back(std::async(std::launch::async, [&] { return auth.AuthStatus(Ctx(), "anthropic", "acct"); }));
  }
  for (auto& f : probes) EXPECT_EQ(f.get().Detail, "claude auth status → exit 1（未登录）");
  // The lock is the home's: while one home is held, its probes wait (here
  // until the caller's deadline) and other homes are probed.
  auto held = HomeLock::Acquire(Ctx(), Home("a"), HomeLock::Use::kProbe);
  ASSERT_TRUE(held);
  EXPECT_EQ(auth.AuthStatus(Ctx(), "anthropic", "b").State, "logged_out");
  auto [ctx, cancel] = WithTimeout(Ctx(), 200ms);
  EXPECT_EQ(auth.AuthStatus(ctx, "anthropic", "a").Detail, "claude auth status timed out after 45s");
  held->Release();
  EXPECT_EQ(auth.AuthStatus(Ctx(), "anthropic", "a").State, "logged_out");
}

TEST_F(SignInTest, ProbeBesideASignIn) {
  SetMode("anthropic", "serial");
  // A sign-in started while a probe runs waits for it.
  auto probe = std::async(std::launch::async, [&] { return auth.AuthStatus(Ctx(), "anthropic", "acct"); });
  const std::string running = Home("acct") + "/probe.running";
  ASSERT_TRUE(zek::testing::Eventually([&] { return std::filesystem::exists(running); }));
  auto session = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_FALSE(std::filesystem::exists(running));
  EXPECT_EQ(probe.get().State, "logged_out");

  // While the sign-in runs, a probe of its home answers at once; other homes
  // are probed as usual.
  AuthProbe busy = auth.AuthStatus(Ctx(), "anthropic", "acct");
  EXPECT_EQ(busy,
            (AuthProbe{"anthropic", "acct", Home("acct"), "unknown", "claude auth status: sign-in in progress", ""}));
  EXPECT_EQ(auth.AuthStatus(Ctx(), "anthropic", "other").State, "logged_out");
  // And so does a second sign-in.
  auto second = auth.StartLogin(Ctx(), "anthropic", "acct");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLoginRunning));

  (*session)->Cancel();
  EXPECT_EQ(auth.AuthStatus(Ctx(), "anthropic", "acct").State, "logged_out");
}

TEST_F(SignInTest, Environment) {
  int asked = 0;
  auth.ProxyFor = [&]() -> std::optional<provider::ProxyEndpoint> {
    ++asked;
    return provider::ProxyEndpoint{"http://127.0.0.1:7890", ""};
  };
  auto env = EnvWith(auth, "anthropic", "acct", {{"BROWSER", "none"}, {"DISPLAY", ""}, {"DISABLE_TELEMETRY", "0"}});
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=" + Home("acct")));
  EXPECT_TRUE(has("DISABLE_AUTOUPDATER=1"));
  EXPECT_TRUE(has("DISABLE_TELEMETRY=0"));  // the extra pair replaces the driver's
  EXPECT_TRUE(has("BROWSER=none"));
  EXPECT_TRUE(has("DISPLAY="));
  EXPECT_TRUE(has("HTTPS_PROXY=http://127.0.0.1:7890"));
  EXPECT_EQ(asked, 1);

  // The proxy of the moment is asked once per probe.
  asked = 0;
  auth.AuthStatus(Ctx(), "anthropic", "acct");
  auth.AuthStatus(Ctx(), "xai", "acct");  // no child, no question
  EXPECT_EQ(asked, 1);

  // Without a function, the fixed proxy; without either, none.
  auth.ProxyFor = nullptr;
  auth.Proxy = provider::ProxyEndpoint{"http://proxy.local:3128", "corp.local"};
  env = EnvWith(auth, "openai", "acct");
  EXPECT_TRUE(has("NO_PROXY=corp.local"));
  EXPECT_TRUE(has("CODEX_HOME=" + Home("acct")));
  auth.Proxy.reset();
  env = EnvWith(auth, "xai", "acct");
  EXPECT_FALSE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HTTP"); }));
}

TEST_F(SignInTest, RemoveHome) {
  EXPECT_TRUE(auth.RemoveHome(""));
  EXPECT_TRUE(auth.RemoveHome("never-made"));

  // The default home is never removed this way.
  ASSERT_TRUE(MakeHome(Home("")));
  EXPECT_TRUE(auth.RemoveHome(""));
  EXPECT_TRUE(std::filesystem::exists(Home("")));

  // Everything beneath goes; what a link points to stays.
  const std::string home = Home("acct");
  WriteFile(home + "/sub/deeper/file", "x");
  WriteFile(tmp / "outside/keep", "kept");
  testing::Symlink(tmp / "outside", home + "/link-to-outside");
  EXPECT_TRUE(auth.RemoveHome("acct"));
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_EQ(testing::ReadAll(tmp / "outside/keep"), "kept");

  // A home that is itself a link: the link goes, not its target.
  testing::Symlink(tmp / "outside", Home("linked"));
  EXPECT_TRUE(auth.RemoveHome("linked"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Home("linked"))));
  EXPECT_TRUE(std::filesystem::exists(tmp / "outside/keep"));

  // A "cli-home" folder that is a link: nothing beneath its target goes.
  std::filesystem::remove_all(auth.DataDir + "/cli-home");
  WriteFile(tmp / "elsewhere/acct/keep", "kept");
  testing::Symlink(tmp / "elsewhere", auth.DataDir + "/cli-home");
  auto st = auth.RemoveHome("acct");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + auth.DataDir + "/cli-home: not a directory");
  EXPECT_EQ(testing::ReadAll(tmp / "elsewhere/acct/keep"), "kept");
}

// The router hands every sign-in operation to its CLI runner.
TEST_F(SignInTest, RouterForwardsToTheRunner) {
  auto runner = std::make_shared<CLIRunner>(auth);
  Router router(runner, nullptr);
  EXPECT_EQ(router.AuthStatus(Ctx(), "anthropic", "acct").Detail, "claude auth status → exit 1（未登录）");
  EXPECT_EQ(router.CLIInfo("openai").Bin, "codex");
  EXPECT_EQ(router.LoginHint("xai", "acct"), "");
  auto none = router.StartLogin(Ctx(), "xai", "acct");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "engine: no CLI driver for vendor xai");
  EXPECT_TRUE(router.RemoveHome("acct"));
  EXPECT_FALSE(std::filesystem::exists(Home("acct")));
}

TEST(ParseIdentity, Outputs) {
  struct Case {
    std::string format, email, plan, org, output;
    Identity want;
  };
  const std::string object =
      R"({"email": " ada@example.com ", "subscriptionType": "max", "orgName": "Engines", "n": 3})";
  const std::vector<Case> cases = {
      {"json",
       "email",
       "subscriptionType",
       "orgName",
       "Status:\n" + object + "\ndone",
       {"ada@example.com", "max", "Engines"}},
      {"json", "email", "n", "", object, {"ada@example.com", "", ""}},            // a number, an empty name
      {"json", "Email", "subscriptionType", "missing", object, {"", "max", ""}},  // names match exactly
      {"JSON", "email", "subscriptionType", "orgName", object, {}},
      {"", "email", "subscriptionType", "orgName", object, {}},
      {"json", "email", "subscriptionType", "orgName", object + " " + object, {}},  // two objects
      {"json", "email", "subscriptionType", "orgName", "no object here", {}},
      {"json", "email", "subscriptionType", "orgName", "} before {", {}},
      {"json", "email", "subscriptionType", "orgName", "[1, {\"email\": \"x\"}]", {"x", "", ""}},
      {"json",
       "email",
       "",
       "",
       R"({"email": "\u00e9\u0000 ", "nested": {"email": "inner"}})",
       {std::string("\xc3\xa9\0", 3), "", ""}},
      {"json", "email", "", "", "{\"email\": \"a\xff\"}", {"a\xef\xbf\xbd", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIdentity(c.format, c.email, c.plan, c.org, c.output), c.want) << c.output;
  }
}

}  // namespace
}  // namespace zek::engine
