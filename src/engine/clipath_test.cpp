/*
 * Checks how a CLI name becomes the program and leading arguments that are started, using real
 * files, symlinks and environment variables in a temporary folder. The fixture first points HOME
 * and PATH into that folder and drops the npm prefix, so a test plants the programs it wants
 * found. Tests call LookCLIPath for the search alone, ResolveCLI for search and launch form
 * together, and CLILaunchPath when the launcher's path is already known.
 */
#include "engine/clipath.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/testutil_test.h"
#include "platform/process.h"

namespace zek::engine {
namespace {

using testing::EnvGuard;
using testing::NpmInstall;
using testing::StandIn;
using testing::Symlink;
using testing::TempDir;
using testing::WriteFile;

// A clean search environment: PATH of the given folders, HOME in the temp
// folder, no npm prefix.
class CLIPathTest : public ::testing::Test {
 protected:
  // Both spellings of the prefix variable are dropped, since one inherited from the host would add
  // a search folder. Node.js is planted in nodebin, which is not on PATH yet; a test that needs it
  // adds the folder with SetPath.
  void SetUp() override {
    env.Set("HOME", tmp / "home");
    env.Set("NPM_CONFIG_PREFIX", std::nullopt);
    env.Set("npm_config_prefix", std::nullopt);
    SetPath({tmp / "bin"});
    StandIn(tmp / "nodebin/node");
  }
  // The separator goes before every element but the first, so an empty first element survives:
  // {"", "/nonexistent"} gives ":/nonexistent".
  void SetPath(const std::vector<std::string>& dirs) {
    std::string p;
    for (size_t i = 0; i < dirs.size(); ++i) p += (i ? ":" : "") + dirs[i];
    env.Set("PATH", p);
  }
  TempDir tmp;
  EnvGuard env;
};

TEST_F(CLIPathTest, ProgramOnPath) {
  StandIn(tmp / "bin/claude");
  auto p = LookCLIPath("claude");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, tmp / "bin/claude");
  auto l = ResolveCLI(LookCLIPath, "claude");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (CLILaunch{tmp / "bin/claude", {}}));

  // Not executable, or a folder: not a program.
  WriteFile(tmp / "bin/codex", "#!/bin/sh\n", 0644);
  std::filesystem::create_directories(tmp / "bin/gemini");
  for (const char* name : {"codex", "gemini", "nothere"}) {
    auto miss = LookCLIPath(name);
    ASSERT_FALSE(miss) << name;
    EXPECT_EQ(miss.error().Text(), fmt::format("exec: \"{}\": executable file not found in $PATH", name));
    EXPECT_TRUE(Is(miss.error(), platform::kErrNotFound));
    EXPECT_EQ(Classify(miss.error()), "tool");
  }
}

// The working folder holds a claude and PATH begins with an empty element, which a POSIX shell
// reads as the current folder. Finding the copy under HOME shows that the element was passed over.
TEST_F(CLIPathTest, CurrentFolderNeverSearched) {
  StandIn(tmp / "bin/claude");
  StandIn(tmp / "home/.local/bin/claude");
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp / "bin");
  SetPath({"", "/nonexistent"});
  auto p = LookCLIPath("claude");
  // The working folder belongs to the whole process, so it is put back before an ASSERT can leave
  // the test.
  std::filesystem::current_path(cwd);
  // The current folder is never searched.
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, tmp / "home/.local/bin/claude");
}

TEST_F(CLIPathTest, FurtherFolders) {
  // ~/.local/bin when not on PATH.
  StandIn(tmp / "home/.local/bin/codex");
  auto p = LookCLIPath("codex");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, tmp / "home/.local/bin/codex");

  // A name holding a separator is not looked for elsewhere.
  auto q = LookCLIPath("sub/codex");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "exec: \"sub/codex\": no such file or directory");

  // npm's configured prefix, from the environment or from ~/.npmrc.
  StandIn(tmp / "npm-env/bin/gemini");
  env.Set("npm_config_prefix", tmp / "npm-env");
  EXPECT_EQ(LookCLIPath("gemini").value_or(""), tmp / "npm-env/bin/gemini");
  env.Set("npm_config_prefix", std::nullopt);
  // With the variable gone the same program is no longer found, so the prefix is read anew at each
  // lookup.
  EXPECT_FALSE(LookCLIPath("gemini"));
  StandIn(tmp / "home/npm-rc/bin/gemini");
  // The prefix line must be picked out after a comment and another setting, with blanks around "="
  // and "~" standing for HOME: ~/npm-rc leads to home/npm-rc/bin.
  WriteFile(tmp / "home/.npmrc", "; settings\nregistry=https://registry.npmjs.org/\nprefix = ~/npm-rc\n");
  EXPECT_EQ(LookCLIPath("gemini").value_or(""), tmp / "home/npm-rc/bin/gemini");
}

