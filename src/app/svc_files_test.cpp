/*
 * Drives the file service as the page does: JSON arguments go in through Call or CallAs, and the
 * JSON answer or an "error: " text comes back. SetUp builds a real folder in a temporary
 * directory, with one document and two links that lead out of it; the tests add the files they
 * need. Many then look at the disk as well as the answer, because a refusal must also leave files
 * as they were. Just the root lookup is called directly, without JSON.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/files.h"
#include "app/fixture_test.h"
#include "app/refs.h"
#include "localfs/localfs.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

namespace fs = std::filesystem;
using testutil::ServiceFixture;
using zek::testing::ReadFile;
using zek::testing::WriteFile;

class FileServiceTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    dir_ = work_ / "proj";
    // With its CR LF ends this file is 11 bytes, 5 for the first line and 6 for the second. Later
    // tests count on both.
    WriteFile(dir_ + "/docs/a.md", "# A\r\nline\r\n");
    fs::create_symlink("/", dir_ + "/rootlink");
    fs::create_directory(work_ / "outside");
    fs::create_symlink(work_ / "outside", dir_ + "/linkdir");
    project_ = NewProject("P", dir_);
    dir_id_ = store::ListProjectDirs(st(), ctx_, project_)->front().ID;
  }

  // The JSON array of the call's arguments: project, folder, then the rest.
  std::string Args(std::initializer_list<std::string> rest) {
    // The pieces are pasted in as raw JSON, so strings must come through Q while numbers and
    // booleans go in bare: {Q("many"), "1997"} ends the array with "many",1997.
    std::string out = "[\"" + project_ + "\",\"" + dir_id_ + "\"";
    for (const auto& r : rest) out += "," + r;
    return out + "]";
  }
  static std::string Q(std::string_view s) { return json::Write(s); }

  zek::testing::TempDir work_;
  std::string dir_, project_, dir_id_;
};

TEST_F(FileServiceTest, RootOfAProjectFolder) {
  // This project's folder holds the first one's. Its folder ID is real yet refused under project_,
  // so an ID has to belong to the project asked for, not merely exist.
  std::string other = NewProject("Q", work_.path());
  std::string other_dir = store::ListProjectDirs(st(), ctx_, other)->front().ID;
  struct Case {
    std::string project, dir, want;
  } cases[] = {
      {project_, dir_id_, dir_},
      {project_, "", "error: ZEK_PROJECT_NO_ROOT: no directory chosen"},
      {project_, "d-nope", "error: ZEK_PROJECT_NO_ROOT: directory is not part of this project"},
      {project_, other_dir, "error: ZEK_PROJECT_NO_ROOT: directory is not part of this project"},
  };
  for (const auto& c : cases) {
    auto got = root(*core_, ctx_, c.project, c.dir);
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want);
  }
}

TEST_F(FileServiceTest, TreesOfEveryFolder) {
  WriteFile(dir_ + "/.git/HEAD", "ref");
  WriteFile(dir_ + "/node_modules/m/i.js", "x");
  WriteFile(dir_ + "/.env", "K=1\n");
  // Registered but never created on disk, so listing it must fail without spoiling the first
  // folder's tree.
  ASSERT_TRUE(store::AddProjectDir(st(), ctx_, project_, work_ / "gone", "gone"));
  auto trees = json::Parse(Call("FileService.Trees", "[\"" + project_ + "\"]"));
  ASSERT_TRUE(trees);
  ASSERT_EQ(trees->Items().size(), 2u);
  const auto& first = trees->Items()[0];
  EXPECT_EQ(first.Get("dir")->GetString("id"), dir_id_);
  EXPECT_EQ(first.GetString("error"), "");
  std::vector<std::string> listed;
  for (const auto& e : first.Get("entries")->Items()) {
    listed.push_back(std::string(e.GetString("path")) + " " + std::string(e.GetString("kind")) + " " +
                     std::string(e.GetString("ext")));
  }
  // Folders first; links out of the folder listed as links, never followed.
  EXPECT_EQ(listed, (std::vector<std::string>{"docs dir ", "docs/a.md text md", ".env text env", "linkdir link ",
                                              "rootlink link "}));
  // A folder that cannot be listed keeps its place with its code.
  const auto& gone = trees->Items()[1];
  EXPECT_EQ(gone.GetString("error"), "ZEK_INTERNAL");
  EXPECT_TRUE(gone.Get("entries")->IsArray());
  EXPECT_TRUE(gone.Get("entries")->Items().empty());

  EXPECT_EQ(Call("FileService.Trees", R"(["nope"])"), "[]");
}

// A link out of the folder is neither a reference candidate nor counted by
// the composer's estimate: nothing of what it names is looked at.
TEST_F(FileServiceTest, LinksOutAreNoReferences) {
  WriteFile(work_ / "outside/secret.txt", std::string(100, 's'));
  fs::create_symlink(work_ / "outside/secret.txt", dir_ + "/secret.txt");
  fs::create_symlink("docs/a.md", dir_ + "/alias.md");
  const std::string p = "[\"" + project_ + "\",";
  auto labels = CallAs<std::vector<RefEntry>>("FileService.RefCandidates", p + "\"\"]");
  std::vector<std::string> got;
  for (const auto& e : labels) got.push_back(e.Label);
  // Labels begin with the folder's name, proj, not the project's name, P. Nothing beneath linkdir
  // or rootlink is offered either.
  EXPECT_EQ(got, (std::vector<std::string>{"proj/alias.md", "proj/docs/a.md"}));
  auto size = [&](std::string_view rel) {
    return json::Write(
        CallAs<RefSize>("FileService.RefPreview", p + "[{\"dirId\":\"" + dir_id_ + "\",\"rel\":" + Q(rel) + "}]]"));
  };
  EXPECT_EQ(size("secret.txt"), R"({"files":0,"bytes":0,"tokens":0})");
  // The link is measured by its target: 11 bytes is docs/a.md with its CR LF ends.
  EXPECT_EQ(size("alias.md"), R"({"files":1,"bytes":11,"tokens":2})");
}

// A tree is listed up to its bound; the page opens its "more" entries.
TEST_F(FileServiceTest, LargeTreesComeInParts) {
  for (int i = 0; i < 2050; ++i) WriteFile(dir_ + fmt::format("/many/f{:04}.txt", i), "");
  auto trees = CallAs<std::vector<DirTree>>("FileService.Trees", "[\"" + project_ + "\"]");
  ASSERT_EQ(trees.size(), 1u);
  const auto& entries = trees[0].Entries;
  // docs, docs/a.md, many and 1,997 of its files: then a mark for the rest
  // of many and for the rest of the folder.
  ASSERT_EQ(entries.size(), 2002u);
  // Indexes 0 to 2 hold docs, docs/a.md and many, so index 1999 holds file number 1999 - 3 = 1996.
  EXPECT_EQ(entries[1999].Path, "many/f1996.txt");
  const auto& cut = entries[2000];
  EXPECT_EQ(cut.Kind, "more");
  EXPECT_EQ(cut.Path, "many");
  // Size here is the count of the directory's files already listed, which is the offset to pass to
  // TreeMore for the rest.
  EXPECT_EQ(cut.Size, 1997);
  EXPECT_EQ(cut.Depth, 1);
  EXPECT_EQ(entries[2001].Kind, "more");
  EXPECT_EQ(entries[2001].Path, "");

  auto rest = CallAs<std::vector<localfs::Entry>>("FileService.TreeMore", Args({Q("many"), "1997"}));
  // 2050 - 1997 = 53, so the second part starts where the first stopped, without gap or repeat.
  ASSERT_EQ(rest.size(), 53u);
  EXPECT_EQ(rest.front().Path, "many/f1997.txt");
  EXPECT_EQ(rest.back().Path, "many/f2049.txt");
  // An empty path means the folder itself. Offset 2 skips the directories docs and many, which
  // leaves the two links.
  auto top = CallAs<std::vector<localfs::Entry>>("FileService.TreeMore", Args({Q(""), "2"}));
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top.back().Path, "rootlink");
  // Just the 19 characters of prefix and code are compared. The code differs from the one Read
  // gives for the same path.
  EXPECT_EQ(Call("FileService.TreeMore", Args({Q("../x"), "0"})).substr(0, 19), "error: ZEK_INTERNAL");
}

TEST_F(FileServiceTest, ReadAndSave) {
  auto doc = CallAs<localfs::Doc>("FileService.Read", Args({Q("docs/a.md")}));
  EXPECT_EQ(doc.Path, "docs/a.md");
  // Read hands out LF text and reports the file's line end apart, so the page must send that line
  // end back to keep it.
  EXPECT_EQ(doc.Content, "# A\nline\n");
  EXPECT_EQ(doc.Eol, "\r\n");

  // The page's line end passes only when it is exactly CR LF.
  std::string t1 =
      CallAs<std::string>("FileService.Save", Args({Q("docs/a.md"), Q("x\ny\n"), Q("\r\n"), "false", Q(doc.ModTime)}));
  EXPECT_EQ(ReadFile(dir_ + "/docs/a.md"), "x\r\ny\r\n");
  // The file does not exist yet, so the token is empty. The word crlf is no line end, and the text
  // keeps the ends it came with; true puts the UTF-8 byte order mark in front.
  CallAs<std::string>("FileService.Save", Args({Q("docs/b.md"), Q("x\r\n"), Q("crlf"), "true", Q("")}));
  EXPECT_EQ(ReadFile(dir_ + "/docs/b.md"), "\xEF\xBB\xBFx\r\n");

  // A stale token leaves the file.
  EXPECT_EQ(Call("FileService.Save", Args({Q("docs/a.md"), Q("z"), Q("\n"), "false", Q(doc.ModTime + "x")})),
            "error: ZEK_FILE_CONFLICT: file changed on disk");
  EXPECT_EQ(ReadFile(dir_ + "/docs/a.md"), "x\r\ny\r\n");
  EXPECT_FALSE(t1.empty());

  // The bad byte follows 9000 plain ones, so a text check of just the first 8192 bytes would miss
  // it.
  WriteFile(dir_ + "/bin.dat", std::string(9000, 'a') + "\xff");
  // One byte over the limit: 8388608 + 1 gives the 8388609 in the message below.
  WriteFile(dir_ + "/big.txt", std::string(localfs::kMaxEditBytes + 1, 'a'));
  struct Case {
    std::string rel, want;
  } refusals[] = {
      {"../x", "ZEK_PATH_OUTSIDE_ROOT: path is outside the project root"},
      {"//x", "ZEK_PATH_OUTSIDE_ROOT: path is outside the project root"},
      {"linkdir/new.txt", "ZEK_PATH_OUTSIDE_ROOT: path is outside the project root"},
      {"rootlink/etc/passwd", "ZEK_PATH_OUTSIDE_ROOT: path is outside the project root"},
      {"bin.dat", "ZEK_NOT_TEXT: not a text file"},
      {"big.txt", "ZEK_FILE_TOO_LARGE: localfs: file too large for the in-app editor: 8388609 bytes"},
  };
  // linkdir/new.txt does not exist in outside, so its refusal comes from where the path leads, not
  // from a missing file.
  for (const auto& r : refusals) {
    EXPECT_EQ(Call("FileService.Read", Args({Q(r.rel)})), "error: " + r.want) << r.rel;
  }
  EXPECT_EQ(Call("FileService.Save", Args({Q("linkdir/new.txt"), Q("x"), Q("\n"), "false", Q("")})),
            "error: ZEK_PATH_OUTSIDE_ROOT: path is outside the project root");
  EXPECT_FALSE(fs::exists(work_ / "outside/new.txt"));
}

TEST_F(FileServiceTest, ExportBesideTheDocument) {
  // Letter case and a leading dot in the format do not matter: HTML and .html both give
  // docs/a.html, answered relative to the folder.
  EXPECT_EQ(Call("FileService.Export", Args({Q("docs/a.md"), Q("HTML"), Q("<p>1</p>"), "false"})), "\"docs/a.html\"");
  EXPECT_EQ(ReadFile(dir_ + "/docs/a.html"), "<p>1</p>");
  EXPECT_EQ(Call("FileService.Export", Args({Q("docs/a.md"), Q(".html"), Q("<p>2</p>"), "false"})),
            "error: ZEK_FILE_CONFLICT: docs/a.html already exists");
  EXPECT_EQ(ReadFile(dir_ + "/docs/a.html"), "<p>1</p>");
  EXPECT_EQ(Call("FileService.Export", Args({Q("docs/a.md"), Q(".html"), Q("<p>2</p>"), "true"})), "\"docs/a.html\"");
  EXPECT_EQ(ReadFile(dir_ + "/docs/a.html"), "<p>2</p>");
  // Only the last element's extension goes.
  fs::create_directory(dir_ + "/v1.d");
  // The only dot is in the directory's name; cutting at the last dot of the whole path would give
  // v1.html.
  EXPECT_EQ(Call("FileService.Export", Args({Q("v1.d/readme"), Q("html"), Q("x"), "false"})), "\"v1.d/readme.html\"");
  EXPECT_EQ(Call("FileService.Export", Args({Q("docs/a.md"), Q(".PDF"), Q("x"), "false"})),
            "error: ZEK_INVALID_ARGUMENT: unsupported export format: pdf");
  EXPECT_EQ(Call("FileService.Export", Args({Q("linkdir/a.md"), Q("html"), Q("x"), "false"})),
            "error: ZEK_PATH_OUTSIDE_ROOT: path is outside the project root");
  // One entry for each export that succeeded, the replacing one included. The conflict, the
  // unsupported format and the link leave none.
  EXPECT_EQ(Audit("file.export"), (std::vector<std::string>{project_ + "|docs/a.html", project_ + "|docs/a.html",
                                                            project_ + "|v1.d/readme.html"}));
}

// A name that a local attacker keeps turning between a file of the folder
// and a link out of it while the page works on it: no read, filter, save or
// export ever reaches the file outside, whichever state each step sees.
TEST_F(FileServiceTest, ALinkSwappedInNeverLeadsOut) {
  WriteFile(work_ / "outside/secret.txt", "SECRET");
  WriteFile(work_ / "outside/victim.md", "VICTIM");
  WriteFile(work_ / "outside/victim.html", "VICTIM");
  // swapped is the name that keeps changing and target the outside file its link state points to.
  // For export that is race.html, the output, not the source.
  struct Case {
    std::string name, swapped, target, method, args;
  } cases[] = {
      {"read", "race.md", "secret.txt", "FileService.Read", Args({Q("race.md")})},
      {"filter", "race.md", "secret.txt", "FileService.FilterPreview",
       "[\"" + project_ + "\",{\"dirId\":\"" + dir_id_ + "\",\"rel\":\"race.md\",\"filter\":\"\",\"max\":0}]"},
      {"save", "race.md", "victim.md", "FileService.Save", Args({Q("race.md"), Q("MINE"), Q("\n"), "false", Q("")})},
      {"export", "race.html", "victim.html", "FileService.Export", Args({Q("race.md"), Q("html"), Q("MINE"), "true"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each state is prepared under a .swap- name and renamed over the swapped one. rename replaces
    // in one step, so after the first round the name is not absent between states.
    const std::string at = dir_ + "/" + c.swapped, file = dir_ + "/.swap-file", link = dir_ + "/.swap-link";
    const std::string target = work_ / ("outside/" + c.target);
    std::atomic<bool> stop{false};
    // The thread refers to these locals and must be joined before they go. Keep to EXPECT until
    // then: an ASSERT that returned early would destroy a joinable std::thread, which calls
    // std::terminate.
    std::thread swapper([&] {
      while (!stop) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          (void)!::write(fd, "inside\n", 7);
          ::close(fd);
        }
        ::rename(file.c_str(), at.c_str());
        ::unlink(link.c_str());
        (void)!::symlink(target.c_str(), link.c_str());
        ::rename(link.c_str(), at.c_str());
      }
    });
    // Timing decides which state a call meets, so both success and failure are accepted; what
    // counts is that nothing from outside is shown or changed.
    for (int i = 0; i < 1000; ++i) {
      std::string got = Call(c.method, c.args);
      EXPECT_EQ(got.find("SECRET"), std::string::npos) << got;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(ReadFile(target), c.target == "secret.txt" ? "SECRET" : "VICTIM");
    ::unlink(at.c_str());
  }
}

TEST_F(FileServiceTest, PickingAndOpeningOutside) {
  EXPECT_EQ(Call("FileService.PickDirectory", R"(["t"])"),
            "error: ZEK_UNSUPPORTED_ON_THIS_OS: no directory picker attached");
  struct Case {
    // The hook's result decides the answer: a cancelled dialog gives an empty string, a text
    // saying "Not Available" becomes the unsupported code, and another error stays internal.
    Result<std::string> picked;
    std::string want;
  } cases[] = {
      {std::string("/home/u/w"), "\"/home/u/w\""},
      {Fail(NewError("dialog cancelled by user")), "\"\""},
      {Fail(NewError("Folder dialog Not Available")), "error: ZEK_UNSUPPORTED_ON_THIS_OS: Folder dialog Not Available"},
      {Fail(NewError("boom")), "error: ZEK_INTERNAL: boom"},
  };
  for (const auto& c : cases) {
    ShellHooks hooks;
    std::string title;
    // The hook refers to title, which ends with this pass of the loop, so it must be replaced
    // before the picker is used again. The next pass does that, and SetShell({}) after the last.
    hooks.PickDir = [&](const std::string& t) {
      title = t;
      return c.picked;
    };
    core_->SetShell(hooks);
    EXPECT_EQ(Call("FileService.PickDirectory", R"(["选择文件夹"])"), c.want);
    EXPECT_EQ(title, "选择文件夹");
  }

  // The desktop's opener receives the resolved path.
  zek::testing::EnvGuard env;
  // The script takes the place of the desktop's opener and stores its first argument without a
  // newline, for an exact comparison. PATH will hold just this directory, so it should keep to
  // shell built-ins.
  WriteFile(work_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + work_ / "bin/opened" + "'\n", 0755);
  env.Set("PATH", work_ / "bin");
  core_->SetShell({});
  EXPECT_EQ(Call("FileService.OpenExternal", Args({Q("docs/a.md")})), "null");
  EXPECT_EQ(ReadFile(work_ / "bin/opened"), dir_ + "/docs/a.md");
  EXPECT_EQ(Call("FileService.OpenDir", Args({})), "null");
  EXPECT_EQ(ReadFile(work_ / "bin/opened"), dir_);
  EXPECT_EQ(Call("FileService.OpenExternal", Args({Q("../x")})),
            "error: ZEK_PATH_OUTSIDE_ROOT: path is outside the project root");

  WriteFile(work_ / "bin/xdg-open", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_EQ(Call("FileService.OpenDir", Args({})),
            "error: ZEK_UNSUPPORTED_ON_THIS_OS: localfs: xdg-open failed for " + dir_ + ": exit status 3");
  // The failing xdg-open is still on PATH, so the different error shows that NoExternalOpen
  // decides the answer.
  ShellHooks test_mode;
  test_mode.NoExternalOpen = true;
  core_->SetShell(test_mode);
  EXPECT_EQ(Call("FileService.OpenDir", Args({})),
            "error: ZEK_UNSUPPORTED_ON_THIS_OS: external open disabled under ZEK_E2E");
}

}  // namespace
}  // namespace zek::app
