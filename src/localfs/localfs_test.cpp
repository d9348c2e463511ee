/*
 * Exercises the file layer against real files, links and a FIFO in temporary folders, going from
 * resolving a path to listing a tree, telling text from binary, reading, saving and opening with
 * the desktop's program. A typical test builds a small tree, calls the layer, then checks both the
 * returned value and what is left on disk, since a refused call must also leave files untouched.
 * Reading and saving are linked by one value: the modification time a read or save returns is the
 * token the next save passes back. Several tests are tables of cases whose loops name the failing
 * case.
 */
#include "localfs/localfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/testing.h"

namespace zek::localfs {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Streamed into assertions as their message. GoogleTest evaluates the streamed part only when the
// check fails, so after ASSERT_TRUE(r) the call to r.error() runs only when there is an error to
// read.
std::string ErrText(const Error& e) { return e.Text(); }

// ---------------------------------------------------------------- Resolve

TEST(Resolve, InsideOutsideAndThroughLinks) {
  TempDir tmp;
  const std::string root = tmp / "root", outside = tmp / "outside";
  WriteFile(root + "/a.txt", "a");
  WriteFile(root + "/sub/b.txt", "b");
  WriteFile(outside + "/secret.txt", "s");
  fs::create_symlink(outside, root + "/linkdir");
  fs::create_symlink(outside + "/secret.txt", root + "/linkfile");
  // The target's folder does not exist either. The link must be refused from its text alone: an
  // absolute target that lies under neither form of the root ends the walk before anything outside
  // is looked up.
  fs::create_symlink(outside + "/missing/new.txt", root + "/dangling");
  fs::create_symlink("sub", root + "/inlink");
  fs::create_symlink(root, tmp / "rootlink");

  // The expected path is the cleaned join, not the resolved one, so "inlink/b.txt" keeps the
  // link's name though it leads to sub/b.txt. For "new/deeper/file.txt" the first look-up finds
  // nothing, and the remaining names are taken over without further look-ups. "..foo" is an
  // ordinary name, yet it is refused because what follows the root begins with "..".
  struct Case {
    std::string rel;
    std::string want;  // "" = outside
  } cases[] = {
      {"a.txt", root + "/a.txt"},
      {"", root},
      {".", root},
      {"sub/../a.txt", root + "/a.txt"},
      {"new/deeper/file.txt", root + "/new/deeper/file.txt"},
      {"/sub/b.txt", root + "/sub/b.txt"},  // joined to the root, as any name
      {"inlink/b.txt", root + "/inlink/b.txt"},
      {"inlink/new.txt", root + "/inlink/new.txt"},
      {"../outside/secret.txt", ""},
      {"sub/../../x", ""},
      {"//x", ""},
      {"\\\\server\\share", ""},
      {"..foo", ""},
      {"linkdir", ""},
      {"linkdir/secret.txt", ""},
      {"linkfile", ""},
      {"linkdir/new.txt", ""},
      {"linkdir/a/b/new.txt", ""},
      {"dangling", ""},
  };
  for (const auto& c : cases) {
    auto r = Resolve(root, c.rel);
    if (c.want.empty()) {
      // ASSERT_FALSE has to come first: r.error() below may be read only when the result failed.
      ASSERT_FALSE(r) << c.rel << " -> " << *r;
      EXPECT_TRUE(Is(r.error(), kErrOutsideRoot)) << c.rel << ": " << ErrText(r.error());
      EXPECT_EQ(r.error().Text(), "localfs: path is outside the project root");
    } else {
      ASSERT_TRUE(r) << c.rel << ": " << ErrText(r.error());
      EXPECT_EQ(*r, c.want) << c.rel;
    }
  }
  // Nothing was created by looking.
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  // A path that does not exist yet resolves successfully, but resolving it must not create its
  // folders.
  EXPECT_FALSE(fs::exists(root + "/new"));

  // A root reached through a link: its own files are inside.
  auto via = Resolve(tmp / "rootlink", "sub/b.txt");
  ASSERT_TRUE(via) << ErrText(via.error());
  // Errors and results name files by the root as it was given, here the link, while the
  // containment check uses the folder the link resolves to.
  EXPECT_EQ(*via, tmp / "rootlink/sub/b.txt");
  EXPECT_FALSE(Resolve(tmp / "rootlink", "linkdir/new.txt"));

  // An empty root is refused before it is made absolute, so it cannot come to mean the working
  // folder.
  auto none = Resolve("", "a.txt");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoRoot));
  EXPECT_EQ(none.error().Text(), "localfs: project has no root directory");
  // A NUL would let the system see a shorter path than the one checked.
  EXPECT_FALSE(Resolve(root, std::string("a.txt\0/../../x", 14)));
}

