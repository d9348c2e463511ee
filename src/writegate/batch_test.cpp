/*
 * Exercises binding, change identity, the journal and whole batches against real files in
 * temporary folders. Small helpers build snapshots and changes in memory, and the BatchTest
 * fixture opens gates whose hook forwards to hook_, so a test can fail a step, edit a file or kill
 * the process at a named point. Many expected counts rest on the sorted order of the three project
 * files: a.txt, c.txt, then sub/b.txt. The last test forks a child for each crash and lets the
 * parent recover.
 */
#include "writegate/batch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/oserror.h"
#include "testing/flushes.h"
#include "writegate/internal.h"
#include "writegate/testutil.h"

namespace zek::writegate {
namespace {

namespace fs = std::filesystem;
using testing::CountPrefixed;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Success gives an empty string in all three overloads, so a check can compare plain text and a
// failed comparison prints the actual error.
std::string ErrText(const Error& e) { return e ? e.Text() : ""; }
std::string ErrText(const Status& st) { return st ? "" : st.error().Text(); }
template <typename T>
std::string ErrText(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

Snapshot Snap(std::string path, std::string content) {
  // The hash must be taken first, because the next line moves the content away.
  std::string hash = ContentHash(content);
  return Snapshot{std::move(path), std::move(hash), std::move(content)};
}
Snapshot Absent(std::string path) { return Snapshot{std::move(path), "absent", ""}; }
Change To(const Snapshot& s, std::string content) { return Change{s.Path, s.SHA256, std::move(content)}; }
BatchItem Item(const Snapshot& s, std::string content) { return BatchItem{s, To(s, std::move(content))}; }

TEST(Bind, PairsAndRefuses) {
  Snapshot a = Snap("a.txt", "a"), b = Snap("b.txt", "b"), B = Snap("B.txt", "B");
  // Snapshots and changes come in different orders, and neither is the sorted one, so the result
  // can only be right if pairing goes by path and sorting follows.
  auto items = Bind({b, a, B}, {To(a, "1"), To(b, "2"), To(B, "3")});
  ASSERT_TRUE(items) << ErrText(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Base.Path, "B.txt");  // byte order: capitals first
  EXPECT_EQ((*items)[1].Base.Path, "a.txt");
  // Index 2 is b.txt, the first snapshot, and it holds the text of the second change.
  EXPECT_EQ((*items)[2].Change.Content, "2");
  EXPECT_TRUE(Bind({Absent("new.txt")}, {To(Absent("new.txt"), "x")}));

  const std::string cover = "proposal must cover exactly the authorized file snapshots";
  const std::string stale = "unknown, duplicate or stale proposal file";
  std::vector<Snapshot> many;
  std::vector<Change> many_changes;
  // 33 is one more than a batch may hold. Each pair is valid by itself, so only the count can be
  // the reason for the refusal.
  for (int i = 0; i < 33; ++i) {
    many.push_back(Absent("f" + std::to_string(i)));
    many_changes.push_back(To(many.back(), ""));
  }
  // Each case passes the checks that come before the one it aims at, so the messages also fix the
  // order of checks. In "bad path" the change names another file, yet the path error wins because
  // snapshots are examined first.
  struct {
    const char* name;
    std::vector<Snapshot> snaps;
    std::vector<Change> changes;
    std::string want;
  } cases[] = {
      {"none", {}, {}, cover},
      {"33", many, many_changes, cover},
      {"2 for 1", {a, b}, {To(a, "1")}, cover},
      {"bad path", {Snap("../a", "")}, {To(a, "")}, "hidden, traversal or ambiguous path denied"},
      {"dup snapshot", {a, a}, {To(a, "1"), To(a, "2")}, "duplicate snapshot"},
      {"absent with text",
       {Snapshot{"n", "absent", "x"}},
       {Change{"n", "absent", ""}},
       "snapshot content hash mismatch"},
      {"wrong hash", {Snapshot{"a.txt", ContentHash("z"), "a"}}, {To(a, "")}, "snapshot content hash mismatch"},
      {"no snapshot", {a}, {To(b, "1")}, stale},
      {"two changes one path", {a, b}, {To(a, "1"), To(a, "2")}, stale},
      {"stale hash", {a}, {Change{"a.txt", ContentHash("old"), "1"}}, stale},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(Bind(c.snaps, c.changes)), c.want) << c.name;
  // Paths that differ only in case bind; the batch refuses them later.
  EXPECT_TRUE(Bind({Snap("Readme.md", ""), Snap("README.md", "")},
                   {To(Snap("Readme.md", ""), "1"), To(Snap("README.md", ""), "2")}));
}

TEST(ChangesHash, Identity) {
  Change one{"x.txt", "absent", "hello"};
  EXPECT_EQ(ChangesHash({one}), ContentHash("hello"));
  // Path and before hash both differ from the first change, and the identity is still that of the
  // text alone.
  EXPECT_EQ(ChangesHash({Change{"other", "h", "hello"}}), ContentHash("hello"));
  Change two{"a<b.txt", "absent", "<&>"};
  EXPECT_EQ(ChangesHash({one, two}), ChangesHash({two, one}));
  // The exact JSON is spelled out because the identity is a hash of it: paths in byte order,
  // fields in this order, and the characters <, > and & written as escapes. A change in any of
  // these would change the identity of every set of two or more.
  EXPECT_EQ(ChangesHash({two, one}),
            ContentHash(R"([{"path":"a\u003cb.txt","before_sha256":"absent","content":"\u003c\u0026\u003e"},)"
                        R"({"path":"x.txt","before_sha256":"absent","content":"hello"}])"));
  // An empty set takes the list route, so it is the hash of "[]" and not of empty text.
  EXPECT_EQ(ChangesHash({}), ContentHash("[]"));
}

// Checks nothing and keeps the items in the order given, so tests can build journals that
// ApplyBatch itself would never write.
BatchJournal Journal(std::string id, std::string root, std::string state, int64_t attempted,
                     std::vector<BatchItem> items) {
  BatchJournal j;
  j.Version = 1;
  j.ID = std::move(id);
  j.Root = std::move(root);
  j.State = std::move(state);
  j.Attempted = attempted;
  j.Items = json::List<BatchItem>(std::move(items));
  return j;
}

TEST(Journal, SaveAndStatus) {
  TempDir dir;
  BatchJournal j = Journal("b1", "/r", "applying", 0, {Item(Absent("a.txt"), "x"), Item(Snap("b.txt", "b"), "y")});
  EXPECT_EQ(ErrText(SaveJournal("rel/j.json", j)), "journal path must be absolute");
  // Shows that the refusal came before any folder was made under the working directory.
  EXPECT_FALSE(fs::exists("rel"));
  const std::string path = dir / "deep/er/j.json";
  ASSERT_TRUE(SaveJournal(path, j));
  EXPECT_EQ(ModeOf(dir / "deep"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path), json::Write(j));
  // Pins the names and the order of the leading fields as they appear on disk.
  EXPECT_TRUE(ReadFile(path).starts_with(R"({"version":1,"id":"b1","root":"/r","state":"applying","attempted":0,)"));

  // A failed move leaves the earlier journal and no temporary file.
  BatchJournal later = j;
  later.Attempted = 1;
  // Fails only at the point before the rename, when the new text is ready but the old journal is
  // still in place.
  WriteHook inject = [](std::string_view point, std::string_view) -> Status {
    if (point == "journal:before-move") return Fail(Error("injected"));
    return Ok();
  };
  EXPECT_EQ(ErrText(SaveJournal(path, later, inject)), "injected");
  EXPECT_EQ(ReadFile(path), json::Write(j));
  EXPECT_EQ(CountPrefixed(dir.path(), ".write-journal-"), 0);

  auto st = BatchStatus(path, "b1");
  ASSERT_TRUE(st) << ErrText(st);
  EXPECT_EQ(st->State, "applying");
  ASSERT_EQ(st->Files.size(), 2u);
  // The after hash is that of the planned text "x", one byte long. No file a.txt exists, so the
  // receipt must come from the journal alone.
  EXPECT_EQ(st->Files[0], (Receipt{"a.txt", "absent", ContentHash("x"), 1}));

  auto missing = BatchStatus(dir / "none.json", "b1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  std::vector<BatchItem> many(33, Item(Absent("a.txt"), ""));
  struct {
    const char* name;
    BatchJournal j;
    std::string want;
  } cases[] = {
      {"other id", Journal("b2", "/r", "applying", 0, {Item(Absent("a"), "")}), "invalid batch journal"},
      {"version 2",
       [] {
         // Starts from a journal that is valid in all else, so the version alone causes the
         // refusal.
         auto x = Journal("b1", "/r", "applying", 0, {Item(Absent("a"), "")});
         x.Version = 2;
         return x;
       }(),
       "invalid batch journal"},
      {"no items", Journal("b1", "/r", "applying", 0, {}), "invalid batch journal"},
      {"33 items", Journal("b1", "/r", "applying", 0, many), "invalid batch journal"},
      {"attempted 3 of 2", Journal("b1", "/r", "applying", 3, {Item(Absent("a"), ""), Item(Absent("b"), "")}),
       "invalid batch journal"},
      {"state", Journal("b1", "/r", "done", 0, {Item(Absent("a"), "")}), "unknown batch state"},
  };
  for (const auto& c : cases) {
    // SaveJournal writes these without complaint, as the checks belong to the reader. Each save
    // replaces the journal of the case before.
    ASSERT_TRUE(SaveJournal(path, c.j));
    EXPECT_EQ(ErrText(BatchStatus(path, "b1")), c.want) << c.name;
  }
}

// Sets up a project with a.txt and c.txt present and sub/b.txt missing, so that one batch covers
// both replacing and creating. The journal lives in a second temporary folder, outside the
// project.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "sub");
    WriteFile(dir_ / "a.txt", "a0\n");
    WriteFile(dir_ / "c.txt", "c0\n");
    // The journals folder is not created here; the first save has to make it.
    journal_ = jdir_ / "journals/round-1.json";
  }
  // Gate options whose hook runs hook_ (set and cleared by the tests).
  GateOptions Hooked() {
    // The lambda reads hook_ at each call, so a test may set or clear it after the gate is open.
    // It captures the fixture by pointer, so a gate must not outlive the test.
    return {.Hook = [this](std::string_view point, std::string_view path) -> Status {
      return hook_ ? hook_(point, path) : Ok();
    }};
  }
  Gate MustOpen(std::vector<std::string> allowed = {"a.txt", "sub/b.txt", "c.txt"}) {
    auto g = Open(dir_.path(), allowed, Hooked());
    EXPECT_TRUE(g) << ErrText(g);
    return std::move(*g);
  }
  // a.txt and c.txt replaced, sub/b.txt created.
  std::vector<BatchItem> Three(const Gate& g) {
    // The order given is c, a, b, but the batch sorts it: a.txt is item 0, c.txt item 1 and
    // sub/b.txt item 2. The snapshots show the files as they are at the time of the call.
    return {Item(*g.Read("c.txt"), "c1\n"), Item(*g.Read("a.txt"), "a1\n"), Item(*g.Read("sub/b.txt"), "b1\n")};
  }
  void ExpectBase() {
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "a0\n");
    EXPECT_FALSE(fs::exists(dir_ / "sub/b.txt"));
    EXPECT_EQ(ReadFile(dir_ / "c.txt"), "c0\n");
  }
  void ExpectNew() {
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "a1\n");
    EXPECT_EQ(ReadFile(dir_ / "sub/b.txt"), "b1\n");
    EXPECT_EQ(ReadFile(dir_ / "c.txt"), "c1\n");
  }
  // Decodes without checking, so it may be called only when a valid journal exists.
  BatchJournal Stored() { return *json::Decode<BatchJournal>(ReadFile(journal_)); }
  TempDir dir_, jdir_;
  std::string journal_;
  WriteHook hook_;
};

