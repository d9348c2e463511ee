/*
 * Checks the driver table, its override rules, the private CLI homes and the availability reports,
 * against the real built-in document and real files. MustLoad gives the table tests their starting
 * point; the merge test then changes copies of built-in entries by hand and compares them whole,
 * so an unintended change to another member shows up. The availability test sets HOME, PATH and
 * the npm prefix itself, since results otherwise depend on what the host has installed.
 */
#include "engine/clitable.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/testutil_test.h"

namespace zek::engine {
namespace {

using testing::EnvGuard;
using testing::NpmInstall;
using testing::StandIn;
using testing::TempDir;
using testing::WriteFile;

// A fatal ASSERT needs a function returning void, so a failed load is recorded here and the caller
// goes on with an empty table.
CLITable MustLoad(std::string_view override_doc = {}) {
  auto t = LoadCLITable(override_doc);
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : CLITable{};
}

TEST(CLITable, BuiltIn) {
  CLITable t = MustLoad();
  std::vector<std::string> keys;
  // The key list is taken first because operator[] below would quietly add an empty entry for an
  // absent vendor.
  for (const auto& [k, v] : t) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"anthropic", "google", "openai"}));

  const VendorCLI& a = t["anthropic"];
  EXPECT_EQ(a.Bin, "claude");
  EXPECT_EQ(a.Args, (json::List<std::string>{"-p", "--output-format", "json"}));
  EXPECT_TRUE(a.Stdin);
  EXPECT_EQ(a.ModelFlag, "--model");
  EXPECT_EQ(a.SystemFlag, "--append-system-prompt");
  EXPECT_EQ(a.ResumeFlag, "--resume");
  EXPECT_EQ(a.ReadOnlyArgs, (json::List<std::string>{"--permission-mode", "plan"}));
  EXPECT_EQ(a.WriteArgs, (json::List<std::string>{"--permission-mode", "acceptEdits"}));
  EXPECT_EQ(a.HomeEnv, "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(a.StatusArgs, (json::List<std::string>{"auth", "status"}));
  EXPECT_EQ(a.LoginArgs, (json::List<std::string>{"auth", "login"}));
  EXPECT_TRUE(a.SuppressBrowser);
  EXPECT_EQ(a.Parser, "claude");
  EXPECT_EQ(a.Env, (DriverMap<std::string>{{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                           {"DISABLE_AUTOUPDATER", "1"},
                                           {"DISABLE_TELEMETRY", "1"}}));
  EXPECT_EQ(a.SpeedEnv.at("deep"), (DriverMap<std::string>{{"MAX_THINKING_TOKENS", "32000"}}));
  EXPECT_EQ(a.ModelArg.size(), 5u);
  EXPECT_EQ(a.ModelArg.at("haiku45"), "claude-haiku-4-5-20251001");
  EXPECT_EQ(a.Identity, (IdentitySpec{"json", "email", "subscriptionType", "orgName"}));
  EXPECT_FALSE(a.LoginNote.empty());

  const VendorCLI& o = t["openai"];
  EXPECT_EQ(o.Args, (json::List<std::string>{"exec", "--json", "--skip-git-repo-check", "-"}));
  EXPECT_EQ(o.WorkdirFlag, "-C");
  EXPECT_EQ(o.HomeEnv, "CODEX_HOME");
  EXPECT_EQ(o.LoginArgs, (json::List<std::string>{"login"}));
  EXPECT_EQ(o.SpeedArgs.at("fast"), (json::List<std::string>{"-c", "model_reasoning_effort=\"low\""}));
  EXPECT_EQ(o.SpeedArgs.at("std"), (json::List<std::string>{"-c", "model_reasoning_effort=\"medium\""}));
  EXPECT_EQ(o.ModelArg.at("gpt56sol"), "gpt-5.6-sol");
  EXPECT_EQ(o.Identity, IdentitySpec{});

  const VendorCLI& g = t["google"];
  // The empty text after -p is an argument in its own right and must come through decoding.
  EXPECT_EQ(g.Args, (json::List<std::string>{"-p", "", "--output-format", "json"}));
  EXPECT_TRUE(g.Stdin);
  EXPECT_TRUE(g.ReadOnlyArgs.empty());
  EXPECT_EQ(g.WriteArgs, (json::List<std::string>{"--yolo"}));
  EXPECT_EQ(g.HomeEnv, "");
  EXPECT_TRUE(g.StatusArgs.empty());
  EXPECT_TRUE(g.LoginArgs.empty());
  EXPECT_FALSE(g.SuppressBrowser);
  EXPECT_EQ(g.ModelArg.at("gem3pro"), "gemini-2.5-pro");
}

TEST(CLITable, OverrideMerges) {
  const CLITable base = MustLoad();
  // Members unknown to the table, "_comment" and "_note", are skipped whatever value they hold.
  // Null acts by type: it clears the map env, leaves the text loginNote alone and makes the list
  // under speedArgs.deep null.
  CLITable t = MustLoad(R"({"_comment":"mine","vendors":{
    "anthropic":{"modelArg":{"opus5":"claude-opus-5-x"},"_note":{"deep":[1]},"speedEnv":{"fast":{"X":"1"}}},
    "openai":{"args":[],"env":null,"loginNote":null,"speedArgs":{"deep":null}},
    "xai":{"bin":"grok","args":["{prompt}"],"identity":{"email":"mail"}}}})");

  VendorCLI a = base.at("anthropic");
  a.ModelArg["opus5"] = "claude-opus-5-x";
  a.SpeedEnv["fast"] = DriverMap<std::string>{{"X", "1"}};  // the speed's map is replaced whole
  EXPECT_EQ(t.at("anthropic"), a);

  const VendorCLI& o = t.at("openai");
  EXPECT_TRUE(o.Args.empty());
  // An empty list replaces the built-in arguments without becoming null, unlike the null given for
  // speedArgs.deep.
  EXPECT_FALSE(o.Args.IsNull());
  EXPECT_TRUE(o.Env.empty());
  EXPECT_EQ(o.LoginNote, base.at("openai").LoginNote);  // null leaves a text unchanged
  EXPECT_TRUE(o.SpeedArgs.at("deep").IsNull());
  EXPECT_EQ(o.SpeedArgs.at("fast"), base.at("openai").SpeedArgs.at("fast"));

  // xai has no built-in entry, so the expected value starts from defaults; Identity.Format stays
  // empty because only email is given.
  VendorCLI x;
  x.Bin = "grok";
  x.Args = {"{prompt}"};
  x.Identity.Email = "mail";
  EXPECT_EQ(t.at("xai"), x);
  EXPECT_EQ(t.at("google"), base.at("google"));

  // Null values leave the table as built in.
  EXPECT_EQ(MustLoad(R"({"vendors":null})"), base);
  EXPECT_EQ(MustLoad(R"({"other":1})"), base);
  EXPECT_EQ(MustLoad(R"({"vendors":{"google":null}})"), base);
}

