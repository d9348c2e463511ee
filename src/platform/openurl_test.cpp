#include "platform/openurl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"
#include "testing/testing.h"

namespace zek::platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A stand-in opener that writes what it was given and how it runs: its
// argument, whether it leads a session of its own, where its output goes
// and the tree mark it inherited.
constexpr std::string_view kFakeOpener = R"sh(#!/bin/sh
sid=$(cut -d' ' -f6 /proc/$$/stat)
out=$(readlink /proc/$$/fd/1)
{
  printf 'arg=%s\n' "$1"
  [ "$sid" = "$$" ] && echo own-session
  echo "stdout=$out"
  echo "mark=${ZEK_PROC_TREE:-none}"
} > "$FAKE_OUT"
exit "${FAKE_CODE:-0}"
)sh";

TEST(OpenURL, StartsTheOpenerDetachedAndReportsItsFailure) {
  TempDir tmp;
  WriteFile(tmp / "bin/xdg-open", kFakeOpener, 0755);
  testing::EnvGuard env;
  env.Set("PATH", tmp / "bin" + ":/usr/bin:/bin");
  env.Set("FAKE_OUT", tmp / "out");
  env.Set(std::string(kTreeMarkVar), "outer-mark");

  ASSERT_TRUE(OpenURL("https://example.com/a b?c=$(id)"));
  EXPECT_EQ(ReadFile(tmp / "out"), "arg=https://example.com/a b?c=$(id)\nown-session\nstdout=/dev/null\nmark=none\n");

  env.Set("FAKE_CODE", "2");
  auto failed = OpenURL("/no/such/file");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 2");

  for (std::string_view bad : {std::string_view(""), std::string_view("--help"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(OpenURL(bad)) << bad;
  }
  env.Set("PATH", tmp / "nothing");
  auto missing = OpenURL("/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
}

}  // namespace
}  // namespace zek::platform
