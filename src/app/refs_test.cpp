/*
 * Exercises the line filter, the clipping and the language lookup directly, then the reference
 * blocks and composer previews against a project on disk. Most tests are tables of inputs with the
 * exact expected text, so a change to a header, a note or an error message shows up here.
 * RefBlocksTest builds the project and wraps refBlocks in two helpers, one for accepted and one
 * for refused references. The preview tests go through the service call instead, which also covers
 * the JSON form of arguments and answers.
 */
#include "app/refs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/fixture_test.h"
#include "base/format.h"
#include "base/json.h"
#include "store/projects.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testutil::ServiceFixture;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Lines "line 000001\n", … of 12 bytes each, `bytes` in all.
std::string NumberedLines(size_t bytes) {
  // The loop runs past the size and the surplus is cut off. 102,400 bytes are 8,533 whole lines
  // and the four bytes "line", so the text ends without a line feed.
  std::string out;
  for (int i = 1; out.size() < bytes; ++i) out += fmt::format("line {:06}\n", i);
  out.resize(bytes);
  return out;
}

TEST(FilterFileTest, Lines) {
  testing::TempDir dir;
  // The longest line the filter accepts: with its line feed it fills the 65,536-byte buffer
  // exactly. One byte more, even a carriage return, leaves the buffer full with no line feed in
  // it, and the scan stops.
  const std::string long_line(65535, 'x');
  // In the byte-cap case two long lines bring the text to 60,002 bytes. The third does not fit but
  // the short "y" does, so four lines match, three are taken and the result is capped.
  struct Case {
    std::string name, content, filter;
    int64_t max;
    std::string text;
    int64_t lines, matched, taken;
    bool capped;
  } cases[] = {
      {"blank filter, max 3", "a\nb\nc\nd\ne\n", " ", 3, "a\nb\nc\n", 5, 5, 3, true},
      {"max 0 takes the default", "a\nb\n", "", 0, "a\nb\n", 2, 2, 2, false},
      {"regular expression", "ok 1\nerror: x\nok 2\nerr y\n", "err(or)?:? ", 0, "error: x\nerr y\n", 4, 2, 2, false},
      {"a filter that does not compile is plain text", "a[1]\n[\nb\n", "[", 0, "a[1]\n[\n", 3, 2, 2, false},
      {"case matters", "Error\nerror\n", "error", 0, "error\n", 2, 1, 1, false},
      {"CR before LF dropped, last line without LF", "a\r\nb\rc\r\nlast", "", 0, "a\nb\rc\nlast\n", 3, 3, 3, false},
      {"a last CR without LF dropped too", "a\r", "", 0, "a\n", 1, 1, 1, false},
      {"empty file", "", "x", 0, "", 0, 0, 0, false},
      {"bytes capped at 64 KiB, the line feed not counted", Repeat(std::string(30000, 'y') + "\n", 3) + "y\n", "y", 0,
       Repeat(std::string(30000, 'y') + "\n", 2) + "y\n", 4, 4, 3, true},
      {"a line of 65,535 bytes is read", long_line + "\nz\n", "z", 0, "z\n", 2, 1, 1, false},
      {"a longer line ends the scan quietly", "a\n" + long_line + "x\nb\n", "", 0, "a\n", 1, 1, 1, false},
      {"its CR counts against the buffer", "a\n" + long_line + "\r\nb\n", "", 0, "a\n", 1, 1, 1, false},
      {"a last line of 65,535 bytes without LF", "a\n" + long_line, "a", 0, "a\n", 2, 1, 1, false},
      {"one more byte ends the scan", "a\n" + long_line + "x", "a", 0, "a\n", 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the file is written anew before each run.
    std::string path = dir / "f.log";
    testing::WriteFile(path, c.content);
    auto got = filterFile(path, c.filter, c.max);
    // Must be an assertion: the lines below read the result.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Text, c.text);
    EXPECT_EQ(got->Lines, c.lines);
    EXPECT_EQ(got->Matched, c.matched);
    EXPECT_EQ(got->Taken, c.taken);
    EXPECT_EQ(got->Capped, c.capped);
    // Bytes and tokens follow from the expected text, so the table need not carry them.
    EXPECT_EQ(got->Bytes, static_cast<int64_t>(c.text.size()));
    EXPECT_EQ(got->Tokens, static_cast<int64_t>(c.text.size() / 4));
    EXPECT_FALSE(got->Partial);
  }
}

TEST(FilterFileTest, OnlyRegularFilesAndTheFirstGiB) {
  testing::TempDir dir;
  EXPECT_EQ(filterFile(dir / "missing", "", 0).error().Text(),
            "open " + dir / "missing" + ": no such file or directory");
  // A directory can be opened for reading on POSIX systems, so the refusal has to come from a
  // check of the file type.
  EXPECT_EQ(filterFile(dir.path(), "", 0).error().Text(), "open " + dir.path() + ": not a regular file");
  // A named pipe without writer is refused at once instead of waiting.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(filterFile(dir / "pipe", "", 0).error().Text(), "open " + dir / "pipe" + ": not a regular file");

  // A sparse file just over 1 GiB: partial; the zeros after the first line
  // make a line too long, so little is read.
  std::string big = dir / "big.log";
  testing::WriteFile(big, "first\n");
  // Extending by truncate leaves a hole, so the test needs neither the time nor the disk space of
  // a real file this large. One byte past the limit is enough to make it partial.
  ASSERT_EQ(::truncate(big.c_str(), kFilterScanBytes + 1), 0);
  auto got = filterFile(big, "", 0);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Partial);
  EXPECT_EQ(got->Text, "first\n");
  // The overlong run of zeros is not counted as a line.
  EXPECT_EQ(got->Lines, 1);
}