// ---------------------------------------------------------------- ListTree

TEST(ListTree, OrderKindsAndLeftOutNames) {
  TempDir tmp;
  const std::string d = tmp / "proj";
  WriteFile(d + "/.git/config", "x");
  WriteFile(d + "/node_modules/m/index.js", "x");
  WriteFile(d + "/.DS_Store", "x");
  WriteFile(d + "/Thumbs.db", "x");
  WriteFile(d + "/.env", "KEY=1\n");
  WriteFile(d + "/zeta.MD", "# z\n");
  WriteFile(d + "/Alpha.txt", "");
  // The explicit length keeps the bytes after the zero; built from the literal alone, the string
  // would end at "ab" and the file would count as text.
  WriteFile(d + "/blob.bin", std::string("ab\0cd", 5));
  WriteFile(d + "/noext", "plain");
  WriteFile(d + "/src/main.go", "package main\n");
  WriteFile(d + "/Docs/guide.md", "guide");
  WriteFile(d + "/Docs/img/x.PNG", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  WriteFile(d + "/deep/1/2/3/far.txt", "far");
  fs::create_symlink("/", d + "/rootlink");
  fs::create_symlink("Alpha.txt", d + "/alias.txt");
  ASSERT_EQ(::truncate((d + "/zeta.MD").c_str(), 4), 0);

  // With a depth limit of 3, items of depth 0 to 2 appear. deep/1/2 has depth 2 and is listed, but
  // it is entered only if 2 + 1 < 3, so its child folder and far.txt stay out.
  auto r = ListTree(d, 3);
  ASSERT_TRUE(r) << ErrText(r.error());
  std::vector<std::string> got;
  for (const auto& e : *r) got.push_back(std::to_string(e.Depth) + " " + e.Path + " " + e.Kind + " " + e.Ext);
  // Folders come before files at each level, so Docs/img precedes Docs/guide.md. Names compare in
  // lower case: "deep" sorts before "Docs", and "alias.txt" before "Alpha.txt" because 'i' is less
  // than 'p'. The four left-out names are absent, while .env is listed, as a leading point alone
  // hides nothing. A name without an extension leaves a blank at the end of its line.
  std::vector<std::string> want = {
      "0 deep dir ",
      "1 deep/1 dir ",
      "2 deep/1/2 dir ",
      "0 Docs dir ",
      "1 Docs/img dir ",
      "2 Docs/img/x.PNG binary png",
      "1 Docs/guide.md text md",
      "0 src dir ",
      "1 src/main.go text go",
      "0 .env text env",
      "0 alias.txt text txt",
      "0 Alpha.txt text txt",
      "0 blob.bin binary bin",
      "0 noext text ",
      "0 rootlink link ",  // leads out: listed, never followed
      "0 zeta.MD text md",
  };
  EXPECT_EQ(got, want);

  for (const auto& e : *r) {
    if (e.Path == "zeta.MD") {
      EXPECT_EQ(e.Name, "zeta.MD");
      EXPECT_EQ(e.Size, 4);
      struct stat st;
      ASSERT_EQ(::stat((d + "/zeta.MD").c_str(), &st), 0);
      EXPECT_EQ(e.ModTime, FormatModTime(st.st_mtim));
    }
    if (e.Path == "alias.txt") {
      // The link's own size would be 9, the length of the text "Alpha.txt", so 0 proves that the
      // information comes from the empty file.
      EXPECT_EQ(e.Size, 0);  // the size of the file it names
    }
  }
  // The record as the page reads it.
  EXPECT_EQ(json::Write(Entry{"a.md", "d/a.md", "text", "md", 3, "2025-01-02T03:04:05.5Z", 1}),
            R"({"name":"a.md","path":"d/a.md","kind":"text","ext":"md","size":3,)"
            R"("modTime":"2025-01-02T03:04:05.5Z","depth":1})");
}

// A link is followed only while it stays in the folder: one that leads out
// is listed as a link with its own information, what it names neither
// looked at nor read.
TEST(ListTree, LinksOutOfTheFolderAreNeverFollowed) {
  TempDir tmp;
  const std::string d = tmp / "proj";
  WriteFile(d + "/inside.txt", "in");
  WriteFile(d + "/sub/deep.md", "# d");
  const std::string secret = tmp / "outside/secret.txt";
  WriteFile(secret, std::string(100, 's'));
  // Listing through this link gives the root two forms, the path as named and the path as
  // resolved. An absolute link target beginning with either one counts as inside.
  fs::create_symlink(d, tmp / "named");
  struct Link {
    std::string name, target;
  } links[] = {
      {"alias.txt", "inside.txt"},
      {"by-name.txt", tmp / "named/inside.txt"},  // absolute, the folder as named
      {"by-path.txt", d + "/sub/deep.md"},        // absolute, the folder as it resolves
      {"subdir", "sub"},
      {"dangling.txt", "nothing.txt"},
      {"out.txt", secret},
      {"outdir", tmp / "outside"},
      {"up.txt", "../outside/secret.txt"},
      {"via.txt", "subdir/../../outside/secret.txt"},
      {"loop", "loop"},
  };
  // The target goes first and the link's own path second. Relative targets are stored as written
  // and are resolved from the folder that holds the link.
  for (const auto& l : links) fs::create_symlink(l.target, d + "/" + l.name);

  auto r = ListTree(tmp / "named", 6);
  ASSERT_TRUE(r) << ErrText(r.error());
  std::vector<std::string> got;
  for (const auto& e : *r) got.push_back(e.Path + " " + e.Kind);
  // dangling.txt resolves to a missing name inside the root, so it is no outside link; its open
  // fails, which gives "binary". The loop exceeds the link limit, and an item that cannot be
  // resolved is shown as "link". via.txt goes through subdir to sub, the first ".." returns to the
  // root and the second would leave it. subdir is a "dir" without children, so deep.md is listed
  // once, under its real folder.
  EXPECT_EQ(got,
            (std::vector<std::string>{"sub dir", "sub/deep.md text", "subdir dir", "alias.txt text", "by-name.txt text",
                                      "by-path.txt text", "dangling.txt binary", "inside.txt text", "loop link",
                                      "out.txt link", "outdir link", "up.txt link", "via.txt link"}));
  for (const auto& e : *r) {
    // A link inside shows what it names; one out of the folder itself.
    if (e.Path == "alias.txt" || e.Path == "by-name.txt") {
      EXPECT_EQ(e.Size, 2) << e.Path;
    }
    if (e.Path == "by-path.txt") {
      EXPECT_EQ(e.Size, 3);
    }
    if (e.Path == "out.txt") {
      // A symbolic link's own size is the length of its target text. The file it names has 100
      // bytes, a size that would show the link had been followed.
      EXPECT_EQ(e.Size, static_cast<int64_t>(secret.size()));
    }
  }
}

// A listing stops after its bound with a "more" entry for every folder it
// cut short; listing from that entry goes on where it stopped.
TEST(ListTree, BoundedWithMoreEntries) {
  TempDir tmp;
  const std::string d = tmp / "big";
  for (int i = 0; i < 5; ++i) WriteFile(d + "/a/f" + std::to_string(i) + ".txt", "x");
  WriteFile(d + "/b/g.txt", "x");
  WriteFile(d + "/top.txt", "x");
  // Renders an entry as its path, or a "more" entry as folder, next item number and depth. For the
  // root the folder is empty, which leaves two blanks in a row in the expected lines.
  auto line = [](const Entry& e) {
    return e.Kind == "more" ? "more " + e.Path + " " + std::to_string(e.Size) + " " + std::to_string(e.Depth) : e.Path;
  };
  // The bound of 4 is shared by the whole tree: a, f0, f1 and f2 use it up. Folder a then stops at
  // its item 3, and back in the root the walk stops at item 1, so both folders get a marker.
  // Markers do not count against the bound, hence six entries.
  auto r = ListTree(d, 6, 4);
  ASSERT_TRUE(r) << ErrText(r.error());
  std::vector<std::string> got;
  for (const auto& e : *r) got.push_back(line(e));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a/f0.txt", "a/f1.txt", "a/f2.txt", "more a 3 1", "more  1 0"}));

  auto held = Root::Open(d);
  ASSERT_TRUE(held);
  // The root's items are a, b and top.txt, numbered 0 to 2. Starting at 1 with room for two lists
  // b and b/g.txt, then marks item 2 as next. A start past the end gives an empty list without a
  // marker, while a bound of 0 gives just the marker. Depths count from the root, so the items of
  // "a" have depth 1 even when the listing starts there.
  struct Case {
    std::string folder;
    int64_t from;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"a", 3, 10, {"a/f3.txt", "a/f4.txt"}},
      {"", 1, 2, {"b", "b/g.txt", "more  2 0"}},
      {"", 2, 10, {"top.txt"}},
      {"", 9, 10, {}},
      {"b", 0, 0, {"more b 0 1"}},
  };
  for (const auto& c : cases) {
    auto more = held->List(c.folder, c.from, 6, c.max);
    ASSERT_TRUE(more) << ErrText(more.error());
    std::vector<std::string> lines;
    for (const auto& e : *more) lines.push_back(line(e));
    EXPECT_EQ(lines, c.want) << c.folder << " " << c.from;
  }
  // Only folders beneath the root, named without links.
  fs::create_symlink(d + "/a", d + "/alink");
  // List opens the folder as given, without resolving links first. That is why alink is refused
  // although it leads to a folder inside the root.
  for (std::string bad : {"../big", "alink", "top.txt", "missing"}) EXPECT_FALSE(held->List(bad, 0, 6, 10)) << bad;
}