TEST_F(BatchTest, RefusalsWriteNothing) {
  Gate g = MustOpen({"a.txt", "c.txt"});
  std::vector<BatchItem> many(33, Item(*g.Read("a.txt"), "x"));
  Snapshot outside = Snap("x.txt", "");
  struct {
    const char* name;
    std::vector<BatchItem> items;
    std::string want;
  } cases[] = {
      {"empty", {}, "batch must contain 1 to 32 files"},
      {"33", many, "batch must contain 1 to 32 files"},
      // The gate never allows two spellings of one name, so only a repeated
      // path reaches the batch's own test.
      {"same target twice", {Item(*g.Read("a.txt"), "1"), Item(*g.Read("a.txt"), "2")}, "duplicate batch target"},
      {"outside allow-list", {Item(Absent("x.txt"), "1")}, "file is outside the write allowlist"},
      {"hash mismatch",
       {BatchItem{Snapshot{"a.txt", ContentHash("zz"), "a0\n"}, Change{"a.txt", ContentHash("zz"), "1"}}},
       "snapshot content hash mismatch"},
  };
  // The cases can share one journal path because each is refused before a journal is saved.
  for (const auto& c : cases) {
    auto [rec, err] = ApplyBatch(g, Ctx(), journal_, "b1", c.items);
    EXPECT_EQ(ErrText(err), c.want) << c.name;
    EXPECT_EQ(rec, BatchReceipt{}) << c.name;
    EXPECT_EQ(json::Write(rec), R"({"id":"","state":"","files":null})");
  }
  // A target changed after its snapshot: no journal, no file touched.
  Snapshot a = *g.Read("a.txt");
  // The edit comes after the snapshot of a.txt and before that of c.txt, so only one of the two is
  // stale. That is enough to refuse both.
  WriteFile(dir_ / "a.txt", "edited\n");
  auto [rec, err] = ApplyBatch(g, Ctx(), journal_, "b1", {Item(a, "a1\n"), Item(*g.Read("c.txt"), "c1\n")});
  EXPECT_EQ(ErrText(err), "batch conflict: a.txt changed since snapshot");
  EXPECT_FALSE(fs::exists(journal_));
  EXPECT_EQ(ReadFile(dir_ / "c.txt"), "c0\n");
  // A relative journal path fails at the first save.
  auto rel = ApplyBatch(g, Ctx(), "journals/j.json", "b1", {Item(*g.Read("c.txt"), "c1\n")});
  // All earlier checks pass here, so the message comes from SaveJournal, before c.txt is touched.
  EXPECT_EQ(ErrText(rel.Err), "journal path must be absolute");
  EXPECT_EQ(ReadFile(dir_ / "c.txt"), "c0\n");
  // A cancelled context stops before the first save.
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel();
  auto cancelled = ApplyBatch(g, ctx, journal_, "b1", {Item(*g.Read("c.txt"), "c1\n")});
  EXPECT_TRUE(Is(cancelled.Err, kCanceled));
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(BatchTest, CommitAndReplay) {
  // Fixes the umask so that the mode checked below does not depend on the environment: 0666
  // without the bits of 027 is 0640.
  testing::ScopedUmask um(027);
  Gate g = MustOpen();
  // The items are kept for the replays below. Calling Three again after the commit would give
  // snapshots of the new texts, and the request would no longer match the journal.
  auto items = Three(g);
  auto [rec, err] = ApplyBatch(g, Ctx(), journal_, "b1", items);
  ASSERT_FALSE(err) << err.Text();
  ExpectNew();
  EXPECT_EQ(rec.State, "committed");
  ASSERT_EQ(rec.Files.size(), 3u);
  // Index 1 is c.txt after sorting, and "c1\n" is 3 bytes long.
  EXPECT_EQ(rec.Files[1], (Receipt{"c.txt", ContentHash("c0\n"), ContentHash("c1\n"), 3}));
  EXPECT_EQ(rec.Files[2].Before, "absent");
  // The journal holds the full count, not the progress of single writes.
  EXPECT_EQ(Stored().Attempted, 3);
  EXPECT_EQ(Stored().State, "committed");
  EXPECT_EQ(ModeOf(dir_ / "sub/b.txt"), 0640u);  // a new file: 0666 less the umask

  // The same batch again writes nothing and reports the same receipt.
  auto again = ApplyBatch(g, Ctx(), journal_, "b1", items);
  EXPECT_FALSE(again.Err) << again.Err.Text();
  EXPECT_EQ(again.Receipt, rec);
  // A changed request is refused against the journal.
  auto changed = items;
  // Element 0 is c.txt, since this list still has the caller's order.
  changed[0].Change.Content = "other\n";
  EXPECT_EQ(ErrText(ApplyBatch(g, Ctx(), journal_, "b1", changed).Err),
            "batch journal does not match requested changes");
  // The items are the same as in the journal, so the other id alone causes the refusal.
  EXPECT_EQ(ErrText(ApplyBatch(g, Ctx(), journal_, "b2", items).Err), "batch journal does not match requested changes");
  auto rec_ok = RecoverBatch(g, journal_, "b1");
  EXPECT_TRUE(rec_ok.Found);
  EXPECT_FALSE(rec_ok.Err);
  EXPECT_EQ(rec_ok.Receipt.State, "committed");
  // After an outside edit it is never replayed.
  WriteFile(dir_ / "a.txt", "mine\n");
  // The journal still says committed; only the comparison with the files on disk reveals the edit.
  EXPECT_EQ(ErrText(ApplyBatch(g, Ctx(), journal_, "b1", items).Err), "committed file changed externally; no replay");
  EXPECT_EQ(ErrText(RecoverBatch(g, journal_, "b1").Err), "committed file changed externally; recovery stopped");
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "mine\n");
}