TEST(RefPiecesTest, ClipAndLanguage) {
  // Larger than the 64 KiB share, so the clip has to look for a line feed. The last one within the
  // first 65,536 bytes is at offset 65,531, after 5,461 lines of 12 bytes.
  const std::string lines = NumberedLines(100 * 1024);
  // kept is the expected length. When it equals the content's length nothing was cut, and the note
  // must be empty.
  struct Clip {
    std::string name, content;
    size_t taken, kept;
  } clips[] = {
      {"fits", "abc\n", 0, 4},
      {"exactly the room", std::string(kRefBytes, 'a'), 0, kRefBytes},
      {"cut before the last line feed", lines, 0, lines.rfind('\n', kRefBytes - 1)},
      {"no line feed: cut at the room", std::string(kRefBytes + 1, 'a'), 0, kRefBytes},
      {"a line feed only at the start", "\n" + std::string(kRefBytes, 'a'), 0, kRefBytes},
      {"the message's room left", std::string(300, 'a'), kRefsBytes - 100, 100},
  };
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    Clipped got = clipRef(c.content, c.taken);
    EXPECT_EQ(got.Kept, std::string_view(c.content).substr(0, c.kept));
    // The note gives the length actually kept, which is below the room when the cut falls on a
    // line feed.
    EXPECT_EQ(got.Note, c.kept == c.content.size()
                            ? ""
                            : fmt::format("（已截断：原文 {} 字节，仅带前 {} 字节）", c.content.size(), c.kept));
  }

  // The empty answers cover different causes: no dot, a dot in a folder's name, an extension the
  // table lacks, a dot file whose whole name reads as an extension, and a path ending in a slash.
  struct Lang {
    std::string rel, want;
  } langs[] = {
      {"src/App.TSX", "ts"}, {"Makefile", ""},          {"a.b/c", ""},     {"run.SH", "bash"},      {"x.mjs", "js"},
      {"a\\b.py", "python"}, {"README.md", "markdown"}, {"c.yml", "yaml"}, {"s.ps1", "powershell"}, {"p.HTM", "html"},
      {"x.rb", ""},          {".bashrc", ""},           {"dir.go/", ""},
  };
  for (const auto& l : langs) EXPECT_EQ(langOf(l.rel), l.want) << l.rel;
}

// One project with a single folder, "proj", beneath a temporary directory. Tests can put further
// folders beside it without touching the project's own files.
class RefBlocksTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // Comes first, because the store and context used below belong to the base fixture.
    ServiceFixture::SetUp();
    // The folder gets no label of its own, so the last path element, "proj", starts the expected
    // labels.
    root_ = files_ / "proj";
    ::mkdir(root_.c_str(), 0755);
    auto p = store::CreateProject(st(), ctx_, "P", root_, {});
    ASSERT_TRUE(p);
    project_ = p->ID;
    dir_ = p->Dirs[0].ID;
  }

  void Write(std::string_view rel, std::string_view content) {
    testing::WriteFile(root_ + "/" + std::string(rel), content);
  }

  FileRef Ref(std::string rel, std::string filter = "", int64_t max = 0) {
    return FileRef{dir_, std::move(rel), std::move(filter), max};
  }

  // A failure is recorded here and gives an empty list, so callers should assert the size before
  // indexing.
  std::vector<context::Block> Blocks(const std::vector<FileRef>& refs) {
    auto got = refBlocks(*core_, ctx_, project_, refs);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<context::Block>{};
  }
  std::string Refused(const std::vector<FileRef>& refs) {
    auto got = refBlocks(*core_, ctx_, project_, refs);
    // An unexpected success returns a word that no expected error equals, so the comparison fails
    // readably.
    return got ? "accepted" : got.error().Text();
  }

  testing::TempDir files_;
  std::string root_, project_, dir_;
};