// Files are opened beneath the folder held open, not by its path: a folder
// swapped in at the path later is never read or written.
TEST(Root, WorksOnTheFolderItHolds) {
  TempDir tmp;
  WriteFile(tmp / "proj/a.txt", "held");
  WriteFile(tmp / "outside/a.txt", "outside");
  auto held = Root::Open(tmp / "proj");
  ASSERT_TRUE(held) << ErrText(held.error());
  // From here the original path leads to another folder that also has an a.txt, so a look-up by
  // path would succeed and return the wrong content.
  fs::rename(tmp / "proj", tmp / "moved");
  fs::create_symlink(tmp / "outside", tmp / "proj");
  auto doc = held->ReadText("a.txt");
  ASSERT_TRUE(doc) << ErrText(doc.error());
  EXPECT_EQ(doc->Content, "held");
  // Renaming the parent folder leaves the file's modification time alone, so the token from the
  // read still matches.
  ASSERT_TRUE(held->SaveText("a.txt", "saved", "\n", false, doc->ModTime));
  EXPECT_EQ(ReadFile(tmp / "moved/a.txt"), "saved");
  EXPECT_EQ(ReadFile(tmp / "outside/a.txt"), "outside");
  EXPECT_EQ(*held->Exists("a.txt"), true);
  // A missing file is an ordinary false, not an error; dereferencing the result relies on that.
  EXPECT_EQ(*held->Exists("b.txt"), false);
}