TEST(CLITable, OverrideFailures) {
  struct Case {
    std::string doc;
    std::string prefix;  // of the error text
  };
  // The first three fail while the whole document is decoded, the next three while one vendor's
  // entry is, so its name is in the text. The last two decode well and fail on the name:
  // "Anthropic" is refused because case counts.
  const std::vector<Case> cases = {
      {R"({"vendors":[]})", "engine: cli.json override: json: "},
      {R"({"vendors":{}} trailing)", "engine: cli.json override: "},
      {"not json", "engine: cli.json override: "},
      {R"({"vendors":{"anthropic":{"stdin":"yes"}}})", "engine: cli.json override anthropic: json: "},
      {R"({"vendors":{"openai":[1]}})", "engine: cli.json override openai: json: "},
      {R"({"vendors":{"google":{"speedArgs":{"fast":"-x"}}}})", "engine: cli.json override google: json: "},
      {R"({"vendors":{"mistral":{"bin":"m"}}})", "provider: unknown vendor: \"mistral\""},
      {R"({"vendors":{"Anthropic":{}}})", "provider: unknown vendor: \"Anthropic\""},
  };
  for (const auto& c : cases) {
    auto t = LoadCLITable(c.doc);
    ASSERT_FALSE(t) << c.doc;
    EXPECT_EQ(t.error().Text().substr(0, c.prefix.size()), c.prefix) << t.error().Text();
  }
  EXPECT_TRUE(Is(LoadCLITable(R"({"vendors":{"mistral":{}}})").error(), provider::ErrUnknownVendor));
}

TEST(CLITable, ReadOverride) {
  TempDir d;
  EXPECT_EQ(ReadOverride(d.path()), "");
  WriteFile(d / "cli.json", "");
  EXPECT_EQ(ReadOverride(d.path()), "");
  EXPECT_EQ(MustLoad(ReadOverride(d.path())), MustLoad());  // an empty file is no file
  WriteFile(d / "cli.json", R"({"vendors":{}})");
  EXPECT_EQ(ReadOverride(d.path()), R"({"vendors":{}})");
  std::filesystem::remove(d / "cli.json");
  std::filesystem::create_directory(d / "cli.json");
  EXPECT_EQ(ReadOverride(d.path()), "");
  std::filesystem::remove(d / "cli.json");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((d / "cli.json").c_str(), 0600), 0);
  EXPECT_EQ(ReadOverride(d.path()), "");  // never waited on
}