TEST_F(RefBlocksTest, FilesInFullAreCutToTheirShare) {
  const std::string lines = NumberedLines(100 * 1024);
  Write("big.txt", lines);
  auto one = Blocks({Ref("big.txt")});
  ASSERT_EQ(one.size(), 1u);
  // The line feed at the cut is itself left out: 65,531 bytes are kept, and the block ends without
  // one.
  size_t kept = lines.rfind('\n', kRefBytes - 1);
  EXPECT_EQ(one[0].Kind, "code");
  EXPECT_EQ(one[0].Name, "proj/big.txt");
  EXPECT_TRUE(one[0].Portable);
  EXPECT_EQ(one[0].Text,
            fmt::format("// proj/big.txt（已截断：原文 102400 字节，仅带前 {} 字节）\n", kept) + lines.substr(0, kept));

  // Without line feeds each takes 64 KiB: the fourth fills the message.
  std::vector<FileRef> five;
  // Each file is 100 KiB without a line feed, so it is cut at exactly 65,536 bytes. Four of them
  // make 262,144, the message's limit, and the fifth is not read.
  for (int i = 0; i < 5; ++i) {
    Write(fmt::format("flat{}.txt", i), std::string(100 * 1024, 'a' + i));
    five.push_back(Ref(fmt::format("flat{}.txt", i)));
  }
  auto four = Blocks(five);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[3].Name, "proj/flat3.txt");
  EXPECT_EQ(four[3].Text.size(),
            std::string("// proj/flat3.txt（已截断：原文 102400 字节，仅带前 65536 字节）\n").size() + kRefBytes);
}

TEST_F(RefBlocksTest, LabelsFiltersAndFailures) {
  const std::string log = "one\ntwo\nthree\nfour\nfive\n";
  Write("src/main.go", "package main\n");
  // Three copies with the same content, since a path repeated in one message is dropped whatever
  // its filter.
  for (std::string_view name : {"a.log", "b.log", "c.log"}) Write("logs/" + std::string(name), log);
  // The zero byte makes a plain read refuse the file as not text, while the filter accepts it. The
  // explicit length of 7 is needed because the string would otherwise end at that first byte.
  for (std::string_view name : {"blob", "blob2"})
    Write("bin/" + std::string(name), std::string("\x00\x01\x02\nzz\n", 7));
  // Links out of the folder, one for each way of reading: the filter's failure carries the error's
  // message, a plain read's carries its code.
  for (std::string_view name : {"pw", "pw2"})
    ASSERT_EQ(::symlink("/etc/passwd", (root_ + "/" + std::string(name)).c_str()), 0);

  // Eleven references give ten blocks, because the second one for logs/a.log is dropped.
  auto blocks = Blocks({
      Ref(" src\\.\\main.go "),
      Ref("/src/main.go"),  // joined as text: the same file, beneath the folder
      Ref("logs/a.log", "", 3),
      Ref("logs/a.log", "t"),  // the same folder and path again: left out
      Ref("logs/b.log", "t"),
      Ref("logs/c.log", "["),
      Ref("bin/blob", "z"),
      Ref("bin/blob2"),
      Ref("pw", "root"),
      Ref("pw2"),
      Ref("missing.txt"),
  });
  struct Want {
    std::string kind, lang, name, text;
  } want[] = {
      {"code", "go", "proj/src/main.go", "// proj/src/main.go\npackage main\n"},
      {"code", "go", "proj/src/main.go", "// proj/src/main.go\npackage main\n"},
      {"code", "", "proj/logs/a.log",
       "// proj/logs/a.log ｜ 本地过滤 \"\" ｜ 扫 5 行，命中 5，带走 "
       "3（超上限已截断，原文留在本机）\none\ntwo\nthree\n"},
      {"code", "", "proj/logs/b.log", "// proj/logs/b.log ｜ 本地过滤 \"t\" ｜ 扫 5 行，命中 2，带走 2\ntwo\nthree\n"},
      {"code", "", "proj/logs/c.log", "// proj/logs/c.log ｜ 本地过滤 \"[\" ｜ 扫 5 行，命中 0，带走 0\n"},
      {"code", "", "proj/bin/blob", "// proj/bin/blob ｜ 本地过滤 \"z\" ｜ 扫 2 行，命中 1，带走 1\nzz\n"},
      {"text", "", "proj/bin/blob2", "（引用 proj/bin/blob2 失败：ZEK_NOT_TEXT）"},
      {"text", "", "proj/pw", "（本地过滤 proj/pw 失败：localfs: path is outside the project root）"},
      {"text", "", "proj/pw2", "（引用 proj/pw2 失败：ZEK_PATH_OUTSIDE_ROOT）"},
      {"text", "", "proj/missing.txt", "（引用 proj/missing.txt 失败：ZEK_INTERNAL）"},
  };
  // Stops the test before the loop could index past the expected entries.
  ASSERT_EQ(blocks.size(), std::size(want));
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].Kind, want[i].kind);
    EXPECT_EQ(blocks[i].Lang, want[i].lang);
    EXPECT_EQ(blocks[i].Name, want[i].name);
    EXPECT_EQ(blocks[i].Text, want[i].text);
    EXPECT_TRUE(blocks[i].Portable);
  }
}