// The first two failures come from the stat made before the root is opened, so their texts differ:
// a file is reported by the layer's own message, a missing path by the system's. An unreadable
// sub-folder is no failure of the listing.
TEST(ListTree, Failures) {
  TempDir tmp;
  WriteFile(tmp / "file.txt", "x");
  auto not_dir = ListTree(tmp / "file.txt", 6);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Text(), "localfs: " + (tmp / "file.txt") + " is not a directory");
  auto missing = ListTree(tmp / "nope", 6);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "stat " + (tmp / "nope") + ": no such file or directory");

  // An unreadable sub-folder is listed without children.
  WriteFile(tmp / "locked/inner.txt", "x");
  ::chmod((tmp / "locked").c_str(), 0);
  // The result is kept and the mode restored before any assertion. A failed ASSERT returns from
  // the test at once and would otherwise leave a folder that cannot be searched for the clean-up.
  auto r = ListTree(tmp.path(), 6);
  ::chmod((tmp / "locked").c_str(), 0755);
  ASSERT_TRUE(r) << ErrText(r.error());
  // The superuser is not held back by permission bits and would see inner.txt as a third entry.
  if (::geteuid() != 0) {
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Path, "locked");
    EXPECT_EQ((*r)[1].Path, "file.txt");
  }
}