TEST_F(CLIPathTest, NpmSymlinkLauncher) {
  SetPath({tmp / "bin", tmp / "nodebin"});
  // PATH does not hold global/bin, so the launcher can be found only through this prefix.
  env.Set("NPM_CONFIG_PREFIX", tmp / "global");
  std::string entry = NpmInstall(tmp / "global", "@google/gemini-cli", "gemini", "dist/index.js");
  auto l = ResolveCLI(LookCLIPath, "gemini");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(*l, (CLILaunch{tmp / "nodebin/node", {entry}}));

  // Node.js beside the launcher comes first.
  StandIn(tmp / "global/bin/node");
  l = ResolveCLI(LookCLIPath, "gemini");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Program, tmp / "global/bin/node");
  std::filesystem::remove(tmp / "global/bin/node");

  // No Node.js anywhere.
  SetPath({tmp / "bin"});
  // The launcher is still found through the prefix; what fails is the search for node, now that
  // nodebin is off PATH. The error names the CLI.
  l = ResolveCLI(LookCLIPath, "gemini");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "Node.js executable unavailable for gemini");

  // A launcher named in upper case counts as its lower-case name.
  SetPath({tmp / "bin", tmp / "nodebin"});
  Symlink("../lib/node_modules/@google/gemini-cli/dist/index.js", tmp / "global/bin/GEMINI");
  l = CLILaunchPath(tmp / "global/bin/GEMINI", LookCLIPath);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->Args, std::vector<std::string>{entry});
}

TEST_F(CLIPathTest, NpmShebangLauncherBesideItsPackages) {
  SetPath({tmp / "bin", tmp / "nodebin"});
  WriteFile(
      tmp / "bin/codex",
      "#!/bin/sh\nbasedir=$(dirname \"$0\")\nexec node \"$basedir/node_modules/@openai/codex/bin/codex.js\" \"$@\"\n",
      0755);
  WriteFile(tmp / "bin/node_modules/@openai/codex/package.json", R"({"name":"@openai/codex","bin":"bin/codex.js"})");
  // The entry has no execute permission and needs none, because Node.js receives its path as an
  // argument.
  WriteFile(tmp / "bin/node_modules/@openai/codex/bin/codex.js", "", 0644);
  auto l = ResolveCLI(LookCLIPath, "codex");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(*l, (CLILaunch{tmp / "nodebin/node", {tmp / "bin/node_modules/@openai/codex/bin/codex.js"}}));

  // A package entry that is a program of its own is started directly.
  WriteFile(tmp / "bin/node_modules/@openai/codex/package.json", R"({"name":"@openai/codex","bin":"vendor/codex"})");
  // The manifest now names an executable without a JavaScript ending, so Node.js is left out and
  // the arguments stay empty.
  StandIn(tmp / "bin/node_modules/@openai/codex/vendor/codex");
  l = ResolveCLI(LookCLIPath, "codex");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (CLILaunch{tmp / "bin/node_modules/@openai/codex/vendor/codex", {}}));
}

