/*
 * Sets environment variables in the test's own process and checks what the two functions make of
 * them, calling them again after each change because they read the environment on every call.
 */
#include "cmd/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/testing.h"

namespace zek::cmd {
namespace {

using testing::EnvGuard;

TEST(Options, DefaultDataDirectory) {
  struct Case {
    const char* name;
    // nullopt stands for an unset variable and "" for one set but empty; both must fall through.
    std::optional<std::string> zek, xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"ZEK_DATA_DIR as given", "rel/dir", "/xdg", "/home/u", "rel/dir"},
      {"empty ZEK_DATA_DIR ignored", "", "/xdg", "/home/u", "/xdg/ZEK/data"},
      {"relative XDG_DATA_HOME ignored", std::nullopt, "xdg", "/home/u", "/home/u/.local/share/ZEK/data"},
      {"home", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/ZEK/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets all three variables, so neither the case before nor the caller's environment
    // decides the result.
    EnvGuard env;
    env.Set("ZEK_DATA_DIR", c.zek);
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(DefaultDataDir(), c.want);
  }
  // Without $HOME the password entry's home folder stands in.
  EnvGuard env;
  env.Set("ZEK_DATA_DIR", std::nullopt);
  env.Set("XDG_DATA_HOME", std::nullopt);
  env.Set("HOME", std::nullopt);
  // The home folder depends on the account running the test, so only the end is compared. The
  // leading slash rules out the relative fallback, which means the account needs a password entry
  // with a home folder.
  EXPECT_TRUE(DefaultDataDir().ends_with("/.local/share/ZEK/data"));
}

// Each variable lands in its option; unset or empty leaves the default, and
// the timing log is on for exactly "1".
TEST(Options, CoreOptionsFromTheEnvironment) {
  const char* const names[] = {"ZEK_UI_DIAGNOSTICS", "ZEK_TESSLY_CONFIG", "ZEK_CONF_DIR",
                               "ZEK_VERIFY_DIR",     "ZEK_FFMPEG",        "ZEK_FFPROBE"};
  EnvGuard env;
  // Cleared first, or settings of the caller would show up as defaults.
  for (const char* n : names) env.Set(n, std::nullopt);
  app::CoreOptions o = CoreOptionsFromEnv();
  EXPECT_FALSE(o.UIDiagnostics);
  // The joined text is empty only when all five are.
  EXPECT_EQ(o.TesslyConfig + o.ConfDir + o.VerifyDir + o.FFmpeg + o.FFprobe, "");

  env.Set("ZEK_UI_DIAGNOSTICS", "1");
  env.Set("ZEK_TESSLY_CONFIG", "/t/tessly.json");
  env.Set("ZEK_CONF_DIR", "/t/conf");
  env.Set("ZEK_VERIFY_DIR", "/t/verify");
  env.Set("ZEK_FFMPEG", "/t/ffmpeg");
  env.Set("ZEK_FFPROBE", "/t/ffprobe");
  o = CoreOptionsFromEnv();
  EXPECT_TRUE(o.UIDiagnostics);
  EXPECT_EQ(o.TesslyConfig, "/t/tessly.json");
  EXPECT_EQ(o.ConfDir, "/t/conf");
  EXPECT_EQ(o.VerifyDir, "/t/verify");
  EXPECT_EQ(o.FFmpeg, "/t/ffmpeg");
  EXPECT_EQ(o.FFprobe, "/t/ffprobe");

  for (const char* v : {"true", "yes", "0", ""}) {
    env.Set("ZEK_UI_DIAGNOSTICS", v);
    EXPECT_FALSE(CoreOptionsFromEnv().UIDiagnostics) << v;
  }
}

}  // namespace
}  // namespace zek::cmd
