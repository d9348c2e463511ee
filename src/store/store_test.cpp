/*
 * Runs the store against real database files in temporary folders and checks file modes, refusals,
 * damage detection, settings, audit order, time texts, ids and survival of a killed writer. The
 * opening tests share one pattern: a store lives in an inner block, the block's end closes it and
 * leaves the record of a good close, the files are then altered, and a second opening shows what
 * is noticed. That order matters, because a file altered while the store is open could still be
 * rewritten by its close. Where the public operations don't show enough, DB() reaches the pool for
 * plain SQL.
 */
#include "store/store.h"
#include "store/internal.h"
#include "store/messages.h"
#include "store/projects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "store/testutil.h"

namespace zek::store {
namespace {

using testing::MustOpen;
using testing::RawText;
using testing::TempDir;

// A failed stat gives 0, so a missing file fails a comparison with 0600 or 0700 instead of passing
// unseen. The mask keeps the setuid, setgid and sticky bits, so those must be clear too.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The umask of 022 would let group and others read, so the private modes found below must come
// from the store itself. Two folder levels are missing, to show that the intermediate one is made
// 0700 as well.
TEST(Open, PrivateFolderAndFile) {
  TempDir dir;
  ::umask(022);
  std::string path = dir / "data/inner/zek.db";
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Path(), path);
  EXPECT_EQ(ModeOf(dir / "data"), 0700u);
  EXPECT_EQ(ModeOf(dir / "data/inner"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(s->SetSetting(Ctx(), "k", "v"));  // the journal files follow the file's mode
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
}

// "#", "?" and "%" in a folder name open the file at exactly that path.
TEST(Open, PlainPath) {
  TempDir dir;
  std::string path = dir / "we#ird?name%20/zek.db";
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetSetting(Ctx(), "k", "v"));
  EXPECT_TRUE(std::filesystem::exists(path));
  // Read as a URI, the path would end at "#" and leave a file "we" in the temporary folder, making
  // two entries.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // nothing was created beside the folder
}

TEST(Open, FolderThatCannotBeMade) {
  TempDir dir;
  ASSERT_TRUE(testing::RawExec(dir / "file", "CREATE TABLE t (x)"));
  // The parent is a regular file, so opening stops while making folders; that is why the error
  // names the folder and not the database.
  auto s = Store::Open(dir / "file/zek.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(Open, LooserFolderAndFilesOfOursAreMadePrivate) {
  TempDir dir;
  std::string path = dir / "data/zek.db";
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SetSetting(Ctx(), "k", "v"));
    ::chmod((dir / "data").c_str(), 0755);
    // The write above made the log files exist, so all three can be loosened while the store is
    // still open.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0644);
  }
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(ModeOf(dir / "data"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // The write makes sure there is a log to look at, since ModeOf gives 0 for a missing one.
  ASSERT_TRUE(s->SetSetting(Ctx(), "k", "w"));
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
}

TEST(Open, RefusedDatabaseFiles) {
  TempDir dir;
  std::string real = dir / "real.db";
  // The store is a temporary, closed again at the end of this statement, so the dump below reads a
  // database at rest.
  ASSERT_TRUE(MustOpen(real));
  const std::string before = testing::Dump(real);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string err;  // after the path
  } cases[] = {
      {"symbolic link", [&](const std::string& p) { ::symlink(real.c_str(), p.c_str()); },
       ": the database is a symbolic link"},
      {"FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, ": not a regular file"},
      {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ": not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d / "zek.db";
    c.make(path);
    auto s = Store::Open(path);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), "store: open " + path + c.err) << c.name;
  }
  EXPECT_EQ(testing::Dump(real), before);  // the link's target was never opened

  if (::geteuid() != 0) {  // root may write anything
    TempDir d;
    std::string path = d / "zek.db";
    ASSERT_TRUE(MustOpen(path));
    ::chmod(path.c_str(), 0400);
    // Mode 0400 gives nothing to group or others, so MakePrivate leaves it alone and the refusal
    // comes after PrepareFile has accepted the file.
    auto s = Store::Open(path);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), sql::kDatabaseReadOnly));
    EXPECT_EQ(s.error().Text(), "open " + path + ": database is read-only");
  }
}

