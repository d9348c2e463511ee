/*
 * Takes snapshots of a live store into a temporary folder and checks the copy, its metadata file
 * and the absence of temporary files afterwards. InspectSnapshot serves as the judge in most
 * tests, since it measures the copy and compares it with the recorded metadata. Harder cases plant
 * leftovers, run several processes and threads against one destination, or kill a process between
 * the two final moves and let SettleSnapshot finish the job. Processes are forked before threads
 * start, and each child opens a store of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/text.h"
#include "store/fsutil.h"
#include "store/internal.h"
#include "store/store.h"
#include "store/testutil.h"

namespace zek::store {
namespace {

using testing::MustOpen;
using testing::TempDir;

// Names in the folder that belong to a snapshot in progress.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // Matching the mark anywhere in the name covers copies, their journals and metadata files
    // alike.
    if (n.find(".tmp") != std::string::npos) out.push_back(n);
  }
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(dir_ / "zek.db");
    ASSERT_TRUE(store_);
    // A known value by which the copy can later be recognised as holding the store's data.
    ASSERT_TRUE(store_->SetSetting(Ctx(), "ui.locale", "en"));
  }
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store's files are in this folder.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(SnapshotTest, CopyAndMetadata) {
  std::string dest = dir_ / "zek.db.preupgrade";
  auto meta = store_->Snapshot(Ctx(), dest, "zek");
  ASSERT_TRUE(meta) << meta.error().Text();
  // The schema version this build creates. A new migration changes it here, in the other
  // expectations of 15, and in the "newer" case, which uses one more.
  EXPECT_EQ(meta->SchemaVersion, 15);
  EXPECT_EQ(meta->Integrity, "ok");
  EXPECT_EQ(meta->AppVersion, "zek");
  EXPECT_EQ(meta->Source, dir_ / "zek.db");
  EXPECT_EQ(meta->Bytes, *FileSize(dest));
  EXPECT_FALSE(meta->CreatedAt.IsZero());
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The copy is private to its owner while the metadata is readable by others; the mask keeps just
  // the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dest + ".meta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Temporaries(dir_.path()), std::vector<std::string>{});
  std::string text = *ReadFile(dest + ".meta.json");
  // Compares the whole text, so the order of the members, the two-space indent and the lack of a
  // final line break are all fixed.
  EXPECT_EQ(text, "{\n  \"schemaVersion\": 15,\n  \"createdAt\": \"" + meta->CreatedAt.FormatRFC3339Nano() +
                      "\",\n  \"bytes\": " + std::to_string(meta->Bytes) +
                      ",\n  \"integrity\": \"ok\",\n  \"appVersion\": \"zek\",\n  \"source\": \"" + (dir_ / "zek.db") +
                      "\"\n}");

  auto inspected = InspectSnapshot(Ctx(), dest);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  // Size, schema and integrity are measured anew, the other fields come from the metadata file.
  // Equality therefore also shows that the creation time survives being written and read.
  EXPECT_EQ(*inspected, *meta);

  // The copy is a complete database.
  auto copy = MustOpen(dest);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy->GetSetting(Ctx(), "ui.locale", ""), "en");
}

TEST_F(SnapshotTest, QuoteInPathAndLeftovers) {
  // The apostrophe would end a quoted SQL string early; the path has to reach VACUUM INTO as a
  // bound value.
  std::string dest = dir_ / "it's here/zek.db.preupgrade";
  ASSERT_TRUE(MakeDirs(DirOf(dest), 0700));
  // Covers names with and without a tag, journals, and a metadata file. None is locked, so the
  // snapshot may remove them.
  for (const char* left : {".tmp", ".tmp-journal", ".tmp-0a1b", ".tmp-0a1b-journal", ".meta.json.tmp-0a1b"}) {
    ASSERT_TRUE(platform::WriteFileAtomic(dest + left, "left by an interrupted snapshot", 0600));
  }
  // The copy of a snapshot still running (its lock held) stays.
  ASSERT_TRUE(platform::WriteFileAtomic(dest + ".tmp-c0ffee", "in progress", 0600));
  // An flock belongs to the open file, not to the process. The snapshot opens the file anew, so
  // its attempt to lock fails even though the holder is this same process.
  int running = ::open((dest + ".tmp-c0ffee").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(running, LOCK_EX), 0);
  auto meta = store_->Snapshot(Ctx(), dest, "zek");
  ::close(running);
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_TRUE(InspectSnapshot(Ctx(), dest));
  EXPECT_EQ(Temporaries(DirOf(dest)), std::vector<std::string>{"zek.db.preupgrade.tmp-c0ffee"});
}

TEST_F(SnapshotTest, SecondSnapshotReplacesTheFirst) {
  std::string dest = dir_ / "zek.db.preupgrade";
  ASSERT_TRUE(store_->Snapshot(Ctx(), dest, "one"));
  // Adds 300 details of 500 bytes, about 150,000 in all, so the second copy is larger than the
  // first. Metadata left from the first would then fail the size comparison in InspectSnapshot.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store_->Audit(Ctx(), "e", std::string(500, 'x'), ""));
  auto second = store_->Snapshot(Ctx(), dest, "two");
  ASSERT_TRUE(second);
  auto inspected = InspectSnapshot(Ctx(), dest);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  EXPECT_EQ(inspected->AppVersion, "two");
  EXPECT_EQ(inspected->Bytes, *FileSize(dest));
  EXPECT_EQ(inspected->SchemaVersion, 15);
}

TEST_F(SnapshotTest, ConcurrentSnapshotsOfSeveralProcesses) {
  // Three processes, each with its own store on the database, and three
  // threads here snapshot to one destination at once: every snapshot
  // succeeds and the copy left agrees with its metadata.
  std::string dest = dir_ / "zek.db.preupgrade";
  constexpr int kRounds = 5;
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    // The child leaves through _exit on each path, so it runs none of the parent's destructors or
    // test reporting. It opens its own store because an SQLite connection must not be carried
    // across a fork.
    if (pid == 0) {
      auto s = Store::Open(dir_ / "zek.db");
      if (!s) {
        std::fprintf(stderr, "open: %s\n", s.error().Text().c_str());
        ::_exit(1);
      }
      for (int r = 0; r < kRounds; ++r) {
        if (auto m = (*s)->Snapshot(Ctx(), dest, "child"); !m) {
          std::fprintf(stderr, "snapshot: %s\n", m.error().Text().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    // The threads share the fixture's store, unlike the children, so locking has to work inside
    // one process too. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        auto m = store_->Snapshot(Ctx(), dest, "v" + std::to_string(i));
        if (m) {
          ++ok;
        } else {
          ADD_FAILURE() << m.error().Text();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal counts as failed too, not just one that exits with 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's snapshot failed";
  }
  EXPECT_EQ(ok.load(), 3 * kRounds);
  // Whichever snapshot finished last, the size and schema must match; a copy from one and metadata
  // from another could differ here.
  auto inspected = InspectSnapshot(Ctx(), dest);
  EXPECT_TRUE(inspected) << inspected.error().Text();
  EXPECT_EQ(Temporaries(dir_.path()), std::vector<std::string>{});
}

TEST_F(SnapshotTest, InspectFailures) {
  std::string dest = dir_ / "zek.db.preupgrade";
  ASSERT_TRUE(store_->Snapshot(Ctx(), dest, "zek"));
  std::string meta_path = dest + ".meta.json";
  // Kept before the file is removed, to build an altered version from it below.
  std::string meta_text = *ReadFile(meta_path);

  // Without metadata: measured values only.
  std::filesystem::remove(meta_path);
  auto bare = InspectSnapshot(Ctx(), dest);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->CreatedAt.IsZero());
  EXPECT_EQ(bare->AppVersion, "");
  EXPECT_EQ(bare->Source, "");

  // Metadata that records other bytes.
  int64_t size = *FileSize(dest);
  // Only the recorded size changes, so the file still parses and the comparison itself is what
  // fails.
  ASSERT_TRUE(platform::WriteFileAtomic(
      meta_path, text::ReplaceAll(meta_text, "\"bytes\": " + std::to_string(size), "\"bytes\": 12"), 0644));
  auto mismatch = InspectSnapshot(Ctx(), dest);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), kSnapshotVerification));
  EXPECT_EQ(mismatch.error().Text(),
            "store: snapshot verification failed: meta mismatch (recorded bytes=12 schema=15, "
            "actual bytes=" +
                std::to_string(size) + " schema=15)");

  // A missing copy.
  auto missing = InspectSnapshot(Ctx(), dir_ / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "store: snapshot verification failed: stat " + (dir_ / "nothing") + ": no such file or directory");

  // Not a copy, without metadata: SQLite would take the empty ones for an
  // empty database. A FIFO is refused at once.
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "junk", std::string(5000, 'j'), 0600));
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "empty", "", 0600));
  // The 15 characters and the first zero byte make up the full 16-byte header, so this file passes
  // the header check and is stopped later, by integrity_check.
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "damaged", "SQLite format 3" + std::string(5000, '\0'), 0600));
  // Opening a FIFO for reading normally waits for a writer, so a check that opened it plainly
  // would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string kFailed = "store: snapshot verification failed: ";
  struct NotACopy {
    std::string path, err;
  } not_copies[] = {
      {dir_ / "junk", kFailed + (dir_ / "junk") + " is not a SQLite database"},
      {dir_ / "empty", kFailed + (dir_ / "empty") + " is not a SQLite database"},
      {"/dev/null", kFailed + "open /dev/null: not a regular file"},
      {"/dev/zero", kFailed + "open /dev/zero: not a regular file"},
      {dir_ / "fifo", kFailed + "open " + (dir_ / "fifo") + ": not a regular file"},
      {dir_ / "damaged", kFailed + "integrity_check: file is not a database"},
  };
  for (const auto& c : not_copies) {
    auto r = InspectSnapshot(Ctx(), c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(Is(r.error(), kSnapshotVerification));
    EXPECT_EQ(r.error().Text(), c.err);
  }

  // A copy newer than this build still reports what it measured.
  std::filesystem::remove(meta_path);
  // The metadata had to go first: it records schema 15, and the mismatch with 16 would be reported
  // before the comparison with this build's version.
  ASSERT_TRUE(testing::RawExec(dest, "PRAGMA user_version = 16"));
  auto newer = InspectSnapshot(Ctx(), dest);
  ASSERT_FALSE(newer);
  EXPECT_TRUE(Is(newer.error(), kSnapshotNewer));
  EXPECT_EQ(newer.error().Text(),
            "store: snapshot schema is newer than this build: snapshot schema 16, this build knows up to 15");
  // The error carries the measured record as its typed value, so a caller can show what the copy
  // holds although it cannot be used.
  const SnapshotMeta* measured = As<SnapshotMeta>(newer.error());
  ASSERT_NE(measured, nullptr);
  EXPECT_EQ(measured->SchemaVersion, 16);
  EXPECT_EQ(measured->Integrity, "ok");
}

// The forked snapshot's stop: tells the parent through this pipe, then
// waits to be killed.
int g_ready_fd = -1;
// Runs within the metadata write, after the copy was renamed to its destination and before the
// metadata file is. The folder's lock is held meanwhile.
void StopHere(std::string_view) {
  char one = 1;
  [[maybe_unused]] auto n = ::write(g_ready_fd, &one, 1);
  ::pause();
}

// A snapshot killed after its copy moved in and before its metadata did:
// settling puts that metadata in place, so the new copy is usable and
// nothing temporary is left.
TEST_F(SnapshotTest, KilledBetweenTheMoves) {
  std::string dest = dir_ / "zek.db.preupgrade";
  ASSERT_TRUE(store_->Snapshot(Ctx(), dest, "old"));
  // Makes the new copy differ in size from the old one, so the old metadata still in place would
  // not match it.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store_->Audit(Ctx(), "e", std::string(500, 'x'), ""));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    g_ready_fd = ready[1];
    SetSnapshotHookForTesting(StopHere);
    auto s = Store::Open(dir_ / "zek.db");
    // Not expected to return. If it does, or the store does not open, the child exits without
    // having written to the pipe, and the parent's read fails.
    if (s) (void)(*s)->Snapshot(Ctx(), dest, "new");
    ::_exit(1);
  }
  ::close(ready[1]);
  char b = 0;
  // Blocks until the copy has moved. The parent has closed its own write end, so a child that dies
  // early gives end of file, a result of 0, and not an endless wait.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Once the child is gone its locks are released, which settling depends on: it waits for the
  // folder's lock.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  ASSERT_TRUE(SettleSnapshot(dest));
  auto inspected = InspectSnapshot(Ctx(), dest);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  // "old" here would mean that the first snapshot's metadata was still in place beside the new
  // copy.
  EXPECT_EQ(inspected->AppVersion, "new");
  EXPECT_EQ(inspected->Bytes, *FileSize(dest));
  EXPECT_EQ(Temporaries(dir_.path()), std::vector<std::string>{});
  // Settling again changes nothing.
  ASSERT_TRUE(SettleSnapshot(dest));
  // The first settling renamed the metadata file into place, so the second finds nothing to adopt
  // or remove.
  EXPECT_EQ(InspectSnapshot(Ctx(), dest)->AppVersion, "new");
}

TEST_F(SnapshotTest, DestinationFolderCannotBeMade) {
  // A regular file stands where the destination's folder should be, so the snapshot fails at its
  // first step. The error names that file and not the copy.
  ASSERT_TRUE(platform::WriteFileAtomic(dir_ / "f", "x", 0600));
  auto r = store_->Snapshot(Ctx(), dir_ / "f/copy", "zek");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mkdir " + (dir_ / "f") + ": not a directory");
}

}  // namespace
}  // namespace zek::store
