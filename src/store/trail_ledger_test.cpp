/*
 * Checks the trail and the ledger against a real database file that the fixture creates anew for
 * each test. Entries built by Note and Line go in through AppendTrail and RecordLedger and are
 * compared with what the read functions give back. RawText and RawExec go beneath those functions,
 * to look at the stored text or to damage it. The last two tests put the sequence lock to work,
 * first with many threads writing at once and then with another connection holding the database.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "store/internal.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/testutil.h"
#include "store/trail_ledger.h"

namespace zek::store {
namespace {

using testing::RawExec;
using testing::RawText;

class TrailLedgerTest : public testing::TaskFixture {
 protected:
  // An empty task stands for the fixture's own, so a test that wants an entry without a task has
  // to clear TaskID afterwards.
  trail::Entry Note(std::string conclusion, std::string task = "") {
    trail::Entry e;
    e.TaskID = task.empty() ? task_ : task;
    e.Kind = "note";
    e.Conclusion = std::move(conclusion);
    return e;
  }
  // Role stays empty, which leaves it to RecordLedger to fill in. The tier has no default, so each
  // test names one.
  ledger::Entry Line(std::string subtask, int64_t tokens_in, std::string tier) {
    ledger::Entry e;
    e.ProjectID = project_;
    e.TaskID = task_;
    e.SubtaskID = std::move(subtask);
    // The third value is the speed, set here so that a test can show it is not kept.
    e.Binding = {"openai", "gpt", "fast", "acc-1"};
    e.TokensIn = tokens_in;
    e.Tier = std::move(tier);
    return e;
  }
};

TEST_F(TrailLedgerTest, TrailAppendAndRead) {
  auto first = AppendTrail(*store_, ctx_, Note("one"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Seq, 1);
  EXPECT_EQ(first->ID.size(), 36u);
  EXPECT_TRUE(first->Evidence.empty());
  // Empty and null are separate states of the list, so both are checked; the column below must
  // hold [] and not null.
  EXPECT_FALSE(first->Evidence.IsNull());
  EXPECT_EQ(RawText(DB(*store_), "SELECT evidence FROM trail_entries"), "[]");

  // Fills the JSON columns, the ids and the mark, so that the comparison further down covers a
  // full round trip.
  auto full = Note("two <b>");
  full.Kind = "triplet";
  full.RunID = "run-1";
  full.SubtaskID = "sub-1";
  // One item has no value in the optional member and the other has 0; the two must not become the
  // same on the way through JSON.
  full.Evidence = {trail::Evidence{"a.go", 12, "", std::nullopt, "", ""},
                   trail::Evidence{"", 0, "go test", 0, "", "passes"}};
  full.Cost = {100, 20, 0.25, "USD", "official", 1.5};
  full.Origin = {"openai", "gpt", "fast", "acc-1", "api", "worker"};
  full.Milestone = true;
  auto second = AppendTrail(*store_, ctx_, full);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Seq, 2);

  // Another task numbers its own entries.
  auto other = CreateTask(*store_, ctx_, project_, "U")->ID;
  // The third append overall still gets 1, because MAX(seq) is taken per task.
  EXPECT_EQ(AppendTrail(*store_, ctx_, Note("x", other))->Seq, 1);

  auto list = ListTrail(*store_, ctx_, task_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // What AppendTrail handed back must equal what is read from the row, including the fields the
  // store filled in.
  EXPECT_EQ((*list)[0], *first);
  EXPECT_EQ((*list)[1], *second);
  EXPECT_TRUE((*list)[1].Milestone);
  EXPECT_EQ(*GetTrail(*store_, ctx_, second->ID), *second);
  // An unknown task is an empty list, whereas an unknown entry id below is kNotFound.
  EXPECT_TRUE(ListTrail(*store_, ctx_, "none")->empty());

  // The mark is tried both ways: taken off an entry stored with it and put on one stored without.
  ASSERT_TRUE(SetTrailMilestone(*store_, ctx_, second->ID, false));
  EXPECT_FALSE(GetTrail(*store_, ctx_, second->ID)->Milestone);
  ASSERT_TRUE(SetTrailMilestone(*store_, ctx_, first->ID, true));
  EXPECT_TRUE(GetTrail(*store_, ctx_, first->ID)->Milestone);
  EXPECT_TRUE(Is(SetTrailMilestone(*store_, ctx_, "nope", true).error(), kNotFound));
  EXPECT_TRUE(Is(GetTrail(*store_, ctx_, "nope").error(), kNotFound));
}

TEST_F(TrailLedgerTest, TrailRefusalsStoreNothing) {
  auto e = Note("x");
  e.TaskID.clear();
  auto no_task = AppendTrail(*store_, ctx_, e);
  ASSERT_FALSE(no_task);
  EXPECT_EQ(no_task.error().Text(), "store: trail entry without task");
  auto kind = Note("x");
  // AppendTrail does not look at the kind; the refusal comes from a constraint of the table.
  kind.Kind = "gossip";
  EXPECT_TRUE(sql::IsConstraint(AppendTrail(*store_, ctx_, kind).error()));
  EXPECT_TRUE(sql::IsConstraint(AppendTrail(*store_, ctx_, Note("x", "no-task")).error()));
  EXPECT_EQ(Count("trail_entries"), "0");
  // The refused appends used up no number.
  EXPECT_EQ(AppendTrail(*store_, ctx_, Note("x"))->Seq, 1);
}

// Columns that do not decode read as empty fields; a cost JSON cannot carry
// is stored empty.
TEST_F(TrailLedgerTest, TrailColumnsThatDoNotDecode) {
  auto e = Note("x");
  // Makes CostJSON return the empty text in place of JSON.
  e.Cost.Amount = std::nan("");
  e.Origin.Vendor = "openai";
  auto stored = AppendTrail(*store_, ctx_, e);
  ASSERT_TRUE(stored);
  // RawText also answers "" when there is no row, so this check leans on the append having
  // succeeded above.
  EXPECT_EQ(RawText(DB(*store_), "SELECT cost FROM trail_entries"), "");
  auto back = GetTrail(*store_, ctx_, stored->ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Cost, trail::Cost{});
  // Each column is decoded by itself, so the lost cost leaves the origin intact.
  EXPECT_EQ(back->Origin.Vendor, "openai");

  // Three kinds of damage: text that is no JSON, JSON of the wrong shape, and JSON that breaks
  // off. It takes a raw statement, as AppendTrail would not write such text.
  ASSERT_TRUE(RawExec(DBPath(), "UPDATE trail_entries SET cost = 'nope', origin = '[1]', evidence = '{'"));
  back = GetTrail(*store_, ctx_, stored->ID);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Cost, trail::Cost{});
  EXPECT_EQ(back->Origin, trail::Origin{});
  EXPECT_TRUE(back->Evidence.empty());
  EXPECT_FALSE(back->Evidence.IsNull());
  // This text is valid JSON, so it tests the null check in ScanTrail and not the failed decode.
  ASSERT_TRUE(RawExec(DBPath(), "UPDATE trail_entries SET evidence = 'null'"));
  EXPECT_FALSE(GetTrail(*store_, ctx_, stored->ID)->Evidence.IsNull());

  // A column of the wrong type fails the read and the list.
  ASSERT_TRUE(RawExec(DBPath(), "UPDATE trail_entries SET seq = 'x'"));
  // SQLite keeps 'x' as text, GetInt fails on it, and ScanTrail passes the error up to the list.
  EXPECT_FALSE(ListTrail(*store_, ctx_, task_));
}

TEST_F(TrailLedgerTest, LedgerOneLinePerSubtask) {
  auto first = RecordLedger(*store_, ctx_, Line("sub-1", 100, "local_est"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Role, "worker");
  auto again = Line("sub-1", 300, "official");
  // Must have no effect, because the look-up by subtask puts the stored id in its place.
  again.ID = "ignored";
  again.Role = "verify";
  again.Amount = 0.5;
  again.Currency = "USD";
  auto second = RecordLedger(*store_, ctx_, again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);

  auto list = ListLedgerByTask(*store_, ctx_, task_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const ledger::Entry& row = (*list)[0];
  EXPECT_EQ(row.ID, first->ID);
  // Replaced, not added up: 100 and then 300 give 300.
  EXPECT_EQ(row.TokensIn, 300);
  EXPECT_EQ(row.Tier, "official");
  EXPECT_EQ(row.Role, "verify");
  EXPECT_EQ(row.Amount, 0.5);
  EXPECT_EQ(row.Binding.Speed, "");  // not kept
  EXPECT_EQ(row.Binding.Model, "gpt");

  // Lines without subtask always add a row.
  ASSERT_TRUE(RecordLedger(*store_, ctx_, Line("", 1, "unknown")));
  ASSERT_TRUE(RecordLedger(*store_, ctx_, Line("", 1, "unknown")));
  // One line for sub-1, recorded twice, and two without a subtask.
  EXPECT_EQ(ListLedgerByProject(*store_, ctx_, project_)->size(), 3u);

  // Lines outlive their task.
  ASSERT_TRUE(DeleteTask(*store_, ctx_, task_));
  EXPECT_EQ(ListLedgerByTask(*store_, ctx_, task_)->size(), 3u);
}

TEST_F(TrailLedgerTest, LedgerRefusals) {
  struct Case {
    std::string name;
    ledger::Entry e;
    // The exact error text; empty means that a database constraint is expected to refuse the
    // entry.
    std::string text;
  };
  // Has two faults, no project and an empty tier; expecting the owner message pins down which
  // check comes first.
  auto no_project = Line("", 1, "");
  no_project.ProjectID.clear();
  auto no_task = Line("", 1, "official");
  no_task.TaskID.clear();
  auto bad_role = Line("", 1, "official");
  bad_role.Role = "boss";
  std::vector<Case> cases = {
      {"empty tier", Line("", 1, ""), "store: bad ledger tier \"\""},
      {"odd tier", Line("", 1, "Official"), "store: bad ledger tier \"Official\""},
      {"no project before tier", no_project, "store: ledger entry without task/project"},
      {"no task", no_task, "store: ledger entry without task/project"},
      {"role", bad_role, ""},
  };
  for (const auto& c : cases) {
    auto got = RecordLedger(*store_, ctx_, c.e);
    ASSERT_FALSE(got) << c.name;
    if (c.text.empty()) {
      EXPECT_TRUE(sql::IsConstraint(got.error())) << c.name;
    } else {
      EXPECT_EQ(got.error().Text(), c.text) << c.name;
    }
  }
  // None of the refusals, early or at the INSERT, left a line behind.
  EXPECT_EQ(Count("ledger_entries"), "0");
}

// The rows are inserted directly because RecordLedger stamps its own time, which gives a test no
// way to force a tie. Their project and task do not exist, and the ledger table accepts that even
// with foreign keys on.
TEST_F(TrailLedgerTest, LedgerOrder) {
  // Lines with one time text are ordered by id.
  ASSERT_TRUE(
      RawExec(DBPath(),
              "INSERT INTO ledger_entries (id, project_id, task_id, role, vendor, model, tier, created_at) VALUES "
              "('b', 'p', 't', 'lead', 'v', 'm', 'unknown', '2026-01-01T00:00:00.000000000Z'), "
              "('a', 'p', 't', 'lead', 'v', 'm', 'unknown', '2026-01-01T00:00:00.000000000Z'), "
              "('0', 'p', 't', 'lead', 'v', 'm', 'unknown', '2025-01-01T00:00:00.000000000Z')"));
  auto ids = [&] {
    std::vector<std::string> out;
    auto list = ListLedgerByTask(*store_, ctx_, "t");
    for (const auto& e : *list) out.push_back(e.ID);
    return out;
  };
  // "0" leads by its earlier time; "a" and "b" tie on time and sort by id, although "b" was
  // inserted first.
  EXPECT_EQ(ids(), (std::vector<std::string>{"0", "a", "b"}));
  // Nine zero decimals and no decimals must parse to the same moment.
  EXPECT_EQ(ListLedgerByTask(*store_, ctx_, "t")->front().CreatedAt, ParseTimeText("2025-01-01T00:00:00Z"));

  // A re-recorded subtask's line moves to the end.
  auto line = Line("sub", 1, "unknown");
  line.ProjectID = "p";
  line.TaskID = "t";
  auto first = RecordLedger(*store_, ctx_, line);
  ASSERT_TRUE(first);
  // Dates the line between the 2025 row and the two 2026 rows, so it must show up second.
  ASSERT_TRUE(RawExec(
      DBPath(), "UPDATE ledger_entries SET created_at = '2025-06-01T00:00:00.000000000Z' WHERE subtask_id = 'sub'"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"0", first->ID, "a", "b"}));
  // Recording again stamps the current time. The order expected next relies on a clock past
  // 2026-01-01.
  ASSERT_TRUE(RecordLedger(*store_, ctx_, line));
  EXPECT_EQ(ids(), (std::vector<std::string>{"0", "a", "b", first->ID}));
}

// Concurrent appends to one task take distinct numbers without gaps;
// concurrent recordings for one subtask leave one line.
TEST_F(TrailLedgerTest, ConcurrentWriters) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<int64_t> seqs;
  int failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the threads run; everything else is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = AppendTrail(*store_, ctx_, Note("n"));
        // Gives each recording its own token count, 304 for thread 3 in round 4. Which one stays
        // depends on timing, so only the number of lines is checked.
        auto l = RecordLedger(*store_, ctx_, Line("shared", t * 100 + i, "unknown"));
        // Guards seqs and failures. It is taken after both store calls, so it does not line the
        // writers up itself.
        std::lock_guard g(mu);
        if (!e || !l) {
          ++failures;
          continue;
        }
        seqs.insert(e->Seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // The set swallows duplicates, so 8 * 10 = 80 members with lowest 1 and highest 80 mean that
  // each number was given out exactly once.
  ASSERT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), kThreads * kEach);
  EXPECT_EQ(Count("ledger_entries"), "1");
}

// While another connection holds the write lock past the busy time-out, a
// trail append and a ledger recording fail with the database's "locked"
// error (which the orchestration retries), store nothing and leave the
// sequence lock free.
TEST_F(TrailLedgerTest, BusyDatabase) {
  auto side = sql::Conn::Open(DBPath(), {});
  ASSERT_TRUE(side);
  // IMMEDIATE takes the write lock at once, without any write having to follow.
  ASSERT_TRUE((*side)->Exec(ctx_, "BEGIN IMMEDIATE"));
  // The starting error is not a busy one, so a thread that never stored its result would fail the
  // check below.
  Result<trail::Entry> trail_result = Fail(Error("not run"));
  Result<ledger::Entry> ledger_result = Fail(Error("not run"));
  // Both calls need the sequence lock, so whichever comes second waits until the first has given
  // up on the database, then fails on its own.
  std::thread a([&] { trail_result = AppendTrail(*store_, ctx_, Note("x")); });
  std::thread b([&] { ledger_result = RecordLedger(*store_, ctx_, Line("sub", 1, "unknown")); });
  a.join();
  b.join();
  ASSERT_TRUE((*side)->Exec(ctx_, "ROLLBACK"));
  for (const Error& err : {trail_result.error(), ledger_result.error()}) {
    EXPECT_TRUE(sql::IsBusy(err)) << err.Text();
    EXPECT_NE(err.Text().find("locked"), std::string::npos) << err.Text();
  }
  EXPECT_EQ(Count("trail_entries"), "0");
  // Would hang if a failed call had kept the sequence lock, and would give 2 if it had used up a
  // number.
  EXPECT_EQ(AppendTrail(*store_, ctx_, Note("x"))->Seq, 1);
  EXPECT_TRUE(RecordLedger(*store_, ctx_, Line("sub", 1, "unknown")));
}

}  // namespace
}  // namespace zek::store
