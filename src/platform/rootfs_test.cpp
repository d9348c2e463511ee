/*
 * Runs the root-confined operations on a real tree in a temporary folder and compares errnos,
 * modes and what is left on disk. Each parameterised test runs once with openat2 allowed and once
 * with the walk forced, and both must give the same results. The tree has a folder beside the root
 * with a file that must survive, and links inside the root for the operations to refuse. CleanPath
 * is checked apart from this, from a table, since it touches no files.
 */
#include "platform/rootfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/oserror.h"
#include "testing/testing.h"

namespace zek::platform {
namespace {

namespace fs = std::filesystem;

// The parameter is true for the forced walk. linkdir and linkfile point to the folder and file
// beside the root, so following either one would show up as a success or as a change there.
class RootFsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ForceWalkResolutionForTesting(GetParam());
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/sub/deep");
    fs::create_directories(base_ + "/outside");
    std::ofstream(root_ + "/sub/file.txt") << "inside";
    std::ofstream(base_ + "/outside/secret.txt") << "outside";
    fs::create_symlink(base_ + "/outside", root_ + "/linkdir");
    fs::create_symlink(base_ + "/outside/secret.txt", root_ + "/linkfile");
    fs::create_symlink("../outside", root_ + "/sub/rel");
  }
  // The switch is process-wide, so it is reset to keep later tests from inheriting the walk.
  void TearDown() override { ForceWalkResolutionForTesting(false); }
  // Must stay declared before base_, whose initialiser reads its path; members are initialised in
  // declaration order.
  zek::testing::TempDir tmp_;
  const std::string base_ = tmp_.path();
  std::string root_;
};

