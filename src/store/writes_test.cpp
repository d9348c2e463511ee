/*
 * Checks that each kind of stored record is write-once: the tests store one, store it again, try
 * other content under the same key and read back what stayed. The fixture first creates a run and
 * a subtask, because the records hang on those rows and an unknown id ends in a constraint error.
 * The last test lets several threads compete for one key and checks that the stored content is
 * that of the one successful writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "store/internal.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/testutil.h"
#include "store/writes.h"

namespace zek::store {
namespace {

using testing::RawText;

// Adds a run and one subtask to the base fixture's task and keeps their ids, so that the records
// have existing parents to refer to.
class WriteRecordsTest : public testing::TaskFixture {
 protected:
  void SetUp() override {
    // Has to come first: the lines below use the store and task inherited from the base.
    TaskFixture::SetUp();
    run_ = CreateRun(*store_, ctx_, task_, "acc", "go")->ID;
    task::Subtask s;
    s.Title = "a";
    // These four values are the ones Subtask::Missing checks, so the subtask counts as complete.
    s.Input = "i";
    s.Expected = "e";
    s.BudgetCap = 1;
    s.TimeoutSec = 1;
    sub_ = (*CreateSubtasks(*store_, ctx_, run_, {s}))[0].ID;
  }
  static store::WriteProposal Proposal(std::string content) {
    // The space before "line" and the trailing zero of 1.50 matter to StagedProposals, which
    // expects the first to vanish and the second to survive.
    auto parsed = writegate::Parse(R"({"conclusion":"fix <it>","evidence":[{"path":"a.go", "line":3,"score":1.50}],)"
                                   R"("changes":[{"path":"a.go","before_sha256":"absent","content":"package a\n"}]})");
    EXPECT_TRUE(parsed) << parsed.error().Text();
    store::WriteProposal p;
    p.Root = "/work/project";
    p.Base = writegate::Snapshot{"a.go", "absent", ""};
    p.Proposal = *parsed;
    // Two proposals from this helper differ in this one field only, so a refusal between them must
    // come from the content.
    p.Proposal.Changes[0].Content = std::move(content);
    return p;
  }
  static store::WriteCommit Commit(std::string selected) {
    // Receipts stays empty here, so the JSON has no "receipts" member; a test about several files
    // fills it itself.
    store::WriteCommit c;
    c.SelectedID = std::move(selected);
    c.Attempt = 1;
    c.Receipt = writegate::Receipt{"a.go", "absent", std::string(64, 'a'), 10};
    return c;
  }

  std::string run_;
  std::string sub_;
};

TEST_F(WriteRecordsTest, StagedProposals) {
  auto p = Proposal("package a\n");
  ASSERT_TRUE(StageWriteProposal(*store_, ctx_, sub_, 1, p));
  // The same content again succeeds without adding a row, so the count below is still 1.
  ASSERT_TRUE(StageWriteProposal(*store_, ctx_, sub_, 1, p));
  EXPECT_EQ(Count("m1_write_proposals"), "1");

  auto changed = StageWriteProposal(*store_, ctx_, sub_, 1, Proposal("package b\n"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "staged proposal is immutable");
  EXPECT_TRUE(Is(changed.error(), kProposalImmutable));
  // The attempt is part of the key: content refused for attempt 1 is accepted for attempt 2.
  ASSERT_TRUE(StageWriteProposal(*store_, ctx_, sub_, 2, Proposal("package b\n")));

  // Read back, the record encodes as the staged one (raw evidence kept,
  // compacted) and staging it again matches byte for byte.
  auto back = GetWriteProposal(*store_, ctx_, sub_, 1);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(json::Write(*back), json::Write(p));
  // Were the evidence parsed into numbers and written anew, 1.50 could come back as 1.5.
  EXPECT_EQ(back->Proposal.Evidence[0].bytes, R"({"path":"a.go","line":3,"score":1.50})");
  EXPECT_TRUE(StageWriteProposal(*store_, ctx_, sub_, 1, *back));

  // One base: no "bases" member, and Snapshots gives the base.
  std::string payload = RawText(DB(*store_), "SELECT payload FROM m1_write_proposals WHERE attempt = 1");
  EXPECT_EQ(payload.find("\"bases\""), std::string::npos) << payload;
  EXPECT_EQ(back->Snapshots(), std::vector<writegate::Snapshot>{p.Base});
  auto two = Proposal("package c\n");
  // Base is still set as well, but Snapshots prefers Bases, hence two entries and not one.
  two.Bases = {writegate::Snapshot{"a.go", "absent", ""}, writegate::Snapshot{"b.go", "absent", ""}};
  ASSERT_TRUE(StageWriteProposal(*store_, ctx_, sub_, 3, two));
  EXPECT_EQ(GetWriteProposal(*store_, ctx_, sub_, 3)->Snapshots().size(), 2u);

  EXPECT_TRUE(Is(GetWriteProposal(*store_, ctx_, sub_, 9).error(), kNotFound));
  // An unknown subtask fails on the database constraint, which callers can tell apart from the
  // immutable refusal.
  EXPECT_TRUE(sql::IsConstraint(StageWriteProposal(*store_, ctx_, "no-sub", 1, p).error()));
}

TEST_F(WriteRecordsTest, Arbitrations) {
  EXPECT_TRUE(Is(Arbitration(*store_, ctx_, run_).error(), kNotFound));
  ASSERT_TRUE(SaveArbitration(*store_, ctx_, run_, "h1", "answer"));
  ASSERT_TRUE(SaveArbitration(*store_, ctx_, run_, "h1", "answer"));
  // Each pair changes one field against the stored h1/answer, so a difference in either the hash
  // or the answer is enough for a refusal.
  for (auto [hash, raw] : {std::pair{"h1", "other"}, std::pair{"h2", "answer"}}) {
    auto got = SaveArbitration(*store_, ctx_, run_, hash, raw);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "arbitration record is immutable");
  }
  EXPECT_EQ(*Arbitration(*store_, ctx_, run_), (ArbitrationRecord{"h1", "answer"}));
  EXPECT_TRUE(sql::IsConstraint(SaveArbitration(*store_, ctx_, "no-run", "h", "r").error()));
}

TEST_F(WriteRecordsTest, Commits) {
  EXPECT_TRUE(Is(GetWriteCommit(*store_, ctx_, run_, "g").error(), kNotFound));
  // Marking needs a prepared commit; it does not create one.
  EXPECT_TRUE(Is(MarkWriteApplied(*store_, ctx_, run_, "g").error(), kNotFound));

  auto c = Commit(sub_);
  ASSERT_TRUE(PrepareWriteCommit(*store_, ctx_, run_, "g", c));
  EXPECT_EQ(*GetWriteCommit(*store_, ctx_, run_, "g"), (StoredCommit{c, "prepared"}));
  std::string payload = RawText(DB(*store_), "SELECT payload FROM m1_write_commits");
  EXPECT_EQ(payload.find("\"receipts\""), std::string::npos) << payload;

  ASSERT_TRUE(MarkWriteApplied(*store_, ctx_, run_, "g"));
  ASSERT_TRUE(MarkWriteApplied(*store_, ctx_, run_, "g"));
  // The state takes no part in the comparison: preparing the same commit again succeeds, and it
  // stays "applied" instead of falling back to "prepared".
  ASSERT_TRUE(PrepareWriteCommit(*store_, ctx_, run_, "g", c));
  EXPECT_EQ(GetWriteCommit(*store_, ctx_, run_, "g")->State, "applied");

  auto other = PrepareWriteCommit(*store_, ctx_, run_, "g", Commit("someone-else"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "write commit is immutable");
  EXPECT_EQ(GetWriteCommit(*store_, ctx_, run_, "g")->Commit, c);

  auto multi = Commit(sub_);
  // The new key "g2" keeps this apart from the commit under "g", which would refuse it.
  multi.Receipts = {multi.Receipt, writegate::Receipt{"b.go", "absent", std::string(64, 'b'), 3}};
  ASSERT_TRUE(PrepareWriteCommit(*store_, ctx_, run_, "g2", multi));
  EXPECT_EQ(GetWriteCommit(*store_, ctx_, run_, "g2")->Commit, multi);
  EXPECT_TRUE(sql::IsConstraint(PrepareWriteCommit(*store_, ctx_, "no-run", "g", c).error()));
}

// Writers of one key with different contents, all at once: exactly one
// succeeds, the others are refused, and the key holds the winner's content.
TEST_F(WriteRecordsTest, ConcurrentWritersOfOneKey) {
  constexpr int kWriters = 8;
  // One kind of record: write(i) stores content made from i, stored() reads that same text back,
  // and refusal is the error the losers must get.
  struct Case {
    std::string name;
    std::function<Status(int)> write;
    std::function<std::string()> stored;
    const Sentinel* refusal;
  };
  std::vector<Case> cases = {
      {"output", [&](int i) { return PutSubtaskOutput(*store_, ctx_, sub_, 7, std::to_string(i)); },
       [&] { return SubtaskOutput(*store_, ctx_, sub_)->Raw; }, &kOutputImmutable},
      {"proposal", [&](int i) { return StageWriteProposal(*store_, ctx_, sub_, 7, Proposal(std::to_string(i))); },
       [&] { return GetWriteProposal(*store_, ctx_, sub_, 7)->Proposal.Changes[0].Content; }, &kProposalImmutable},
      {"arbitration", [&](int i) { return SaveArbitration(*store_, ctx_, run_, "h", std::to_string(i)); },
       [&] { return Arbitration(*store_, ctx_, run_)->Raw; }, &kArbitrationImmutable},
      {"commit", [&](int i) { return PrepareWriteCommit(*store_, ctx_, run_, "g", Commit(std::to_string(i))); },
       [&] { return GetWriteCommit(*store_, ctx_, run_, "g")->Commit.SelectedID; }, &kCommitImmutable},
  };
  for (const auto& c : cases) {
    // A starting gate: each thread adds one and spins until the count is 8, so no write begins
    // before all the threads are up.
    std::atomic<int> go{0};
    std::vector<Status> results(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // The index is copied because the loop goes on changing i; the rest is captured by reference
      // and outlives the threads, which are joined below.
      threads.emplace_back([&, i] {
        go.fetch_add(1);
        while (go.load() < kWriters) std::this_thread::yield();
        // Each thread writes only its own element of a vector that is never resized, so no lock is
        // needed.
        results[i] = c.write(i);
      });
    }
    // The results may be read only after every writer has finished.
    for (auto& t : threads) t.join();
    int winner = -1;
    for (int i = 0; i < kWriters; ++i) {
      if (results[i]) {
        EXPECT_EQ(winner, -1) << c.name << ": two writers succeeded";
        winner = i;
      } else {
        EXPECT_TRUE(Is(results[i].error(), *c.refusal)) << c.name << ": " << results[i].error().Text();
      }
    }
    // Stops here when nobody won, since -1 is no writer whose content could be compared.
    ASSERT_NE(winner, -1) << c.name;
    EXPECT_EQ(c.stored(), std::to_string(winner)) << c.name;
  }
}

}  // namespace
}  // namespace zek::store
