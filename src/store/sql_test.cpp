/*
 * Exercises the pool, transactions, path handling and typed column readers against real database
 * files in temporary directories. Threads with short sleeps create the contention: one holds a
 * lock, a lease or a context while another call has to wait or be ended. The waits are kept far
 * below the 5,000 ms busy time-out, so a lock held on purpose delays a call but does not make it
 * fail.
 */
#include "store/sql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "store/testutil.h"

namespace zek::store::sql {
namespace {

using testing::TempDir;

// Gives the first column of the first row as text. Only a failed query is reported; one without
// rows gives an empty string.
std::string One(Conn& c, std::string_view sql) {
  std::string out;
  auto r = c.QueryRow(Ctx(), sql, {}, [&](const Row& row) -> Status {
    out = row.Text(0);
    return Ok();
  });
  EXPECT_TRUE(r) << sql;
  return out;
}

TEST(Pool, EveryConnectionHasTheSettingsAndThereAreAtMostFour) {
  TempDir dir;
  auto pool = Pool::Open(dir / "a.db");
  ASSERT_TRUE(pool) << pool.error().Text();
  // Declared after the pool and so destroyed before it, as each lease points back to its pool.
  std::vector<Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto l = (*pool)->Acquire(Ctx());
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(One(**l, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(One(**l, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(One(**l, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(One(**l, "PRAGMA synchronous"), "1");  // NORMAL
    leases.push_back(std::move(*l));
  }
  EXPECT_EQ((*pool)->OpenCount(), 4);

  // A fifth caller waits for a free connection.
  auto [ctx, cancel] = WithTimeout(Ctx(), std::chrono::milliseconds(100));
  // All four connections are leased and the limit is reached, so only the deadline can end this
  // wait.
  auto fifth = (*pool)->Acquire(ctx);
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(Is(fifth.error(), kDeadlineExceeded));

  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    leases.pop_back();
  });
  // Has no deadline: it returns only because the thread gives a lease back. The count stays at 4
  // since that connection is reused.
  auto later = (*pool)->Acquire(Ctx());
  release.join();
  ASSERT_TRUE(later);
  EXPECT_EQ((*pool)->OpenCount(), 4);
}

// The busy time-out is set before the journal mode, which needs a lock:
// opening while another connection holds the database waits instead of
// failing at once.
TEST(Pool, OpeningWaitsForALockedDatabase) {
  TempDir dir;
  std::string path = dir / "a.db";
  ASSERT_TRUE(testing::RawExec(path, "CREATE TABLE t (x INTEGER)"));
  auto holder = Conn::Open(path, {});
  ASSERT_TRUE(holder);
  // The exclusive lock is held for about 300 ms, during which the pool's first connection tries to
  // switch to WAL.
  ASSERT_TRUE((*holder)->Exec(Ctx(), "BEGIN EXCLUSIVE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE((*holder)->Exec(Ctx(), "COMMIT"));
  });
  auto pool = Pool::Open(path);
  release.join();
  ASSERT_TRUE(pool) << pool.error().Text();
  auto l = (*pool)->Acquire(Ctx());
  ASSERT_TRUE(l);
  EXPECT_EQ(One(**l, "PRAGMA journal_mode"), "wal");
}

TEST(Pool, ACancelledContextEndsTheRunningStatement) {
  TempDir dir;
  auto pool = Pool::Open(dir / "a.db");
  ASSERT_TRUE(pool);
  // The recursion has no end and count(*) gives no row before it, so the statement can be stopped
  // only from within, by the progress handler.
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  {
    auto [ctx, cancel] = WithCancel(Ctx());
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto start = MonoNow();
    auto r = (*pool)->QueryRow(ctx, endless, {}, [](const Row&) { return Ok(); });
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Text();
    EXPECT_LT(MonoNow() - start, std::chrono::seconds(5));
  }
  {
    auto [ctx, cancel] = WithTimeout(Ctx(), std::chrono::milliseconds(50));
    // Covers a write ended by a deadline, where the block above covers a read ended by cancel.
    auto r = (*pool)->Exec(ctx, "CREATE TABLE t AS " + endless);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Text();
  }
  // The connection serves the next caller normally.
  auto r = (*pool)->Exec(Ctx(), "CREATE TABLE u (x INTEGER)");
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(Tx, RolledBackUnlessCommitted) {
  TempDir dir;
  // With a single connection, a path that failed to return its lease would leave the next Begin
  // waiting forever.
  auto pool = Pool::Open(dir / "a.db", Pool::Options{.max_open = 1});
  ASSERT_TRUE(pool);
  Pool& db = **pool;
  ASSERT_TRUE(db.Exec(Ctx(), "CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  auto insert_then = [&](int x, bool commit, bool fail) -> Status {
    Tx tx = ZEK_TRY(db.Begin(Ctx()));
    ZEK_TRY(tx.Exec(Ctx(), "INSERT INTO t (x) VALUES (?)", {x}));
    // The failed insert returns before Commit, so the destructor of tx rolls back the first insert
    // of x too.
    if (fail) ZEK_TRY(tx.Exec(Ctx(), "INSERT INTO t (x) VALUES (?)", {x}));  // duplicate key
    if (commit) ZEK_TRY(tx.Commit());
    return Ok();
  };
  EXPECT_TRUE(insert_then(1, true, false));
  EXPECT_TRUE(insert_then(2, false, false));
  auto dup = insert_then(3, true, true);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraint(dup.error()));
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: t.x");
  // Only the committed row is there, and the single connection is free
  // again after every path.
  EXPECT_EQ(testing::RawText(db, "SELECT group_concat(x) FROM t"), "1");
  EXPECT_EQ(db.OpenCount(), 1);
}

// BEGIN IMMEDIATE takes the write lock at the start: a second writer
// (another process, here another pool) waits until the first ends.
TEST(Tx, BeginTakesTheWriteLock) {
  TempDir dir;
  auto a = Pool::Open(dir / "a.db");
  // A separate pool has its own connections, so only SQLite's file lock stands between the two
  // writers.
  auto b = Pool::Open(dir / "a.db");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Exec(Ctx(), "CREATE TABLE t (x INTEGER)"));
  auto first = (*a)->Begin(Ctx());
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto tx = (*b)->Begin(Ctx());
    ASSERT_TRUE(tx) << tx.error().Text();
    got = true;
    ASSERT_TRUE(tx->Exec(Ctx(), "INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A plain BEGIN takes no lock until the first write, and would have let the second transaction
  // start by now.
  EXPECT_FALSE(got.load());
  ASSERT_TRUE(first->Exec(Ctx(), "INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(first->Commit());
  second.join();
  EXPECT_TRUE(got.load());
  // The order shows that the second insert came after the first commit.
  EXPECT_EQ(testing::RawText(**a, "SELECT group_concat(x) FROM t"), "1,2");
}

// Names are plain paths: "#", "?" and "%" are part of the name, and a
// relative "file:" name is a file of that name.
TEST(Conn, OpensPlainPaths) {
  TempDir dir;
  std::string odd = dir / "a#b?c%41d";
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  auto pool = Pool::Open(odd + "/x.db?mode=memory");
  ASSERT_TRUE(pool) << pool.error().Text();
  ASSERT_TRUE((*pool)->Exec(Ctx(), "CREATE TABLE t (x INTEGER)"));
  // Read as a URI, mode=memory would have made a database in memory and no file of this name.
  EXPECT_TRUE(std::filesystem::exists(odd + "/x.db?mode=memory"));

  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto rel = Conn::Open("file:rel.db", {});
  bool made = std::filesystem::exists(dir / "file:rel.db");
  // The working directory belongs to the whole process, so it is restored before the checks on rel
  // can end the test. SQLite made the path absolute on opening, so the later Exec still writes in
  // the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(rel);
  ASSERT_TRUE((*rel)->Exec(Ctx(), "CREATE TABLE t (x INTEGER)"));
  EXPECT_TRUE(made || std::filesystem::exists(dir / "file:rel.db"));
}

TEST(Row, StrictReadersRefuseOtherTypes) {
  TempDir dir;
  auto pool = Pool::Open(dir / "a.db");
  ASSERT_TRUE(pool);
  // One row covers the cases: text that is a whole number reads as an integer, while 'x', NULL as
  // text and 2.5 as an integer are refused.
  auto r = (*pool)->QueryRow(Ctx(), "SELECT 7, '8', 'x', NULL, 2.5", {}, [](const Row& row) -> Status {
    EXPECT_EQ(*row.GetInt(0), 7);
    EXPECT_EQ(*row.GetInt(1), 8);
    EXPECT_FALSE(row.GetInt(2));
    EXPECT_FALSE(row.GetText(3));
    EXPECT_FALSE(row.GetInt(4));
    EXPECT_EQ(*row.GetReal(4), 2.5);
    EXPECT_EQ(*row.GetText(0), "7");
    return Ok();
  });
  // The first part says that the query succeeded, the second that a row was found and the callback
  // ran.
  EXPECT_TRUE(r && *r);
}

}  // namespace
}  // namespace zek::store::sql