TEST(CLITable, HomeDir) {
  EXPECT_EQ(HomeDir("/data", "acct-1"), "/data/cli-home/acct-1");
  EXPECT_EQ(HomeDir("/data/", ""), "/data/cli-home/_default");
  EXPECT_EQ(HomeDir("/data/x/../y", "a.b c:d/e\\f"), "/data/y/cli-home/a_b_c_d_e_f");
  // Dots are replaced before the path is cleaned, so ".." becomes the folder name "__" and does
  // not step up to /data.
  EXPECT_EQ(HomeDir("/data", ".."), "/data/cli-home/__");
  // The length is given because the text holds a NUL, where a plain literal would end.
  EXPECT_EQ(HomeDir("/data", std::string("a\0b", 3)), "/data/cli-home/a_b");
  EXPECT_EQ(SanitizeName("ok\xff\xfe-é"), "ok\uFFFD\uFFFD-é");
}

TEST(CLITable, MakeHome) {
  TempDir d;
  ::umask(0);
  std::string home = HomeDir(d.path(), "acct");
  // With the umask at 0 nothing is masked off, so a mode of 0700 can only come from MakeHome
  // itself.
  ASSERT_TRUE(MakeHome(home));
  ::umask(022);
  for (const std::string& p : {d / "cli-home", home}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(MakeHome(home));  // already there
  WriteFile(d / "cli-home/file", "");
  // The walk gets past cli-home, then meets a file named "file": mkdir reports EEXIST, stat shows
  // no folder, and the error names that element, not the full path.
  auto st = MakeHome(d / "cli-home/file/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir " + (d / "cli-home/file") + ": not a directory");
}

TEST(CLITable, Availability) {
  TempDir tmp;
  EnvGuard env;
  env.Set("HOME", tmp / "home");
  env.Set("NPM_CONFIG_PREFIX", std::nullopt);
  env.Set("npm_config_prefix", std::nullopt);
  env.Set("PATH", tmp / "bin");

  CLITable t = MustLoad();
  EXPECT_EQ(DescribeTable(t, LookCLIPath),
            (std::vector<std::string>{"anthropic: claude → missing", "deepseek: (no driver)",
                                      "google: gemini → missing", "openai: codex → missing", "xai: (no driver)"}));
  EXPECT_TRUE(AvailableVendors(t, LookCLIPath).empty());
  // The driver's program name comes back even when nothing is found; without a driver the text is
  // empty.
  EXPECT_EQ(Available(t, LookCLIPath, "openai"), std::make_pair(std::string("codex"), false));
  EXPECT_EQ(Available(t, LookCLIPath, "xai"), std::make_pair(std::string(), false));

  // Installed while the program runs: found by the next call.
  StandIn(tmp / "bin/codex");
  StandIn(tmp / "bin/grok");
  StandIn(tmp / "nodebin/node");
  env.Set("PATH", tmp / "bin:" + tmp / "nodebin");
  env.Set("NPM_CONFIG_PREFIX", tmp / "global");
  std::string entry = NpmInstall(tmp / "global", "@google/gemini-cli", "gemini", "dist/index.js");
  // Only xai needs the reload, as its driver comes from the override; codex and gemini would be
  // found with the old table.
  t = MustLoad(R"({"vendors":{"xai":{"bin":"grok"}}})");
  // The fixed vendor order applies here, unlike the sorted lines of DescribeTable.
  EXPECT_EQ(AvailableVendors(t, LookCLIPath), (std::vector<std::string>{"openai", "google", "xai"}));
  // The package's entry is JavaScript, so the program reported is Node.js.
  EXPECT_EQ(Available(t, LookCLIPath, "google"), std::make_pair(tmp / "nodebin/node", true));
  EXPECT_EQ(DescribeTable(t, LookCLIPath),
            (std::vector<std::string>{"anthropic: claude → missing", "deepseek: (no driver)",
                                      "google: gemini → " + (tmp / "nodebin/node"),
                                      "openai: codex → " + (tmp / "bin/codex"), "xai: grok → " + (tmp / "bin/grok")}));
}

}  // namespace
}  // namespace zek::engine
