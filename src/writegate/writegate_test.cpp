/*
 * Checks the path rule, snapshots, change validation, content checks, proposal parsing and the
 * replacement of single files, using real files in temporary folders. Outcomes are turned into
 * text, with "" for success, so tables can pair an input with its exact refusal. The fixture
 * supplies two files and gates whose hook can be exchanged while a gate is open, which lets a test
 * alter the folder between two steps of a write. Such a test takes a snapshot, applies a change
 * made from it, then inspects both the result and what is left on disk.
 */
#include "writegate/writegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/oserror.h"
#include "writegate/internal.h"
#include "writegate/testutil.h"

namespace zek::writegate {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

std::string ErrText(const Status& st) { return st ? "" : st.error().Text(); }
template <typename T>
std::string ErrText(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

// The table also fixes which refusal wins. "a/../b" is not lexically clean and is invalid, while
// "../a" is clean and falls to the traversal rule; ".git/con" breaks two rules and reports the
// hidden one. Device names match in any case, up to the first dot and in any element, so
// "nul.tar.gz" and "con/x" are refused but "com10" passes.
TEST(ValidatePath, Rules) {
  const std::string invalid = "invalid relative write path";
  const std::string hidden = "hidden, traversal or ambiguous path denied";
  const std::string reserved = "reserved device path denied";
  struct {
    std::string path, want;
  } cases[] = {
      {"a", ""},
      {"src/app.go", ""},
      {std::string(240, 'a'), ""},
      {"com10", ""},
      {"auxiliary.txt", ""},
      {"console.log", ""},
      {"", invalid},
      {std::string(241, 'a'), invalid},
      {"/a", invalid},
      {"a\\b", invalid},
      {"a:b", invalid},
      {"a*b", invalid},
      {"a\nb", invalid},
      {std::string("a\0b", 3), invalid},
      {"a\xff", invalid},
      {"a/", invalid},
      {"a//b", invalid},
      {"./a", invalid},
      {"a/./b", invalid},
      {"a/../b", invalid},
      {"../a", hidden},
      {".env", hidden},
      {"src/.git/config", hidden},
      {"name.", hidden},
      {"name ", hidden},
      {"con", reserved},
      {"Con.txt", reserved},
      {"aux.h", reserved},
      {"nul.tar.gz", reserved},
      {"com1.log", reserved},
      {"LPT9", reserved},
      {"com0", reserved},
      {"con/x", reserved},
      {".git/con", hidden},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(ValidatePath(c.path)), c.want) << c.path;
}

// GoogleTest builds a new fixture for each test, so edits made to dir_ by one test cannot reach
// another.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src");
    WriteFile(dir_ / "a.txt", "alpha\n");
    WriteFile(dir_ / "src/app.go", "package app\n");
  }
  // Gate options whose hook runs hook_ (set and cleared by the tests).
  GateOptions Hooked() {
    // The lambda reads hook_ at each call, so a test can set or clear it after opening the gate.
    // It holds a pointer to the fixture, which must outlive the gate.
    return {.Hook = [this](std::string_view point, std::string_view path) -> Status {
      // Calling an empty std::function throws, so an unset hook has to answer Ok here.
      return hook_ ? hook_(point, path) : Ok();
    }};
  }
  Gate MustOpen(std::vector<std::string> allowed) {
    auto g = Open(dir_.path(), allowed, Hooked());
    // ASSERT_TRUE cannot be used in a function that returns a value, so a refused open is recorded
    // with its text instead.
    EXPECT_TRUE(g) << ErrText(g);
    return std::move(*g);
  }
  Result<Receipt> Apply(const Gate& g, const Snapshot& s, const std::string& content, const Ctx& ctx = Ctx()) {
    // Path and hash are copied from the snapshot, so the change always matches it and a refusal
    // must come from the disk, the context or the hook. The namespace is spelled out because this
    // member hides the free function of the same name.
    return writegate::Apply(g, ctx, s, Change{s.Path, s.SHA256, content}, WriteTempName("test", 0));
  }
  TempDir dir_;
  WriteHook hook_;
};