// ---------------------------------------------------------------- DetectKind

TEST(DetectKind, TextOrBinaryFromTheFirst8KiB) {
  TempDir tmp;
  const std::string three = "\xE4\xB8\xAD";  // 中
  // The first 8 KiB end after two bytes of the character.
  const std::string cut_in_char = std::string(8190, 'a') + three + "tail";
  // In the cut case the read of 8192 bytes ends with two of the character's three bytes; stepping
  // back two reaches 8190, a valid boundary, so it is text. With four E9 bytes, stepping back up
  // to three finds no valid prefix. In the Latin-1 case, the good characters at the end are
  // dropped first, then the E8 byte fails the same test. Faults after the first 8 KiB are not
  // seen.
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"empty", "", "text"},
      {"ascii", "hello\n", "text"},
      {"chinese", three + three, "text"},
      {"zero early", std::string("ab\0", 3), "binary"},
      {"zero after 8 KiB", std::string(8192, 'a') + std::string(1, '\0'), "text"},
      {"cut inside a character", cut_in_char, "text"},
      {"four bytes of E9", "\xE9\xE9\xE9\xE9", "binary"},
      {"latin-1 words", "caf\xE9 cr\xE8me", "binary"},
      {"bad byte after 8 KiB", std::string(8192, 'a') + "\xFF", "text"},
      {"byte-order mark", "\xEF\xBB\xBFhi", "text"},
  };
  for (const auto& c : cases) {
    std::string p = tmp / "f";
    WriteFile(p, c.data);
    auto k = DetectKind(p);
    ASSERT_TRUE(k) << c.name << ": " << ErrText(k.error());
    EXPECT_EQ(*k, c.want) << c.name;
  }
  // A FIFO is not waited on.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Opening with O_NONBLOCK returns at once even without a writer, and the regular-file check then
  // answers "binary" before any read.
  auto fifo = DetectKind(tmp / "fifo");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(*fifo, "binary");
  EXPECT_FALSE(DetectKind(tmp / "missing"));
}

// ---------------------------------------------------------------- ReadText

TEST(ReadText, LineEndsMarkAndLimits) {
  TempDir tmp;
  std::string p = tmp / "doc.txt";
  WriteFile(p, "\xEF\xBB\xBFone\r\ntwo\nthree\rfour");
  auto d = ReadText(p);
  ASSERT_TRUE(d) << ErrText(d.error());
  EXPECT_EQ(d->Path, p);
  // Only a CR LF pair becomes a line feed; the lone CR after "three" is content and stays.
  EXPECT_EQ(d->Content, "one\ntwo\nthree\rfour");
  // One pair is enough to record CR LF for a file with mixed line ends. Saving this document with
  // that value would also give the lone line feed after "two" a CR.
  EXPECT_EQ(d->Eol, "\r\n");
  EXPECT_TRUE(d->Bom);
  EXPECT_EQ(d->Encoding, "utf-8");
  // The size on disk, before the mark and the CRs are removed: 3 for the mark, then 5, 4, 6 and 4
  // for the lines.
  EXPECT_EQ(d->Size, 22);
  EXPECT_EQ(json::Write(Doc{"a.txt", "x", "\r\n", true, "utf-8", 5, "T"}),
            R"({"path":"a.txt","content":"x","eol":"\r\n","bom":true,"encoding":"utf-8","size":5,"modTime":"T"})");

  WriteFile(p, "");
  d = ReadText(p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Content, "");
  EXPECT_EQ(d->Eol, "\n");
  EXPECT_FALSE(d->Bom);

  // Exactly 8 MiB opens; one byte more does not.
  std::string big(static_cast<size_t>(kMaxEditBytes), 'x');
  WriteFile(p, big);
  d = ReadText(p);
  ASSERT_TRUE(d) << ErrText(d.error());
  EXPECT_EQ(d->Content.size(), big.size());
  WriteFile(p, big + "x");
  d = ReadText(p);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), kErrTooLarge));
  EXPECT_EQ(d.error().Text(), "localfs: file too large for the in-app editor: 8388609 bytes");

  // Reading is stricter than the kind check. The first 8 KiB are classified, then the whole
  // content must be UTF-8. A zero byte is valid UTF-8, so beyond the first 8 KiB it passes. The
  // last two cases get through the classification, one because the fault lies later and one
  // because a cut end is tolerated there, and fail on the whole content.
  struct Case {
    std::string name, data;
    bool text;
  } cases[] = {
      {"zero byte in the first 8 KiB", std::string("a\0b", 3), false},
      {"zero byte after them", std::string(9000, 'a') + std::string(1, '\0'), true},
      {"bad byte after 8 KiB", std::string(9000, 'a') + "\xFF" + "b", false},
      {"cut character at the end", "ab\xE4\xB8", false},
  };
  for (const auto& c : cases) {
    WriteFile(p, c.data);
    auto r = ReadText(p);
    if (c.text) {
      ASSERT_TRUE(r) << c.name << ": " << ErrText(r.error());
      EXPECT_EQ(r->Content, c.data) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(Is(r.error(), kErrNotText)) << c.name << ": " << ErrText(r.error());
      EXPECT_EQ(r.error().Text(), "localfs: not a text file");
    }
  }
  // A folder can be opened for reading, so the refusal comes from the check of its type after the
  // open.
  EXPECT_TRUE(Is(ReadText(tmp.path()).error(), kErrNotText));
  EXPECT_FALSE(ReadText(tmp / "missing"));
}