TEST_P(RootFsTest, NeverLeavesTheRoot) {
  auto root = RootDir::Open(root_);
  ASSERT_TRUE(root) << root.error().Text();
  // EINVAL cases are refused by their text before anything is opened, even where the target
  // exists. ELOOP cases have valid text and fail only when a link is met on disk, and a plain
  // missing folder must still give ENOENT.
  struct Case {
    const char* rel;
    int want_errno;
  } cases[] = {
      {"sub/file.txt", 0},
      {"linkfile", ELOOP},
      {"linkdir/secret.txt", ELOOP},
      {"sub/rel/secret.txt", ELOOP},
      {"../outside/secret.txt", EINVAL},
      {"sub/../../outside/secret.txt", EINVAL},
      {"/etc/passwd", EINVAL},
      {"sub//file.txt", EINVAL},
      {"sub/missing/x", ENOENT},
  };
  for (const auto& c : cases) {
    auto f = root->OpenFile(c.rel, O_RDONLY);
    if (c.want_errno == 0) {
      EXPECT_TRUE(f) << c.rel << ": " << f.error().Text();
    } else {
      ASSERT_FALSE(f) << c.rel;
      EXPECT_TRUE(IsErrno(f.error(), c.want_errno)) << c.rel << ": " << f.error().Text();
    }
  }
  EXPECT_TRUE(IsNotExist(root->OpenFile("sub/missing/x", O_RDONLY).error()));
  // Folders: a link is refused as a folder too.
  EXPECT_TRUE(root->OpenDir("sub/deep"));
  EXPECT_FALSE(root->OpenDir("linkdir"));
  EXPECT_FALSE(root->OpenDir("sub/rel"));
  // Status never follows a link.
  auto st = root->Lstat("linkdir");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  // A link as the last element is described itself, but one used as a folder on the way is
  // refused.
  EXPECT_FALSE(root->Lstat("linkdir/secret.txt"));
  // Creating through a link fails and writes nothing outside.
  EXPECT_FALSE(root->OpenFile("linkdir/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_FALSE(fs::exists(base_ + "/outside/new.txt"));
  // Fails while opening the target's parent, before renameat is reached.
  EXPECT_FALSE(root->Rename("sub/file.txt", "linkdir/moved.txt"));
  EXPECT_FALSE(root->Remove("linkdir/secret.txt"));
  EXPECT_TRUE(fs::exists(base_ + "/outside/secret.txt"));
}

TEST_P(RootFsTest, RenameRemoveSyncAndClose) {
  auto root = RootDir::Open(root_);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->Rename("sub/file.txt", "sub/deep/moved.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/sub/deep/moved.txt"));
  ASSERT_TRUE(root->SyncDir("sub/deep"));
  // The empty path takes the route that reopens the root as "." for reading.
  ASSERT_TRUE(root->SyncDir(""));
  ASSERT_TRUE(root->Remove("sub/deep/moved.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/sub/deep/moved.txt"));
  // A link itself is removed, never its target.
  ASSERT_TRUE(root->Remove("linkfile"));
  EXPECT_TRUE(fs::exists(base_ + "/outside/secret.txt"));
  ASSERT_TRUE(root->Close());
  // The text is valid and the file does not exist, so EBADF rather than ENOENT shows that the root
  // descriptor is really gone.
  auto after = root->OpenFile("sub/x", O_RDONLY);
  ASSERT_FALSE(after);
  EXPECT_TRUE(IsErrno(after.error(), EBADF));
  EXPECT_TRUE(IsErrno(root->Close().error(), EBADF));
}

TEST_P(RootFsTest, MakeDirCreatesExactModesBeneathTheRoot) {
  auto root = RootDir::Open(root_);
  ASSERT_TRUE(root);
  // 0277 is the hard case: it takes the owner's write permission away, so "a" could be created
  // only after the first folder's mode is restored.
  for (mode_t mask : {mode_t{000}, mode_t{077}, mode_t{0277}}) {
    zek::testing::ScopedUmask um(mask);
    // The mask is printed in decimal, giving made0, made63 and made191, so every round creates new
    // folders instead of meeting those of the round before.
    std::string rel = "made" + std::to_string(mask) + "/a/b";
    ASSERT_TRUE(root->MakeDir(rel, 0700)) << mask;
    EXPECT_EQ(zek::testing::ModeOf(root_ + "/" + rel), 0700u) << mask;
    // Checks the first folder as well as the deepest, since intermediate folders must get the
    // exact mode too.
    EXPECT_EQ(zek::testing::ModeOf(root_ + "/made" + std::to_string(mask)), 0700u) << mask;
  }
  // Existing folders are kept as they are.
  ::chmod((root_ + "/sub").c_str(), 0755);
  ASSERT_TRUE(root->MakeDir("sub/deep/new", 0700));
  // 0755 differs from the 0700 passed to MakeDir, so a chmod of an existing folder would be
  // noticed.
  EXPECT_EQ(zek::testing::ModeOf(root_ + "/sub"), 0755u);
  // For "linkdir" mkdirat reports EEXIST, and only the open after it finds the link.
  // "sub/file.txt/new" meets a plain file the same way, so it keeps ENOTDIR.
  struct Case {
    const char* rel;
    int want_errno;
  } cases[] = {
      {"linkdir", ELOOP},    {"linkdir/new", ELOOP}, {"sub/rel/new", ELOOP}, {"sub/file.txt/new", ENOTDIR},
      {"../escape", EINVAL}, {"", EINVAL},
  };
  for (const auto& c : cases) {
    auto st = root->MakeDir(c.rel, 0700);
    ASSERT_FALSE(st) << c.rel;
    EXPECT_TRUE(IsErrno(st.error(), c.want_errno)) << c.rel << ": " << st.error().Text();
  }
  EXPECT_FALSE(fs::exists(base_ + "/outside/new"));
  EXPECT_FALSE(fs::exists(base_ + "/escape"));
}

// The link leads to a valid root, so the refusal can come only from the link itself.
TEST_P(RootFsTest, RootThatIsALinkIsRefused) {
  fs::create_symlink(root_, base_ + "/rootlink");
  auto r = RootDir::Open(base_ + "/rootlink");
  ASSERT_FALSE(r);  // O_NOFOLLOW|O_DIRECTORY on a link: ENOTDIR
  EXPECT_TRUE(IsErrno(r.error(), ENOTDIR)) << r.error().Text();
  auto missing = RootDir::Open(base_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Where the kernel refuses openat2, the Openat2 round falls back to the walk and still has to
// pass.
INSTANTIATE_TEST_SUITE_P(Resolution, RootFsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// Covers ".." kept at the front of a relative path but dropped after "/", and results that become
// empty: "a/b/../.." pushes two elements, pops both and gives ".".
TEST(CleanPath, LikeGo) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},         {"a//b", "a/b"}, {"./a", "a"},       {"a/./b", "a/b"},
               {"a/../b", "b"},   {"a/", "a"},     {"../a", "../a"},   {"/../a", "/a"},
               {"/a/b/..", "/a"}, {"//", "/"},     {"a/b/../..", "."}, {"abc/./../def", "def"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zek::platform
