/*
 * Exercises the repository, the range reader and the HTML page against real files in a temporary
 * folder. The tests store files through the public calls, then inspect or alter them on disk
 * behind the repository's back, to show that a later call notices. Several also check that a
 * refused call left nothing behind, and not merely that it returned an error.
 */
#include "artifact/artifact.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/codec.h"
#include "platform/oserror.h"
#include "testing/testing.h"
#include "workflow/scenes.h"

namespace zek::artifact {
namespace {

namespace fs = std::filesystem;
using zek::testing::ModeOf;
using zek::testing::ReadFile;
using zek::testing::WriteFile;

// The root lies below a "data" folder that nothing here creates, so a first write has to make the
// parents too. tmp_ must stay declared before repo_, whose path is built from it.
class RepositoryTest : public ::testing::Test {
 protected:
  // Computes the path without creating anything, unlike Repository::Directory, so it can be used
  // to check that a folder or file is absent.
  std::string Folder(std::string_view key, int64_t version) const {
    return repo_.Root + "/" + workflow::ArtifactKey(key, version);
  }
  zek::testing::TempDir tmp_;
  Repository repo_{tmp_ / "data/phase2-artifacts"};
};

TEST_F(RepositoryTest, WritesOnceAndReadsChecked) {
  auto f = repo_.Put("task-1", 1, "result.md", "text/markdown", "# hi\n");
  ASSERT_TRUE(f) << f.error().Text();
  // The size is 5: "#", space, "h", "i" and the newline.
  EXPECT_EQ(*f, (workflow::File{"result.md", Sha256Hex("# hi\n"), 5, "text/markdown"}));
  std::string path = Folder("task-1", 1) + "/result.md";
  EXPECT_EQ(ReadFile(path), "# hi\n");
  // Pins the folder layout; a change to it would make files already stored unreachable.
  EXPECT_EQ(Folder("task-1", 1), repo_.Root + "/" + Sha256Hex("task-1") + "/v1");
  EXPECT_FALSE(fs::exists(path + ".pending"));

  // The same bytes again: the same record, the file untouched.
  struct stat before, after;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto again = repo_.Put("task-1", 1, "result.md", "text/plain", "# hi\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SHA256, f->SHA256);
  EXPECT_EQ(again->MIME, "text/plain");
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode rules out a new file renamed over the old one, and the same modification time
  // rules out a rewrite in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // Other bytes under the stored name are refused; another version is free.
  EXPECT_TRUE(Is(repo_.Put("task-1", 1, "result.md", "text/markdown", "# changed\n").error(), ErrConflict));
  // The conflict is judged within one version folder, so the bytes refused for version 1 are
  // accepted for version 2.
  EXPECT_TRUE(repo_.Put("task-1", 2, "result.md", "text/markdown", "# changed\n"));
  EXPECT_EQ(ReadFile(path), "# hi\n");

  auto read = repo_.Read("task-1", 1, *f);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "# hi\n");

  // Edited on disk: same size, other bytes; then another size.
  WriteFile(path, "# ho\n");
  // Five bytes as before, so the size check passes and the hash alone can catch the edit.
  EXPECT_TRUE(Is(repo_.Read("task-1", 1, *f).error(), ErrHash));
  WriteFile(path, "# hi\n\n");
  EXPECT_TRUE(Is(repo_.Read("task-1", 1, *f).error(), ErrHash));
  auto missing = repo_.Read("task-9", 1, *f);
  // No folder exists for this key. The error must still be recognisable as "not found", as opposed
  // to a failed check.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error())) << missing.error().Text();
}

TEST_F(RepositoryTest, RefusesBadArgumentsBeforeCreatingAnything) {
  // name is a std::string and not a C string because the NUL case needs its explicit length of 3;
  // it would otherwise shrink to the valid name "a".
  struct Case {
    const char* what;
    int64_t version;
    std::string name;
  } cases[] = {
      {"version 0", 0, "a.txt"},
      {"version 21", 21, "a.txt"},
      {"empty name", 1, ""},
      {"dot", 1, "."},
      {"dot dot", 1, ".."},
      {"slash", 1, "a/b"},
      {"backslash", 1, "a\\b"},
      {"colon", 1, "c:x"},
      {"NUL", 1, std::string("a\0b", 3)},
      {"pending name", 1, "a.txt.pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The content and the record are valid in themselves, so the refusal can come only from the
    // version or the name.
    EXPECT_TRUE(Is(repo_.Put("task", c.version, c.name, "text/plain", "x").error(), workflow::ErrInvalid));
    EXPECT_TRUE(
        Is(repo_.Read("task", c.version, workflow::File{c.name, Sha256Hex("x"), 1, ""}).error(), workflow::ErrInvalid));
  }
  EXPECT_TRUE(Is(repo_.Directory("task", 21).error(), workflow::ErrInvalid));
  // One byte over the limit is refused from the record alone, before any file is looked for.
  EXPECT_TRUE(Is(repo_.Read("task", 1, workflow::File{"a", "", kMaxFileBytes + 1, ""}).error(), workflow::ErrInvalid));
  // Holds only if every check above came before the creating steps; one premature MakeDirs would
  // leave the root.
  EXPECT_FALSE(fs::exists(repo_.Root));
}

TEST_F(RepositoryTest, ModesAreExactWhateverTheUmask) {
  // Mask 000 removes no permission bits, so modes that are too wide would show; mask 077 is the
  // strict case. The mask is part of the key (0 and 63 in decimal), so each pass gets a key folder
  // of its own.
  for (mode_t mask : {mode_t{000}, mode_t{077}}) {
    zek::testing::ScopedUmask um(mask);
    std::string key = "task-" + std::to_string(mask);
    // A file left over by an interrupted write is replaced.
    ASSERT_TRUE(repo_.Directory(key, 3));
    // Directory had to run first to make the folder. An existing file keeps its mode when opened
    // with O_CREAT, so a left-over with wide permissions reaches 0600 only through the fchmod in
    // Put.
    WriteFile(Folder(key, 3) + "/out.bin.pending", "half", 0666);
    ASSERT_TRUE(repo_.Put(key, 3, "out.bin", "application/octet-stream", "bytes"));
    EXPECT_EQ(ModeOf(repo_.Root), 0700u);
    EXPECT_EQ(ModeOf(repo_.Root + "/" + Sha256Hex(key)), 0700u);
    EXPECT_EQ(ModeOf(Folder(key, 3)), 0700u);
    EXPECT_EQ(ModeOf(Folder(key, 3) + "/out.bin"), 0600u);
    EXPECT_EQ(ReadFile(Folder(key, 3) + "/out.bin"), "bytes");
    EXPECT_FALSE(fs::exists(Folder(key, 3) + "/out.bin.pending"));
  }
}

// The real folder is moved away and a link to it put in its place. An ordinary path would still
// find a.txt with the right bytes, so the failures below come from the link and not from missing
// content.
TEST_F(RepositoryTest, KeyFolderReplacedByALinkIsRefused) {
  auto f = repo_.Put("task", 1, "a.txt", "text/plain", "inside");
  ASSERT_TRUE(f);
  std::string key_dir = repo_.Root + "/" + Sha256Hex("task");
  std::string outside = tmp_ / "outside";
  fs::rename(key_dir, outside);
  fs::create_symlink(outside, key_dir);
  EXPECT_FALSE(repo_.Read("task", 1, *f));
  EXPECT_FALSE(repo_.Put("task", 1, "b.txt", "text/plain", "more"));
  EXPECT_FALSE(repo_.Directory("task", 2));
  // An error alone would not be enough: these show that neither Put nor Directory wrote through
  // the link before failing.
  EXPECT_FALSE(fs::exists(outside + "/v1/b.txt"));
  EXPECT_FALSE(fs::exists(outside + "/v2"));
}

TEST_F(RepositoryTest, Import) {
  std::string src = tmp_ / "report.pdf";
  WriteFile(src, "%PDF-1.7 tiny");
  auto f = repo_.Import(Ctx(), "task", 1, "report.pdf", "application/pdf", src);
  ASSERT_TRUE(f) << f.error().Text();
  // "%PDF-1.7" has 8 bytes, the space 1 and "tiny" 4, together 13.
  EXPECT_EQ(f->Size, 13);
  EXPECT_EQ(*repo_.Read("task", 1, *f), "%PDF-1.7 tiny");

  auto [ctx, cancel] = WithCancel(Ctx());
  cancel();
  // The source is readable and was imported a moment ago, so the cancelled context is the sole
  // reason to stop, and it does so before storing.
  EXPECT_TRUE(Is(repo_.Import(ctx, "task", 1, "other.pdf", "application/pdf", src).error(), kCanceled));
  EXPECT_FALSE(fs::exists(Folder("task", 1) + "/other.pdf"));

  // A FIFO is refused at once rather than waited on.
  std::string fifo = tmp_ / "pipe";
  // Nobody opens the other end, so an open without O_NONBLOCK would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(Is(repo_.Import(Ctx(), "task", 1, "pipe", "", fifo).error(), workflow::ErrInvalid));

  // One byte over the limit (a sparse file).
  std::string big = tmp_ / "big.bin";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Extending by ftruncate sets the size without writing 128 MiB. Import refuses on the size from
  // fstat, before reading.
  ASSERT_EQ(::ftruncate(fd, kMaxFileBytes + 1), 0);
  ::close(fd);
  EXPECT_TRUE(Is(repo_.Import(Ctx(), "task", 1, "big.bin", "", big).error(), workflow::ErrInvalid));
  EXPECT_FALSE(repo_.Import(Ctx(), "task", 1, "none", "", tmp_ / "none"));
}

TEST(HTML, EscapesTitleAndBodyAndCarriesNoScript) {
  // Uses all five escaped characters, and puts a complete script element into both title and body,
  // as each is inserted separately.
  std::string page = HTML("<script>alert(\"x\")</script> & 'q'", "a < b\n<script>x()</script>");
  EXPECT_EQ(page,
            "<!doctype html><html><head><meta charset=utf-8><meta name=viewport "
            "content='width=device-width,initial-scale=1'><meta http-equiv=Content-Security-Policy "
            "content=\"default-src 'none'; style-src 'unsafe-inline'\"><title>"
            "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;q&#39;"
            "</title><style>body{max-width:1000px;margin:3em auto;padding:1em;font:16px/1.7 system-ui}"
            "pre{white-space:pre-wrap;overflow-wrap:anywhere}</style></head><body><h1>"
            "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;q&#39;"
            "</h1><pre>a &lt; b\n&lt;script&gt;x()&lt;/script&gt;</pre></body></html>");
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// Pieces of a file are served after one check of the whole file; a file
// edited after that check is refused again, whatever was verified before.
TEST_F(RepositoryTest, VerifiedReadsHashOncePerIdentity) {
  auto f = repo_.Put("task-1", 1, "a.txt", "text/plain", "abc");
  ASSERT_TRUE(f);
  // One object serves the whole test, since the remembered identities live in it; a new one would
  // hash at every first call.
  VerifiedReads reads;
  struct Case {
    int64_t offset;
    std::string want;  // bytes, or "error: <text>"
  } cases[] = {{0, "abc"}, {1, "bc"}, {3, ""}, {4, "error: P2_INVALID"}, {-1, "error: P2_INVALID"}};
  for (int pass = 0; pass < 2; ++pass) {  // the second pass serves from the verified identity
    for (const auto& c : cases) {
      // The length of 1048576 far exceeds the 3 bytes stored, so each accepted offset returns the
      // rest of the file: offset 1 gives "bc", and offset 3, equal to the size, gives an empty
      // string.
      auto got = reads.ReadRange(repo_, "task-1", 1, *f, c.offset, 1 << 20);
      EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want) << "offset " << c.offset << " pass " << pass;
    }
  }
  // Here n is the limit instead of the end of the file.
  EXPECT_EQ(reads.ReadRange(repo_, "task-1", 1, *f, 1, 1).value(), "b");

  // Same size, other bytes.
  const std::string path = Folder("task-1", 1) + "/a.txt";
  ::chmod(path.c_str(), 0600);
  // The size stays 3, so the stored identity can differ only in its inode or times.
  WriteFile(path, "abd", 0600);
  auto edited = reads.ReadRange(repo_, "task-1", 1, *f, 0, 1 << 20);
  ASSERT_FALSE(edited);
  EXPECT_TRUE(Is(edited.error(), ErrHash)) << edited.error().Text();
  WriteFile(path, "abc", 0600);
  // The failed check dropped the remembered entry but does not condemn the name: the restored
  // bytes are hashed afresh and accepted.
  EXPECT_EQ(reads.ReadRange(repo_, "task-1", 1, *f, 0, 1 << 20).value(), "abc");
}

}  // namespace
}  // namespace zek::artifact