// ---------------------------------------------------------------- SaveText

std::vector<std::string> TempLeftovers(const std::string& dir) {
  // Looks at one folder without descending. As the temporary file is made beside the file being
  // replaced, a save through a link needs the target's folder checked too.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (n.ends_with(".zek-tmp")) out.push_back(n);
  }
  return out;
}

TEST(SaveText, RoundTripByteForByte) {
  TempDir tmp;
  const std::string p = tmp / "crlf.txt";
  const std::string original = "\xEF\xBB\xBFline one\r\nline two\r\n\xE4\xB8\xAD\r\n";
  WriteFile(p, original);
  auto d = ReadText(p);
  ASSERT_TRUE(d);
  // Passing back all the values of the read must restore the file exactly: the mark is put in
  // front again and the line feeds become CR LF.
  auto mt = SaveText(p, d->Content, d->Eol, d->Bom, d->ModTime);
  ASSERT_TRUE(mt) << ErrText(mt.error());
  EXPECT_EQ(ReadFile(p), original);
  EXPECT_TRUE(TempLeftovers(tmp.path()).empty());
  // The returned time is the token of the next save.
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(*mt, FormatModTime(st.st_mtim));
  // Converting must not double a CR: the first line feed gains one, the existing pair stays as it
  // is.
  ASSERT_TRUE(SaveText(p, "a\nb\r\nc", "\r\n", false, *mt));
  EXPECT_EQ(ReadFile(p), "a\r\nb\r\nc");
  ASSERT_TRUE(SaveText(p, "a\r\nb\n", "\n", false, ""));
  EXPECT_EQ(ReadFile(p), "a\r\nb\n");  // written as given
}