TEST_F(GateTest, OpenRefusals) {
  EXPECT_EQ(ErrText(Open("rel/root", {})), "write root must be absolute");
  // The link is a sibling of the temporary folder, not inside it, so the test removes it by hand.
  fs::create_directory_symlink(dir_.path(), dir_.path() + "-link");
  EXPECT_EQ(ErrText(Open(dir_.path() + "-link", {})), "redirected write root denied");
  fs::remove(dir_.path() + "-link");
  // A link above the root is taken as it resolves when the gate opens.
  fs::create_directory_symlink(dir_.path(), dir_.path() + "-above");
  fs::create_directory(dir_ / "project");
  auto below = Open(dir_.path() + "-above/project", {"a.txt"});
  ASSERT_TRUE(below) << ErrText(below);
  // Root() keeps the spelling given to Open, with the link still in it, rather than the resolved
  // folder.
  EXPECT_EQ(below->Root(), dir_.path() + "-above/project");
  // The project folder is still empty, so this snapshot is "absent" and the Apply below creates
  // the file.
  Snapshot absent = *below->Read("a.txt");
  ASSERT_TRUE(writegate::Apply(*below, Ctx(), absent, Change{"a.txt", absent.SHA256, "via the link above\n"},
                               WriteTempName("test", 0)));
  EXPECT_EQ(ReadFile(dir_ / "project/a.txt"), "via the link above\n");
  fs::create_directory_symlink(dir_ / "project", dir_ / "project-link");
  // A link in the last element is refused even when the path reaches it through an accepted link
  // higher up.
  EXPECT_EQ(ErrText(Open(dir_.path() + "-above/project-link", {})), "redirected write root denied");
  fs::remove(dir_.path() + "-above");
  // A missing root keeps the platform's not-found error, so callers can test for it by kind.
  auto missing = Open(dir_ / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  // Names differing only in case count as duplicates, even where the file system would keep them
  // apart.
  EXPECT_EQ(ErrText(Open(dir_.path(), {"A.txt", "a.txt"})), "duplicate write path");
  // One bad path refuses the whole list, although "ok.txt" is valid.
  EXPECT_EQ(ErrText(Open(dir_.path(), {"ok.txt", "../x"})), "hidden, traversal or ambiguous path denied");
  Gate g = MustOpen({});
  EXPECT_EQ(ErrText(g.Read("a.txt")), "file is outside the write allowlist");
}

TEST_F(GateTest, ReadAndCheck) {
  fs::create_directories(dir_ / "folder");
  fs::create_directory_symlink(dir_ / "src", dir_ / "linked");
  fs::create_symlink(dir_ / "a.txt", dir_ / "alink.txt");
  WriteFile(dir_ / "empty.txt", "");
  WriteFile(dir_ / "max.txt", std::string(262144, 'x'));
  // One byte above the limit of 262144; max.txt sits exactly on it and must still be read.
  WriteFile(dir_ / "big.txt", std::string(262145, 'x'));
  WriteFile(dir_ / "nulbyte.txt", std::string("a\0b", 3));
  // 0xC3 opens a two-byte UTF-8 sequence that the end of the file cuts short.
  WriteFile(dir_ / "bad.txt", "a\xc3");
  // Opening a FIFO for reading normally blocks until a writer appears, so a Read that did so would
  // hang this test rather than fail it.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A second name of a file outside the project.
  TempDir outside;
  WriteFile(outside / "secret", "not the project's\n");
  // A hard link looks like an ordinary file of the project, with no link to follow. Both temporary
  // folders must be on one file system for it to be created.
  fs::create_hard_link(outside / "secret", dir_ / "hardlink.txt");
  // Every path used below except "A.txt" is allowed, so the other refusals come from the files
  // themselves. "A.txt" shows that the allow-list is matched by exact case.
  Gate g = MustOpen({"a.txt", "new.txt", "missing/x.txt", "folder", "linked/app.go", "alink.txt", "empty.txt",
                     "max.txt", "big.txt", "nulbyte.txt", "bad.txt", "fifo", "a.txt/x", "hardlink.txt"});
  auto a = g.Read("a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SHA256, ContentHash("alpha\n"));
  EXPECT_EQ(a->Content, "alpha\n");
  auto fresh = g.Read("new.txt");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (Snapshot{"new.txt", "absent", ""}));
  // A missing parent folder is an error, unlike a missing file in an existing folder, which gives
  // an "absent" snapshot.
  auto missing = g.Read("missing/x.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  // An existing empty file has the hash of empty text, which keeps it distinct from "absent".
  EXPECT_EQ(g.Read("empty.txt")->SHA256, ContentHash(""));
  EXPECT_TRUE(g.Read("max.txt"));
  const std::string too_big = "file must be UTF-8 text within 256 KiB";
  struct {
    const char* path;
    std::string want;
  } refusals[] = {
      {"A.txt", "file is outside the write allowlist"},
      {"folder", "target is not a regular file"},
      {"fifo", "target is not a regular file"},
      {"linked/app.go", "symlink write path denied"},
      {"alink.txt", "symlink write path denied"},
      {"a.txt/x", "write parent is not a directory"},
      {"hardlink.txt", "hard-linked write path denied"},
      {"big.txt", too_big},
      {"nulbyte.txt", too_big},
      {"bad.txt", too_big},
  };
  for (const auto& c : refusals) EXPECT_EQ(ErrText(g.Read(c.path)), c.want) << c.path;
  ASSERT_TRUE(g.Close());
  // Read works through the root descriptor, so once that is closed the platform's EBADF comes
  // back.
  EXPECT_TRUE(platform::IsErrno(g.Read("a.txt").error(), EBADF));
}

TEST_F(GateTest, Validate) {
  Gate g = MustOpen({"a.txt", "b.txt"});
  Snapshot s = *g.Read("a.txt");
  EXPECT_TRUE(g.Validate(s, Change{"a.txt", s.SHA256, std::string(262144, 'y')}));
  EXPECT_EQ(ErrText(g.Validate(s, Change{"a.txt", s.SHA256, std::string(262145, 'y')})), "invalid proposed text");
  EXPECT_EQ(ErrText(g.Validate(s, Change{"a.txt", s.SHA256, "a\xff"})), "invalid proposed text");
  EXPECT_EQ(ErrText(g.Validate(s, Change{"A.txt", s.SHA256, "x"})), "file is outside the write allowlist");
  // b.txt is allowed and the hash is the right one, so only the path differs from the snapshot.
  EXPECT_EQ(ErrText(g.Validate(s, Change{"b.txt", s.SHA256, "x"})), "proposal does not match the authorized snapshot");
  EXPECT_EQ(ErrText(g.Validate(s, Change{"a.txt", "absent", "x"})), "proposal does not match the authorized snapshot");
}

// Kinds are matched exactly, so "Go" is refused. The JSON test is structural: 1e999 passes
// although no double can hold it. Blank text is recognised beyond ASCII, since U+3000 counts as a
// space.
TEST(CheckContent, Kinds) {
  const std::string no_kind = "accurate writes require verify=json, go or text; shell commands are not allowed";
  struct {
    std::string kind, content, want;
  } cases[] = {
      {"go", "package x\n", ""},
      {"json", "{\"a\":[1,2]}", ""},
      {"json", "{\"max\":1e999,\"min\":-1e999}", ""},
      {"text", " hi ", ""},
      {"Go", "package x\n", no_kind},
      {"sh -c 'make test'", "x", no_kind},
      {"", "x", no_kind},
      {"json", " \n\t", "invalid JSON"},
      {"json", "{} {}", "invalid JSON"},
      {"text", " \n\t\u3000", "empty text proposal"},
      {"text", std::string(262145, 'a'), "invalid proposed text"},
      {"text", std::string("a\0", 2), "invalid proposed text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(CheckContent(c.kind, Change{"f.go", "absent", c.content})), c.want) << c.kind;
  }
  // With no package clause the first token is already wrong, hence position 1:1; the path in the
  // message is the change's own.
  auto st = CheckContent("go", Change{"pkg/f.go", "absent", "func main() {}\n"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("pkg/f.go:1:1: ")) << st.error().Text();
  ASSERT_NE(st.error().As<GoSyntaxErrors>(), nullptr);
}

TEST(Parse, Proposals) {
  const std::string change = R"({"path":"a.txt","before_sha256":"absent","content":"x"})";
  const std::string ok = R"({"conclusion":"done","evidence":[{"k": 1}, "s"],"changes":[)" + change + "]}";
  auto p = Parse(ok + "\n\n");
  ASSERT_TRUE(p) << ErrText(p);
  EXPECT_EQ(p->Conclusion, "done");
  ASSERT_EQ(p->Evidence.size(), 2u);
  // Evidence keeps the engine's exact text, including the space after the colon; writing the
  // proposal out again, as checked below, drops that space.
  EXPECT_EQ(p->Evidence[0].bytes, R"({"k": 1})");
  EXPECT_EQ(p->Changes[0], (Change{"a.txt", "absent", "x"}));
  EXPECT_EQ(json::Write(*p), R"({"conclusion":"done","evidence":[{"k":1},"s"],"changes":[)" + change + "]}");

  // Builds a proposal of n changes with distinct paths f0.txt, f1.txt and so on, so only the count
  // or the conclusion can cause a refusal.
  auto many = [&](int n, const std::string& conclusion = "c") {
    std::string s = R"({"conclusion":")" + conclusion + R"(","changes":[)";
    for (int i = 0; i < n; ++i) {
      if (i) s += ",";
      s += R"({"path":"f)" + std::to_string(i) + R"(.txt","before_sha256":"absent","content":""})";
    }
    return s + "]}";
  };
  const std::string counts = "1 to 32 file changes and a conclusion are required";
  const std::string dup = "missing snapshot hash or duplicate file";
  // Whitespace after the proposal is accepted, but a second value or a NUL byte is not. The
  // escaped tab decodes to a blank conclusion, which counts as missing. "../x" also has an empty
  // hash, yet the path refusal is the one reported.
  struct {
    std::string text, want;
  } cases[] = {
      {many(32), ""},
      {"", "unexpected end of JSON input"},
      {ok + "{}", "trailing proposal content"},
      {ok + std::string("\0", 1), "trailing proposal content"},
      {many(0), counts},
      {many(33), counts},
      {many(1, " \\t "), counts},
      {R"({"conclusion":"c","changes":[{"path":"Doc.md","before_sha256":"absent","content":""},)"
       R"({"path":"doc.md","before_sha256":"absent","content":""}]})",
       dup},
      {R"({"conclusion":"c","changes":[{"path":"a","before_sha256":"","content":""}]})", dup},
      {R"({"conclusion":"c","changes":[{"path":"../x","before_sha256":"","content":""}]})",
       "hidden, traversal or ambiguous path denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(Parse(c.text)), c.want) << c.text.substr(0, 80);
  // An unknown member is the reader's refusal.
  auto extra = Parse(R"({"conclusion":"c","changes":[{"path":"a","before_sha256":"x","content":"","mode":1}]})");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().Text().find("mode"), std::string::npos) << extra.error().Text();
  // Exactly 16 MiB is decoded; one byte more is refused before decoding.
  std::string big = many(1);
  // Padding with trailing spaces, which Parse accepts, changes the size and nothing else.
  big += std::string(kMaxProposalBytes - big.size(), ' ');
  EXPECT_TRUE(Parse(big));
  EXPECT_EQ(ErrText(Parse(big + " ")), "proposal too large");
}

TEST_F(GateTest, ApplyReplacesAndCreates) {
  // Neither umask below gives a new file mode 0640, so finding it afterwards proves that the old
  // mode was kept.
  fs::permissions(dir_ / "a.txt", fs::perms(0640));
  for (mode_t mask : {mode_t{002}, mode_t{077}}) {
    ScopedUmask um(mask);
    // The first round created new.txt; without removing it the second would replace a file instead
    // of creating one.
    fs::remove(dir_ / "new.txt");
    Gate g = MustOpen({"a.txt", "new.txt"});
    // In the second round a.txt already holds "beta\n", so the replacement has equal hashes before
    // and after and must still succeed.
    Snapshot a = *g.Read("a.txt");
    auto r = Apply(g, a, "beta\n");
    ASSERT_TRUE(r) << ErrText(r);
    EXPECT_EQ(*r, (Receipt{"a.txt", a.SHA256, ContentHash("beta\n"), 5}));
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "beta\n");
    EXPECT_EQ(ModeOf(dir_ / "a.txt"), 0640u);
    Snapshot n = *g.Read("new.txt");
    auto created = Apply(g, n, "new");
    ASSERT_TRUE(created) << ErrText(created);
    EXPECT_EQ(created->Before, "absent");
    // Mask 002 gives 0664 and mask 077 gives 0600.
    EXPECT_EQ(ModeOf(dir_ / "new.txt"), 0666u & ~mask) << "umask " << mask;
    EXPECT_EQ(testing::CountPrefixed(dir_.path(), ".zek-write-"), 0);
  }
}

TEST_F(GateTest, ApplyRefusesChangedFiles) {
  Gate g = MustOpen({"a.txt"});
  Snapshot a = *g.Read("a.txt");
  // The file changes after the snapshot but before Apply starts, so the first comparison refuses
  // it.
  WriteFile(dir_ / "a.txt", "edited\n");
  EXPECT_EQ(ErrText(Apply(g, a, "beta\n")), "file changed since snapshot; refusing overwrite");
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "edited\n");

  // An edit between the temporary write and the move.
  a = *g.Read("a.txt");
  // The edit lands after the temporary file is complete and before the second comparison, which
  // has its own refusal text.
  hook_ = [&](std::string_view point, std::string_view) -> Status {
    if (point == "apply:written") WriteFile(dir_ / "a.txt", "racing\n");
    return Ok();
  };
  EXPECT_EQ(ErrText(Apply(g, a, "beta\n")), "concurrent file change; refusing overwrite");
  hook_ = nullptr;
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "racing\n");
  EXPECT_EQ(testing::CountPrefixed(dir_.path(), ".zek-write-"), 0);

  // A cancelled context stops before the move.
  a = *g.Read("a.txt");
  auto [ctx, cancel] = WithCancel(Ctx());
  // The context is cancelled before Apply is called, and the file must keep its content.
  cancel();
  auto r = Apply(g, a, "beta\n", ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "racing\n");

  // A failed move names the replacement and keeps the cause.
  hook_ = [](std::string_view point, std::string_view) -> Status {
    // An error returned at this point stands in for a failed rename; the text gains a prefix while
    // the errno stays testable.
    if (point == "apply:before-move") return Fail(platform::PathError("rename", "x", EIO));
    return Ok();
  };
  r = Apply(g, a, "beta\n");
  hook_ = nullptr;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("atomic file replacement: ")) << r.error().Text();
  EXPECT_TRUE(platform::IsErrno(r.error(), EIO));
  EXPECT_EQ(testing::CountPrefixed(dir_.path(), ".zek-write-"), 0);
}

TEST_F(GateTest, FolderSwappedForALinkMidWrite) {
  TempDir outside;
  // The outside file has the same bytes as the project's, so comparing content alone would not
  // notice the swap.
  WriteFile(outside / "app.go", "package app\n");
  Gate g = MustOpen({"src/app.go"});
  Snapshot s = *g.Read("src/app.go");
  hook_ = [&](std::string_view point, std::string_view) -> Status {
    if (point == "apply:written") {
      // Renaming keeps the original folder alive under another name, so the test can check that
      // neither it nor the link's target was changed.
      fs::rename(dir_ / "src", dir_ / "src.old");
      fs::create_directory_symlink(outside.path(), dir_ / "src");
    }
    return Ok();
  };
  auto r = Apply(g, s, "package evil\n");
  hook_ = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "symlink write path denied");
  EXPECT_EQ(ReadFile(outside / "app.go"), "package app\n");
  EXPECT_EQ(ReadFile(dir_ / "src.old/app.go"), "package app\n");
  EXPECT_EQ(testing::CountPrefixed(outside.path(), ".zek-write-"), 0);
  EXPECT_EQ(testing::CountPrefixed(dir_.path(), ".zek-write-"), 0);
}

TEST_F(GateTest, FolderSwappedForAnotherFolderMidWrite) {
  Gate g = MustOpen({"src/app.go"});
  Snapshot s = *g.Read("src/app.go");
  hook_ = [&](std::string_view point, std::string_view) -> Status {
    if (point == "apply:written") {
      fs::rename(dir_ / "src", dir_ / "src.old");
      fs::create_directory(dir_ / "src");
      // Path and bytes equal those of the snapshot, and no link is involved. The refusal therefore
      // shows that the second comparison looks at more than content.
      WriteFile(dir_ / "src/app.go", "package app\n");
    }
    return Ok();
  };
  auto r = Apply(g, s, "package changed\n");
  hook_ = nullptr;
  EXPECT_EQ(ErrText(r), "concurrent file change; refusing overwrite");
  EXPECT_EQ(ReadFile(dir_ / "src/app.go"), "package app\n");
  EXPECT_EQ(ReadFile(dir_ / "src.old/app.go"), "package app\n");
}

}  // namespace
}  // namespace zek::writegate