TEST(Open, DamagedOrEmptyDatabaseIsRefusedAndKept) {
  TempDir dir;
  std::string path = dir / "zek.db";
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    // 300 details of 500 bytes make about 150,000 bytes, well over the three 4096-byte blocks that
    // the damage below needs.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->Audit(Ctx(), "e", std::string(500, 'x'), ""));
  }
  ASSERT_TRUE(MustOpen(path));  // a sound database opens again
  auto contents = [](const std::string& p) { return zek::testing::ReadFile(p); };
  // A page near the end overwritten, as a failing disk would.
  {
    std::string bytes = contents(path);
    ASSERT_GT(bytes.size(), 3 * 4096u);
    // Only the contents change, not the size. The rewrite gives the file a new time, so the record
    // of the last close no longer matches and the quick check runs.
    std::fill_n(bytes.end() - 3 * 4096, 100, '\xff');
    zek::testing::WriteFile(path, bytes);
  }
  const std::string damaged = contents(path);
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kDamaged));
  EXPECT_TRUE(s.error().Text().starts_with("store: database is damaged: " + path + ": quick_check: "))
      << s.error().Text();
  EXPECT_EQ(contents(path), damaged);  // nothing was appended

  // With the copy made before the last upgrade, the error names it.
  zek::testing::WriteFile(path + ".preupgrade", "a copy");
  // The copy is only looked up with stat, so any regular file of that name will do. The failed
  // opening left the old record in place, but its file time still differs, so the check runs
  // again.
  s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().ends_with("; the copy made before the last upgrade is " + path + ".preupgrade"))
      << s.error().Text();

  // An empty file is not taken for a new database.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  // A missing file would be created, but one of size 0 is refused before SQLite opens it, hence no
  // "quick_check" in the text.
  zek::testing::WriteFile(path, "");
  s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store: database is damaged: " + path +
                                  ": the file is empty; the copy made before the last upgrade is " + path +
                                  ".preupgrade");
  EXPECT_EQ(contents(path), "");
}

// The quick check is skipped only when the files are as the last close
// left them. A page damaged behind the file's back (its size and time
// kept) shows which openings checked.
TEST(Open, UnchangedDatabaseSkipsTheCheck) {
  TempDir dir;
  std::string path = dir / "zek.db";
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->Audit(Ctx(), "e", std::string(500, 'x'), ""));
  }
  // Taken after the block has closed the store, so these are the times that the record holds.
  struct stat closed {};
  ASSERT_EQ(::stat(path.c_str(), &closed), 0);
  {
    std::string bytes = zek::testing::ReadFile(path);
    ASSERT_GT(bytes.size(), 3 * 4096u);
    std::fill_n(bytes.end() - 3 * 4096, 100, '\xff');
    zek::testing::WriteFile(path, bytes);
    // The record compares times to the nanosecond, so the full timespec is put back.
    const timespec times[2] = {closed.st_atim, closed.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  auto unchanged = Store::Open(path);
  ASSERT_TRUE(unchanged) << unchanged.error().Text();
  // Opening removed the record and this close writes a new one. Without it the next opening would
  // check for lack of a record, and the changed time would prove nothing.
  ASSERT_TRUE((*unchanged)->Close());

  // Changed since (here only its time): checked again.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
  auto changed = Store::Open(path);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), kDamaged)) << changed.error().Text();
}

TEST(Store, OperationsAfterCloseFail) {
  TempDir dir;
  auto s = MustOpen(dir / "zek.db");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  // The default stands in only for a missing row; a closed pool gives an error, not "d".
  auto r = s->GetSetting(Ctx(), "k", "d");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), sql::kPoolClosed));
}

TEST(Settings, DefaultEmptyAndReplace) {
  TempDir dir;
  auto s = MustOpen(dir / "zek.db");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->GetSetting(Ctx(), "ui.locale", "zh"), "zh");
  ASSERT_TRUE(s->SetSetting(Ctx(), "ui.locale", ""));
  // An empty value is still a row, so the default is not used.
  EXPECT_EQ(*s->GetSetting(Ctx(), "ui.locale", "zh"), "");
  ASSERT_TRUE(s->SetSetting(Ctx(), "ui.locale", "en"));
  EXPECT_EQ(*s->GetSetting(Ctx(), "ui.locale", "zh"), "en");
  EXPECT_EQ(RawText(DB(*s), "SELECT count(*) FROM settings"), "1");
}