TEST(SaveText, ConflictsModesAndTemporaryFile) {
  TempDir tmp;
  testing::ScopedUmask um(022);
  const std::string p = tmp / "f.txt";
  WriteFile(p, "v1");
  auto d = ReadText(p);
  ASSERT_TRUE(d);
  // Someone else saved meanwhile (an older time is just as stale).
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
  // UTIME_OMIT leaves the access time alone; only the modification time changes. The content is
  // still "v1", so the conflict is found from the time alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto stale = SaveText(p, "mine", "\n", false, d->ModTime);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrConflict));
  EXPECT_EQ(stale.error().Text(), "localfs: file changed on disk since it was read");
  // The times are compared before any data is written, so a conflict leaves the old content in
  // place.
  EXPECT_EQ(ReadFile(p), "v1");
  EXPECT_TRUE(TempLeftovers(tmp.path()).empty());
  // An empty expected time skips the comparison and overwrites whatever is there.
  ASSERT_TRUE(SaveText(p, "forced", "\n", false, ""));
  EXPECT_EQ(ReadFile(p), "forced");

  // Deleted meanwhile: created again.
  ::unlink(p.c_str());
  // The token is out of date, but it is compared only with a file that exists. With the file gone,
  // the save creates it with the mode for new files.
  ASSERT_TRUE(SaveText(p, "again", "\n", false, d->ModTime));
  EXPECT_EQ(ReadFile(p), "again");
  EXPECT_EQ(testing::ModeOf(p), 0644u);

  // Modes are kept.
  for (mode_t m : {0600, 0755, 0640}) {
    ::chmod(p.c_str(), m);
    // The save replaces the file by a new one, so the old permission bits survive only because
    // they are read first and handed to the writer.
    ASSERT_TRUE(SaveText(p, "x", "\n", false, ""));
    EXPECT_EQ(testing::ModeOf(p), m);
  }

  // A stale temporary file, and a link planted in its place, are replaced,
  // never written through.
  const std::string victim = tmp / "victim.txt";
  WriteFile(victim, "untouched");
  WriteFile(p + ".zek-tmp", "stale");
  ASSERT_TRUE(SaveText(p, "one", "\n", false, ""));
  fs::create_symlink(victim, p + ".zek-tmp");
  ASSERT_TRUE(SaveText(p, "two", "\n", false, ""));
  EXPECT_EQ(ReadFile(p), "two");
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_TRUE(TempLeftovers(tmp.path()).empty());

  // No folder is created; a failed save leaves nothing behind.
  EXPECT_FALSE(SaveText(tmp / "nodir/f.txt", "x", "\n", false, ""));
  EXPECT_FALSE(fs::exists(tmp / "nodir"));
  fs::create_directory(tmp / "adir");
  // Nothing in SaveText itself turns an existing folder away here; the failure comes from the
  // atomic write, which must then remove its temporary file.
  EXPECT_FALSE(SaveText(tmp / "adir", "x", "\n", false, ""));
  EXPECT_TRUE(fs::is_directory(tmp / "adir"));
  EXPECT_TRUE(TempLeftovers(tmp.path()).empty());
}

TEST(SaveText, ThroughALinkTheLinkStays) {
  TempDir tmp;
  WriteFile(tmp / "real/target.md", "old");
  ::chmod((tmp / "real/target.md").c_str(), 0600);
  fs::create_symlink("real/target.md", tmp / "alias.md");
  auto d = ReadText(tmp / "alias.md");
  ASSERT_TRUE(d);
  // The token from the read belongs to the file the link names, and the save compares it with that
  // same file, not with the link's own time.
  ASSERT_TRUE(SaveText(tmp / "alias.md", "new", "\n", false, d->ModTime));
  EXPECT_TRUE(fs::is_symlink(tmp / "alias.md"));
  EXPECT_EQ(ReadFile(tmp / "real/target.md"), "new");
  EXPECT_EQ(testing::ModeOf(tmp / "real/target.md"), 0600u);
  // A dangling link creates the file it names.
  fs::create_symlink("real/later.md", tmp / "later.md");
  // Resolution follows the link to real/later.md and keeps that name although nothing is there,
  // which lets the save create it. The folder real already exists, as a save requires.
  ASSERT_TRUE(SaveText(tmp / "later.md", "made", "\n", false, ""));
  EXPECT_TRUE(fs::is_symlink(tmp / "later.md"));
  EXPECT_EQ(ReadFile(tmp / "real/later.md"), "made");
  EXPECT_TRUE(TempLeftovers(tmp.path()).empty());
  EXPECT_TRUE(TempLeftovers(tmp / "real").empty());
}

// ---------------------------------------------------------------- OpenExternal

TEST(OpenExternal, OpenerFailureNamesThePath) {
  TempDir tmp;
  WriteFile(tmp / "bin/xdg-open", "#!/bin/sh\nexit 4\n", 0755);
  testing::EnvGuard env;
  // PATH holds only this folder, so an installed xdg-open is not found. The script still runs
  // because its interpreter is given by absolute path.
  env.Set("PATH", tmp / "bin");
  auto st = OpenExternal(tmp / "doc.md");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "localfs: xdg-open failed for " + (tmp / "doc.md") + ": exit status 4");
}

}  // namespace
}  // namespace zek::localfs