// A batch flushes what its journal needs and no more: each new text before
// its move, the journal at each save (the file, then its folder), and each
// folder of the moves once, after the last move.
TEST_F(BatchTest, FlushesWhatTheJournalNeeds) {
  Gate g = MustOpen();
  auto items = Three(g);
  // The counter is read after the setup, and only the difference is compared, so earlier flushes
  // do not matter.
  const zek::testing::Flushes before = zek::testing::CountedFlushes();
  auto [rec, err] = ApplyBatch(g, Ctx(), journal_, "b1", items);
  ASSERT_FALSE(err) << err.Text();
  // Three texts and two journal saves; the journal's folder twice, and the
  // root and sub once each.
  EXPECT_EQ(zek::testing::CountedFlushes() - before, (zek::testing::Flushes{.Files = 3 + 2, .Folders = 2 + 2}));
  ExpectNew();
}

TEST_F(BatchTest, ConflictBeforeWriteRollsBack) {
  Gate g = MustOpen();
  hook_ = [&](std::string_view point, std::string_view path) -> Status {
    // c.txt is edited once a.txt has moved. It has passed the check made before the journal was
    // saved, so only the second check, just before its own write, can catch this.
    if (point == "apply:moved" && path == "a.txt") WriteFile(dir_ / "c.txt", "edited\n");
    return Ok();
  };
  auto [rec, err] = ApplyBatch(g, Ctx(), journal_, "b1", Three(g));
  hook_ = nullptr;
  EXPECT_EQ(ErrText(err), "write failed; all applied changes rolled back: batch conflict before write: c.txt");
  EXPECT_EQ(rec.State, "rolled_back");
  // c.txt is item 1 and is refused before the count rises to 2. Rollback therefore looks at a.txt
  // only, and the edit to c.txt, which the batch never wrote, does not block it.
  EXPECT_EQ(Stored().Attempted, 1);
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "a0\n");
  EXPECT_EQ(ReadFile(dir_ / "c.txt"), "edited\n");
  EXPECT_FALSE(fs::exists(dir_ / "sub/b.txt"));
  // The journal now says rolled back: the same batch is not tried again.
  EXPECT_EQ(ErrText(ApplyBatch(g, Ctx(), journal_, "b1", Three(g)).Err),
            "batch journal does not match requested changes");
}