TEST_F(RefBlocksTest, Refusals) {
  Write("a.txt", "a\n");
  // A second project, whose folder exists but whose folder id must not be accepted for the first.
  auto other = store::CreateProject(st(), ctx_, "Q", files_.path(), {});
  ASSERT_TRUE(other);
  // Twenty is still allowed; the 21 below are refused although they too name a single file.
  std::vector<FileRef> twenty(20, Ref("a.txt"));
  EXPECT_EQ(Blocks(twenty).size(), 1u);  // repeats give one block
  std::vector<FileRef> many(21, Ref("a.txt"));
  struct Case {
    std::string name;
    std::vector<FileRef> refs;
    std::string want;
  } cases[] = {
      {"21 references, even repeats", many, "ZEK_INVALID_ARGUMENT: too many file references (max 20)"},
      {"two points inside a name", {Ref("a..b.txt")}, "ZEK_INVALID_ARGUMENT: bad file reference"},
      {"climbing", {Ref("../x")}, "ZEK_INVALID_ARGUMENT: bad file reference"},
      {"blank path", {Ref(" \t")}, "ZEK_INVALID_ARGUMENT: bad file reference"},
      {"another project's folder",
       {FileRef{other->Dirs[0].ID, "a.txt"}},
       "ZEK_PROJECT_NO_ROOT: directory is not part of this project"},
      {"no folder", {FileRef{"", "a.txt"}}, "ZEK_PROJECT_NO_ROOT: directory is not part of this project"},
      {"a refusal after good references",
       {Ref("a.txt"), Ref("b/../a.txt")},
       "ZEK_INVALID_ARGUMENT: bad file reference"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refused(c.refs), c.want) << c.name;
  // The label is built without opening anything, so x/y/z.txt need not exist. The backslash and
  // the doubled slash both become single slashes.
  EXPECT_EQ(refLabel(*core_, ctx_, project_, dir_, "x\\y//z.txt").value_or(""), "proj/x/y/z.txt");
}

TEST_F(RefBlocksTest, ComposerPreviews) {
  Write("docs/readme.md", "# hi\n");
  Write("src/Reader.go", "package src\n");
  Write("src/zeta.txt", "z\n");
  // Not a text file, so it must be missing from the candidates below.
  Write("bin/blob", std::string("\x00\x01", 2));
  Write("logs/app.log", "ok\nhit 1\nok\nhit 2\nhit 3\n");
  Write("big.txt", std::string(1 << 20, 'b'));
  Write("small.txt", std::string(10 << 10, 's'));
  ::mkdir((files_ / "extra").c_str(), 0755);
  testing::WriteFile(files_ / "extra/notes.md", "n\n");
  // The label differs from the folder's name on disk in its capital letter, which shows that
  // labels come from the project and that queries ignore case.
  auto extra = store::AddProjectDir(st(), ctx_, project_, files_ / "extra", "Extra");
  ASSERT_TRUE(extra);
  auto labels = [&](std::string_view query) {
    std::vector<std::string> out;
    auto got = json::Decode<std::vector<RefEntry>>(
        Call("FileService.RefCandidates", "[\"" + project_ + "\"," + json::Write(std::string(query)) + "]"));
    EXPECT_TRUE(got);
    for (const auto& e : got.value_or(std::vector<RefEntry>{})) out.push_back(e.Label);
    return out;
  };
  // Blanks around the query are trimmed, and the match is on the lower-cased label, while the
  // answer keeps the original spelling.
  EXPECT_EQ(labels(" READ "), (std::vector<std::string>{"proj/docs/readme.md", "proj/src/Reader.go"}));
  // The order is by byte value: "Extra" precedes "proj", and "Reader.go" precedes "zeta.txt",
  // because capitals sort before small letters.
  EXPECT_EQ(labels(""),
            (std::vector<std::string>{"Extra/notes.md", "proj/big.txt", "proj/docs/readme.md", "proj/logs/app.log",
                                      "proj/small.txt", "proj/src/Reader.go", "proj/src/zeta.txt"}));
  auto entry =
      json::Decode<std::vector<RefEntry>>(Call("FileService.RefCandidates", "[\"" + project_ + "\",\"notes\"]"));
  ASSERT_TRUE(entry && entry->size() == 1);
  // Written back to JSON to pin the field names and their order.
  EXPECT_EQ(
      json::Write((*entry)[0]),
      R"({"dirId":")" + extra->ID +
          R"(","dir":"Extra","rel":"notes.md","name":"notes.md","size":2,"kind":"text","label":"Extra/notes.md"})");
  // An unknown project answers with an empty list instead of an error.
  EXPECT_EQ(Call("FileService.RefCandidates", R"(["nope",""])"), "[]");
  // With notes.md that makes 206 matching files, six more than are returned.
  for (int i = 0; i < 205; ++i) testing::WriteFile(files_ / fmt::format("extra/f{:03}.txt", i), "x");
  EXPECT_EQ(labels("extra/").size(), kMaxRefCandidates);

  auto preview = [&](std::string ref) {
    return Call("FileService.FilterPreview", "[\"" + project_ + "\"," + ref + "]");
  };
  // Three lines of six bytes make 18, and 18 / 4 is rounded down to 4 tokens. The last sample
  // piece is the empty one after the final line feed.
  EXPECT_EQ(
      preview(R"({"dirId":")" + dir_ + R"(","rel":"logs/app.log","filter":"hit"})"),
      R"({"lines":5,"matched":3,"taken":3,"bytes":18,"tokens":4,"capped":false,"partial":false,"sample":["hit 1","hit 2","hit 3",""]})");
  EXPECT_EQ(preview(R"({"dirId":")" + dir_ + R"(","rel":"logs/app.log","filter":"nothing"})"),
            R"({"lines":5,"matched":0,"taken":0,"bytes":0,"tokens":0,"capped":false,"partial":false,"sample":[""]})");
  // Created after the candidate checks above, whose exact lists were written without it.
  ASSERT_EQ(::symlink("/etc/passwd", (root_ + "/pw").c_str()), 0);
  struct Refusal {
    std::string ref, want;
  } refusals[] = {
      {R"({"rel":"logs/app.log"})", "ZEK_PROJECT_NO_ROOT: no directory chosen"},
      {R"({"dirId":")" + extra->ID + R"(x","rel":"a"})", "ZEK_PROJECT_NO_ROOT: directory is not part of this project"},
      {R"({"dirId":")" + dir_ + R"(","rel":"logs/../x"})", "ZEK_INVALID_ARGUMENT: bad file reference"},
      {R"({"dirId":")" + dir_ + R"(","rel":"pw"})", "ZEK_INVALID_ARGUMENT: localfs: path is outside the project root"},
      {R"({"dirId":")" + dir_ + R"(","rel":"none.log"})",
       "ZEK_INVALID_ARGUMENT: open " + root_ + "/none.log: no such file or directory"},
  };
  for (const auto& r : refusals) EXPECT_EQ(preview(r.ref), "error: " + r.want) << r.ref;

  auto size = [&](std::string refs) { return Call("FileService.RefPreview", "[\"" + project_ + "\"," + refs + "]"); };
  auto ref = [&](std::string rel) { return R"({"dirId":")" + dir_ + R"(","rel":")" + rel + R"("})"; };
  // big.txt counts 65,536 bytes and small.txt 10,240, which gives 75,776. gone.txt does not exist,
  // and "./big.txt" is not the spelling the tree uses, so neither adds to the count.
  EXPECT_EQ(size("[" + ref("big.txt") + "," + ref("small.txt") + "," + ref("gone.txt") + "," + ref("./big.txt") + "]"),
            R"({"files":2,"bytes":75776,"tokens":18944})");
  // Repeats are counted here, unlike in refBlocks: five files, whose 327,680 bytes are cut to the
  // message limit of 262,144.
  EXPECT_EQ(size("[" + ref("big.txt") + "," + ref("big.txt") + "," + ref("big.txt") + "," + ref("big.txt") + "," +
                 ref("big.txt") + "]"),
            R"({"files":5,"bytes":262144,"tokens":65536})");
  EXPECT_EQ(size("[]"), R"({"files":0,"bytes":0,"tokens":0})");
}

}  // namespace
}  // namespace zek::app