TEST_F(CLIPathTest, NpmLauncherFailures) {
  const std::string pkgDir = tmp / "g/lib/node_modules/@anthropic-ai/claude-code";
  const std::string manifest = pkgDir + "/package.json";
  const std::string launcher = tmp / "g/bin/claude";
  Symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", launcher);
  SetPath({tmp / "nodebin"});

  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // nullopt: no manifest file
    std::string want;                     // error text; empty for success
  };
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt, "npm package manifest unavailable: " + manifest},
      {"other package", R"({"name":"claude-code","bin":"cli.js"})", "invalid npm package manifest: " + manifest},
      {"not JSON", "{name", "invalid npm package manifest: " + manifest},
      {"no entry for the launcher", R"({"name":"@anthropic-ai/claude-code","bin":{"other":"cli.js"}})",
       "invalid npm CLI entry for claude"},
      {"climbs out", R"({"name":"@anthropic-ai/claude-code","bin":"../x/cli.js"})", "invalid npm CLI entry for claude"},
      {"absolute", R"({"name":"@anthropic-ai/claude-code","bin":"/usr/bin/env"})", "invalid npm CLI entry for claude"},
      {"colon", R"({"name":"@anthropic-ai/claude-code","bin":"a:cli.js"})", "invalid npm CLI entry for claude"},
      {"null bin", R"({"name":"@anthropic-ai/claude-code","bin":null})", "invalid npm CLI entry for claude"},
      {"entry missing", R"({"name":"@anthropic-ai/claude-code","bin":"missing.js"})",
       "npm CLI entry missing: " + pkgDir + "/missing.js"},
      {"plain data file", R"({"name":"@anthropic-ai/claude-code","bin":"README"})",
       "unsupported npm CLI entry: " + pkgDir + "/README"},
      {"ok", R"({"name":"@anthropic-ai/claude-code","bin":{"claude":"cli.js"}})", ""},
  };
  WriteFile(pkgDir + "/cli.js", "", 0644);
  // README is present but is neither JavaScript nor executable, so it is refused for its kind,
  // where missing.js is refused for its absence.
  WriteFile(pkgDir + "/README", "", 0644);
  for (const auto& c : cases) {
    // Without this the case that wants no manifest could meet an older one. Removing an absent
    // file is no error, so the first round passes too.
    std::filesystem::remove(manifest);
    if (c.manifest) WriteFile(manifest, *c.manifest);
    auto l = CLILaunchPath(launcher, LookCLIPath);
    if (c.want.empty()) {
      ASSERT_TRUE(l) << c.name << ": " << l.error().Text();
      EXPECT_EQ(*l, (CLILaunch{tmp / "nodebin/node", {pkgDir + "/cli.js"}}));
    } else {
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().Text(), c.want) << c.name;
    }
  }

  // An absent or mistyped bin gives the decoder's error.
  WriteFile(manifest, R"({"name":"@anthropic-ai/claude-code"})");
  EXPECT_FALSE(CLILaunchPath(launcher, LookCLIPath));
  WriteFile(manifest, R"({"name":"@anthropic-ai/claude-code","bin":{"claude":7}})");
  auto typed = CLILaunchPath(launcher, LookCLIPath);
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().Text().find("json"), std::string::npos) << typed.error().Text();

  // The manifest size limit: exactly 1 MiB is read, one byte more is not.
  std::string body = R"({"name":"@anthropic-ai/claude-code","bin":"cli.js","pad":")";
  std::string tail = "\"}";
  // The padding fills what head and tail leave of 1 << 20 = 1,048,576 bytes; the second file has
  // 1,048,577. The unused member "pad" keeps both valid JSON, so size alone makes the difference.
  WriteFile(manifest, body + std::string((1 << 20) - body.size() - tail.size(), 'x') + tail);
  EXPECT_TRUE(CLILaunchPath(launcher, LookCLIPath));
  WriteFile(manifest, body + std::string((1 << 20) - body.size() - tail.size() + 1, 'x') + tail);
  auto big = CLILaunchPath(launcher, LookCLIPath);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "npm package manifest unavailable: " + manifest);

  // A launcher into node_modules under another name.
  Symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", tmp / "g/bin/mytool");
  // The target is the same cli.js as claude's and the oversized manifest is still in place, yet
  // the error concerns the launcher: the unknown name is refused before the manifest matters.
  auto other = CLILaunchPath(tmp / "g/bin/mytool", LookCLIPath);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "unsupported shell launcher " + (tmp / "g/bin/mytool") + "; configure an executable in cli.json");
}

}  // namespace
}  // namespace zek::engine