TEST_F(BatchTest, FailedMoveRollsBack) {
  Gate g = MustOpen();
  auto items = Three(g);
  hook_ = [&](std::string_view point, std::string_view path) -> Status {
    // Fails at the point before c.txt is replaced, when a.txt already has its new text.
    if (point == "apply:before-move" && path == "c.txt") return Fail(Error("disk on fire"));
    return Ok();
  };
  auto [rec, err] = ApplyBatch(g, Ctx(), journal_, "b1", items);
  hook_ = nullptr;
  EXPECT_EQ(ErrText(err), "write failed; all applied changes rolled back: atomic file replacement: disk on fire");
  EXPECT_EQ(rec.State, "rolled_back");
  // The count rises before the write, so c.txt is included although it was not moved. Rollback
  // finds it at its base and skips it.
  EXPECT_EQ(Stored().Attempted, 2);
  ExpectBase();
  // Covers the temporary files of the failed write and of the rollback's own write.
  EXPECT_EQ(CountPrefixed(dir_.path(), ".zek-write-"), 0);
  // The kept items still match the journal, so this time the answer comes from the stored state
  // and not from a mismatch.
  auto again = ApplyBatch(g, Ctx(), journal_, "b1", items);
  EXPECT_EQ(ErrText(again.Err), "previous batch rolled back; start a new task round");
  EXPECT_EQ(again.Receipt.State, "rolled_back");
}