TEST(Audit, NewestFirstWithinTheLimit) {
  TempDir dir;
  auto s = MustOpen(dir / "zek.db");
  ASSERT_TRUE(s);
  {
    auto tx = DB(*s).Begin(Ctx());
    ASSERT_TRUE(tx);
    for (int i = 1; i <= 1001; ++i) {
      // The time 't' sorts after any text starting with a digit, so ordering by time would put the
      // row added below last; only ordering by id passes.
      ASSERT_TRUE(tx->Exec(Ctx(), "INSERT INTO audit (at, event, subject) VALUES ('t', 'e', ?)", {std::to_string(i)}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(s->Audit(Ctx(), "task.delete", "t-1", "detail"));
  // There are 1002 rows by now, so a limit of 1000 really cuts. 0, -1 and 5000 are outside the
  // range and become 200, not the nearest bound.
  for (auto [limit, want] :
       std::vector<std::pair<int64_t, size_t>>{{0, 200}, {-1, 200}, {5000, 200}, {1000, 1000}, {1, 1}, {3, 3}}) {
    auto rows = s->RecentAudit(Ctx(), limit);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), want) << limit;
  }
  auto rows = s->RecentAudit(Ctx(), 2);
  EXPECT_EQ((*rows)[0].Event, "task.delete");
  EXPECT_EQ((*rows)[0].Subject, "t-1");
  EXPECT_EQ((*rows)[0].Detail, "detail");
  EXPECT_EQ((*rows)[1].Subject, "1001");
  EXPECT_EQ(json::Write((*rows)[1]), R"({"at":"t","event":"e","subject":"1001","detail":""})");
}

// Stored times have nine fraction digits, so ordering by text is ordering
// by time, also within one second.
TEST(Times, TextOrderIsTimeOrder) {
  Time whole = Time::FromUnix(1797275202, 0);
  Time half = Time::FromUnix(1797275202, 500000000);
  // Without the fixed width, "42Z" would sort after "42.5Z", because "." comes before "Z".
  EXPECT_EQ(TimeText(whole), "2026-12-14T19:06:42.000000000Z");
  EXPECT_EQ(TimeText(half), "2026-12-14T19:06:42.500000000Z");
  EXPECT_LT(TimeText(whole), TimeText(half));
  EXPECT_EQ(ParseTimeText(TimeText(half)), half);
  // Other offsets and shorter fractions are read too: 20:06:42.5 at +01:00 is 19:06:42.5 UTC.
  EXPECT_EQ(ParseTimeText("2026-12-14T20:06:42.5+01:00"), half);
  EXPECT_TRUE(ParseTimeText("yesterday").IsZero());
  EXPECT_TRUE(ParseTimeText("").IsZero());

  TempDir dir;
  auto s = MustOpen(dir / "zek.db");
  ASSERT_TRUE(s);
  auto p = CreateProject(*s, Ctx(), "P", "", {});
  ASSERT_TRUE(p);
  std::vector<std::string> made;
  // Tasks made this fast can share a second. Ordering by title would fail as well, since "t10"
  // sorts before "t2".
  for (int i = 0; i < 30; ++i) made.push_back(CreateTask(*s, Ctx(), p->ID, "t" + std::to_string(i))->ID);
  auto listed = ListTasks(*s, Ctx(), p->ID);
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& t : *listed) got.push_back(t.ID);
  EXPECT_EQ(got, made);
}

TEST(Ids, UUIDv7InTimeOrder) {
  std::string a = Store::NewID();
  // A UUIDv7 starts with a millisecond timestamp, so the pause makes the two differ in that
  // leading part.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string b = Store::NewID();
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    // The version digit; the v4 fallback would have '4' here.
    EXPECT_EQ(id[14], '7');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  EXPECT_LT(a, b);
}

// A writer killed in the middle of its writes leaves a sound database that
// holds every write whose call returned.
TEST(Crash, KilledWriterLosesNothingThatReturned) {
  TempDir dir;
  std::string path = dir / "zek.db";
  std::string task_id;
  {
    // Closed before the fork, because an SQLite connection must not be carried into a child
    // process.
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    auto p = CreateProject(*s, Ctx(), "P", "", {});
    task_id = CreateTask(*s, Ctx(), p->ID, "T")->ID;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto s = Store::Open(path);
    // The child leaves through _exit, so it never runs the parent's destructors, which include the
    // temporary folder's.
    if (!s) ::_exit(2);
    for (int i = 0;; ++i) {
      context::Message m;
      m.TaskID = task_id;
      m.Role = "user";
      m.Blocks = {context::Block{"text", std::string(200 + i % 500, 'x'), "", "", false}};
      auto r = AppendMessage(**s, Ctx(), m);
      if (!r) ::_exit(3);
      auto note = (*s)->SetSetting(Ctx(), "k" + std::to_string(i % 7), std::to_string(i));
      if (!note) ::_exit(4);
      int64_t seq = r->Seq;
      // Sent only after both writes returned, so a number in the pipe is a promise that the
      // message is stored.
      if (::write(fds[1], &seq, sizeof seq) != sizeof seq) ::_exit(5);
    }
  }
  ::close(fds[1]);
  int64_t last = 0;
  // The parent has closed its own writing end, so a child that exits early ends the read and fails
  // the assertion instead of hanging the test.
  while (last < 1000) {
    int64_t seq = 0;
    ASSERT_EQ(::read(fds[0], &seq, sizeof seq), static_cast<ssize_t>(sizeof seq));
    last = seq;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Everything still in the pipe returned too.
  int64_t seq = 0;
  while (::read(fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) last = seq;
  ::close(fds[0]);

  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(RawText(DB(*s), "PRAGMA integrity_check"), "ok");
  auto n = CountMessages(*s, Ctx(), task_id);
  ASSERT_TRUE(n);
  // Not equality: the child may be killed after a message is stored but before its number is sent.
  EXPECT_GE(*n, last);
  // One task holds all the messages, so a highest number equal to the count means that no number
  // was skipped.
  EXPECT_EQ(RawText(DB(*s), "SELECT max(seq) = count(*) FROM messages"), "1");
}

}  // namespace
}  // namespace zek::store
