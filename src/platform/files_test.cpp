/*
 * Checks atomic replacement and descriptor ownership against real files and descriptors. Counting
 * the folder's entries shows whether a temporary file exists during a write and whether one is
 * left afterwards. The OwnedFd test asks the kernel whether a descriptor number is still open.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fd.h"
#include "testing/testing.h"

namespace zek::platform {
namespace {

using zek::testing::ModeOf;
using zek::testing::ReadFile;
using zek::testing::ScopedUmask;
using zek::testing::TempDir;

int Entries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, ReplacesWithExactModeAndNoLeftovers) {
  TempDir dir;
  // This umask would cut 0644 down to 0600 at creation, so the mode check below passes only if the
  // mode is set explicitly.
  ScopedUmask umask(077);
  std::string path = dir / "meta.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0644));
  EXPECT_EQ(ReadFile(path), "second");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Entries(dir.path()), 1);
}

TEST(WriteFileAtomic, FailureLeavesTargetAndRemovesTemporary) {
  TempDir dir;
  std::string path = dir / "journal.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  bool called = false;
  auto st = WriteFileAtomic(path, "new", 0600, {.BeforeRename = [&]() -> Status {
                              called = true;
                              EXPECT_EQ(Entries(dir.path()), 2);  // the complete temporary file beside the target
                              return Fail(Error("stop"));
                            }});
  ASSERT_FALSE(st);
  EXPECT_TRUE(called);
  EXPECT_EQ(st.error().Text(), "stop");
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(Entries(dir.path()), 1);

  // A fixed temporary name: a stale file there (here a link) is replaced,
  // never written through.
  std::string aim = dir / "aim";
  // The link's aim does not exist; writing through the link would create it, which the exists
  // check below would show.
  ASSERT_EQ(::symlink(aim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "fixed", 0600, {.TempPath = path + ".tmp"}));
  EXPECT_EQ(ReadFile(path), "fixed");
  EXPECT_FALSE(std::filesystem::exists(aim));
  EXPECT_EQ(Entries(dir.path()), 1);

  // A folder that does not exist: the open fails, naming the folder.
  auto missing = WriteFileAtomic(dir / "no/such.json", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such file or directory"), std::string::npos) << missing.error().Text();
}

TEST(OwnedFd, ClosesOnResetAndScopeEndButNotAfterRelease) {
  auto open_null = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int a = open_null();
  {
    OwnedFd fd(a);
    EXPECT_TRUE(fd.valid());
  }
  // Checked before the next open, which may hand out the same number again.
  EXPECT_FALSE(is_open(a));
  int b = open_null();
  OwnedFd held(b);
  // Opened while b is still open, so the two numbers differ and each can be checked by itself.
  int c = open_null();
  held.reset(c);
  EXPECT_FALSE(is_open(b));
  // release gives up the number without closing it, so the test closes c itself.
  EXPECT_EQ(held.release(), c);
  EXPECT_FALSE(held.valid());
  EXPECT_TRUE(is_open(c));
  ::close(c);
  EXPECT_FALSE(OwnedFd().Close("x"));
}

}  // namespace
}  // namespace zek::platform