TEST_F(BatchTest, ExternalEditBlocksRollback) {
  Gate g = MustOpen();
  hook_ = [&](std::string_view point, std::string_view path) -> Status {
    // Two edits are needed: the one to c.txt makes the batch fail, and the one to a.txt, which has
    // already been written, blocks the rollback that follows.
    if (point == "apply:moved" && path == "a.txt") {
      WriteFile(dir_ / "a.txt", "theirs\n");
      WriteFile(dir_ / "c.txt", "edited\n");
    }
    return Ok();
  };
  auto [rec, err] = ApplyBatch(g, Ctx(), journal_, "b1", Three(g));
  hook_ = nullptr;
  // The write error and the rollback error are both reported, so the beginning and the end of the
  // text are checked separately.
  EXPECT_TRUE(ErrText(err).starts_with("write failed: batch conflict before write: c.txt; recovery blocked: "))
      << ErrText(err);
  EXPECT_TRUE(ErrText(err).ends_with("external edit blocks rollback: a.txt")) << ErrText(err);
  EXPECT_EQ(rec.State, "recovery_conflict");
  EXPECT_EQ(Stored().State, "recovery_conflict");
  // The other program's text is kept; rollback does not overwrite what the batch did not write.
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "theirs\n");
  // Once the other program's edit is undone, recovery finishes the rollback.
  WriteFile(dir_ / "a.txt", "a1\n");
  // Now a.txt holds the batch's own text again, so the conflict state leads to a normal rollback.
  // c.txt was not attempted and stays as edited.
  auto r = RecoverBatch(g, journal_, "b1");
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Receipt.State, "rolled_back");
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "a0\n");
}

TEST_F(BatchTest, CreatedFileEditedBeforeRemoval) {
  Gate g = MustOpen({"new.txt"});
  Snapshot s = *g.Read("new.txt");
  // The journal and the file are made by hand to look like a batch that died after creating
  // new.txt and before its commit.
  BatchJournal j = Journal("b1", dir_.path(), "applying", 1, {Item(s, "ours\n")});
  ASSERT_TRUE(SaveJournal(journal_, j));
  WriteFile(dir_ / "new.txt", "ours\n");
  auto r = RecoverBatch(g, journal_, "b1");
  EXPECT_FALSE(r.Err);
  // The base state is absent, so undoing means removing the file, not emptying it.
  EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
  // A file at neither state is left alone.
  j.State = "applying";
  // Puts the journal back to applying, because the recovery above saved it as rolled back and
  // would otherwise have nothing left to do.
  ASSERT_TRUE(SaveJournal(journal_, j));
  WriteFile(dir_ / "new.txt", "theirs\n");
  r = RecoverBatch(g, journal_, "b1");
  EXPECT_EQ(ErrText(r.Err), "external edit blocks rollback: new.txt");
  EXPECT_EQ(ReadFile(dir_ / "new.txt"), "theirs\n");
  // Calls the removal directly, since Rollback stops at its first pass and does not get this far.
  // The different message shows that RemoveCreated makes its own comparison.
  EXPECT_EQ(RemoveCreated(g, "new.txt", ContentHash("ours\n")).error().Text(),
            "external edit during rollback: new.txt");
  EXPECT_EQ(ReadFile(dir_ / "new.txt"), "theirs\n");
}

TEST_F(BatchTest, RecoverIdentityAndInvalidJournals) {
  Gate g = MustOpen();
  auto none = RecoverBatch(g, journal_, "b1");
  EXPECT_FALSE(none.Found);
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Receipt, BatchReceipt{});
  // The id and the item are valid, so the refusal must come from the root. Without that check the
  // relative path a.txt would be taken as a file of this project.
  ASSERT_TRUE(SaveJournal(journal_, Journal("b1", "/elsewhere", "applying", 0, {Item(*g.Read("a.txt"), "x")})));
  auto other_root = RecoverBatch(g, journal_, "b1");
  EXPECT_TRUE(other_root.Found);
  EXPECT_EQ(ErrText(other_root.Err), "invalid batch recovery identity");
  EXPECT_EQ(ErrText(RecoverBatch(g, journal_, "b2").Err), "invalid batch recovery identity");
  // Two attempts for one item is out of range. Rollback must refuse it before it reads an item, as
  // the count is used as a loop bound over the list.
  BatchJournal bad = Journal("b1", dir_.path(), "applying", 2, {Item(*g.Read("a.txt"), "x")});
  EXPECT_EQ(ErrText(Rollback(g, bad, journal_)), "invalid recovery journal");
  // A refused journal keeps its state and is not marked as a conflict.
  EXPECT_EQ(bad.State, "applying");
}

// Crash tests: a child process runs the batch and is killed at one hook
// point; the parent recovers and finds the project at its base or at its
// new state, never in between.
TEST_F(BatchTest, CrashAtEveryPointRecovers) {
  const char* points[] = {"journal:saved",       "apply:written", "apply:moved",
                          "journal:before-move", "batch:synced",  "apply:before-move"};
  for (const char* point : points) {
    // nth selects which occurrence of the point kills the child. It rises until a child runs to
    // its end: "batch:synced" occurs once, so round 1 is killed and round 2 finishes and ends the
    // loop.
    for (int nth = 1;; ++nth) {
      // Each round starts from the base state and without a journal, because the round before may
      // have left either outcome.
      fs::remove_all(jdir_.path() + "/journals");
      fs::remove(dir_ / "sub/b.txt");
      WriteFile(dir_ / "a.txt", "a0\n");
      WriteFile(dir_ / "c.txt", "c0\n");
      std::vector<BatchItem> items;
      {
        // This gate is closed before the fork, and the child opens its own.
        Gate g = MustOpen();
        items = Three(g);
      }
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int seen = 0;
        hook_ = [&](std::string_view p, std::string_view) -> Status {
          // SIGKILL cannot be caught and runs no destructors, so the child has no chance to clean
          // up. Data already handed to the system survives, so this imitates a dying process, not
          // a power loss.
          if (p == point && ++seen == nth) kill(getpid(), SIGKILL);
          return Ok();
        };
        auto g = Open(dir_.path(), {"a.txt", "sub/b.txt", "c.txt"}, Hooked());
        auto r = ApplyBatch(*g, Ctx(), journal_, "b1", items);
        // _exit leaves the child without running the test framework's exit handlers or flushing
        // output buffers copied from the parent. Code 2 would reveal a batch that failed without
        // being killed.
        _exit(r.Err ? 2 : 3);  // 3: the batch ran to its end
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 3) << point;
        ExpectNew();
        break;  // every occurrence of this point was tried
      }
      ASSERT_TRUE(WIFSIGNALED(status));
      SCOPED_TRACE(std::string(point) + " #" + std::to_string(nth));
      Gate g = MustOpen();
      auto r = RecoverBatch(g, journal_, "b1");
      EXPECT_FALSE(r.Err) << r.Err.Text();
      // The kill came before the first journal was moved into place. No project file is written
      // before that, so the base state must be intact.
      if (!r.Found) {
        ExpectBase();
      } else if (r.Receipt.State == "committed") {
        // This is the case when the kill follows the second journal save: the batch is complete
        // although the child never reported it.
        ExpectNew();
      } else {
        EXPECT_EQ(r.Receipt.State, "rolled_back");
        // The rollback must be recorded on disk as well, or the next recovery would start it
        // again.
        EXPECT_EQ(Stored().State, "rolled_back");
        ExpectBase();
      }
      // Nothing the killed batch had started is left behind.
      EXPECT_EQ(CountPrefixed(dir_.path(), ".zek-write-"), 0);
      EXPECT_EQ(CountPrefixed(jdir_.path(), ".write-journal-"), 0);
      // A second recovery finds the settled state again.
      auto again = RecoverBatch(g, journal_, "b1");
      EXPECT_FALSE(again.Err);
      // Holds for all outcomes: when no journal was found, both receipts have an empty state.
      EXPECT_EQ(again.Receipt.State, r.Receipt.State);
    }
  }
}

}  // namespace
}  // namespace zek::writegate
