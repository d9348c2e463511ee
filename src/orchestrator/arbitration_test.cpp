// The accurate route's writes: staged proposals of two vendors, the
// structural check, the lead's arbitration with its saved answer, the one
// batch of the chosen candidates, the report, and closing again after a
// restart or a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "orchestrator/internal.h"
#include "orchestrator/testutil_test.h"
#include "platform/files.h"
#include "writegate/batch.h"

namespace zek::orchestrator {
namespace {

using testing::Answer;
using testing::ErrorAnswer;
using testing::PlanAnswer;
using testing::Propose;
using testing::TextAnswer;

// ---------------------------------------------------------------- the answer's checks

ArbitrationGroup Group(std::string id, std::vector<std::pair<std::string, std::string>> candidates) {
  // The answer checks match candidates by ID and hash, so these carry no changes and their hashes
  // are plain labels such as h1, not hashes of content.
  ArbitrationGroup g;
  g.ID = std::move(id);
  g.Path = "a.json";
  g.Candidates = json::List<ArbitrationCandidate>::Empty();
  for (auto& [cid, hash] : candidates) {
    ArbitrationCandidate c;
    c.ID = cid;
    c.Hash = hash;
    g.Candidates.push_back(std::move(c));
  }
  return g;
}

// Starts from an answer that passes and changes one thing in each refused case, so the error can
// be traced to that change. The answer for g2 stays valid in all the cases that contain it.
TEST(ParseArbitration, Checks) {
  std::vector<ArbitrationGroup> groups = {Group("g1", {{"c1", "h1"}, {"c2", "h2"}}),
                                          Group("g2", {{"c3", "h3"}, {"c4", "h4"}})};
  // A valid abstention: both selected fields are empty, yet both candidates still have to be
  // listed as evidence.
  const std::string g2 =
      R"({"groupId":"g2","decision":"abstain","selectedId":"","selectedHash":"","reason":"r","differences":"d","evidenceIds":["c3","c4"]})";
  auto doc = [&](std::string g1) { return R"({"groups":[)" + g1 + "," + g2 + "]}"; };
  const std::string ok =
      R"({"groupId":"g1","decision":"select","selectedId":"c2","selectedHash":"h2","reason":"r","differences":"d","evidenceIds":["c1","c2"]})";
  // Replaces inside the g1 answer before g2 is joined on, so g2 is not touched. The patterns
  // include their JSON quotes: replacing the quoted word select leaves selectedId and selectedHash
  // as they are.
  auto with = [&](std::string from, std::string to) { return doc(text::ReplaceAll(ok, from, to)); };
  std::string padded = doc(ok);
  // Fills up with spaces to 32 * 1024 = 32768 bytes. This length is still accepted, so the limit
  // is inclusive and trailing white space is not trailing content. The subtraction needs the bare
  // document to be shorter than that.
  padded += std::string(32768 - padded.size(), ' ');
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // empty: accepted
  };
  // An error of "*" asks for a refusal without fixing its text. Some cases also fix which check
  // speaks first: g1 given twice has the right number of groups and is reported as a duplicate,
  // and c1, c2, c1 is reported as a duplicate although the count is wrong too. Selecting c2 with
  // h1 fails though both exist, because ID and hash must belong to the same candidate. Member
  // names may differ in case; the decision's value may not.
  std::vector<Case> cases = {
      {"accepted", doc(ok), ""},
      {"names in any case", doc(text::ReplaceAll(ok, "\"groupId\"", "\"GroupID\"")), ""},
      {"exactly 32 KiB", padded, ""},
      {"one byte more", padded + " ", "arbitration response exceeds 32 KiB"},
      {"fenced", "```json\n" + doc(ok) + "\n```", "*"},
      {"unknown member", with("\"reason\"", "\"extra\":1,\"reason\""), "*"},
      {"empty", "", "*"},
      {"trailing", doc(ok) + " and more", "trailing arbitration content"},
      {"one group only", R"({"groups":[)" + ok + "]}", "arbitration must cover every group"},
      {"unknown group", with("\"g1\"", "\"g9\""), "unknown or duplicate arbitration group"},
      {"group twice", R"({"groups":[)" + ok + "," + ok + "]}", "unknown or duplicate arbitration group"},
      {"blank reason", with("\"reason\":\"r\"", "\"reason\":\"  \""), "reason and comparison are required"},
      {"blank comparison", with("\"differences\":\"d\"", "\"differences\":\"\""), "reason and comparison are required"},
      {"evidence twice", with("[\"c1\",\"c2\"]", "[\"c1\",\"c2\",\"c1\"]"), "duplicate evidence reference"},
      {"two of three", doc(text::ReplaceAll(ok, "[\"c1\",\"c2\"]", "[\"c2\"]")),
       "all candidates must be explicitly reviewed"},
      {"unknown evidence", with("[\"c1\",\"c2\"]", "[\"c1\",\"c9\"]"), "unknown or missing evidence reference"},
      {"hash of another", with("\"selectedHash\":\"h2\"", "\"selectedHash\":\"h1\""),
       "selected proposal or hash is not an existing candidate"},
      {"unknown candidate", with("\"selectedId\":\"c2\"", "\"selectedId\":\"c9\""),
       "selected proposal or hash is not an existing candidate"},
      {"abstain with a hash",
       with("\"decision\":\"select\",\"selectedId\":\"c2\"", "\"decision\":\"abstain\",\"selectedId\":\"\""),
       "abstention cannot select a proposal"},
      {"Select in capitals", with("\"select\"", "\"Select\""), "unsupported arbitration decision"},
  };
  for (const auto& tc : cases) {
    auto got = detail::ParseArbitration(tc.answer, groups);
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().Text();
      EXPECT_EQ(got->size(), 2u) << tc.name;
    } else if (tc.error == "*") {
      EXPECT_FALSE(got) << tc.name;  // the reader's own error
    } else {
      // Stops here if the answer was accepted, since there would be no error to read below.
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().Text(), tc.error) << tc.name;
    }
  }
}

// The number of bases decides the form of the commit: with several, each file has an entry in
// Receipts and Receipt repeats the first; with one, only Receipt is filled.
TEST(MakeWriteCommit, ReceiptsOfOneAndOfSeveralFiles) {
  ArbitrationGroup g;
  ArbitrationCandidate c;
  c.ID = "w1";
  c.Attempt = 2;
  for (std::string path : {"a.txt", "b.txt", "c.txt"}) {
    // Bases and changes are added in the same path order, so entry i of one belongs to entry i of
    // the other. For b.txt the base hash is the word absent, which must arrive unchanged in its
    // receipt.
    g.Bases.push_back({path, path == "b.txt" ? "absent" : "before-" + path, ""});
    c.Changes.push_back({path, "", "new " + path});
  }
  store::WriteCommit three = detail::MakeWriteCommit(g, c);
  EXPECT_EQ(three.SelectedID, "w1");
  EXPECT_EQ(three.Attempt, 2);
  ASSERT_EQ(three.Receipts.size(), 3u);
  EXPECT_EQ(three.Receipt, three.Receipts.front());
  // The last field is the length of the new content in bytes: "new b.txt" has 9.
  EXPECT_EQ(three.Receipts[1], (writegate::Receipt{"b.txt", "absent", writegate::ContentHash("new b.txt"), 9}));

  // Only the bases shrink; the candidate keeps its three changes. The single receipt that follows
  // therefore comes from the base count, not from the change count.
  g.Bases.resize(1);
  store::WriteCommit one = detail::MakeWriteCommit(g, c);
  EXPECT_TRUE(one.Receipts.empty());
  EXPECT_EQ(one.Receipt.Path, "a.txt");
  // CommitReceipts hides the two forms from its callers: a commit without a list still yields a
  // list, here of one receipt.
  EXPECT_EQ(json::Write(detail::CommitReceipts(one)), json::Write(std::vector{one.Receipt}));
  EXPECT_FALSE(text::Contains(json::Write(one), "receipts"));
}

// ---------------------------------------------------------------- whole rounds

constexpr std::string_view kReport =
    "准路线仲裁与写入结果（ZEK 记录）：\n- a.json：选用 {}；json 结构检查通过；整批已落盘。\n"
    "结构检查不等于功能测试；本轮写入不会执行模型提供的 shell 命令。";

// Runs whole rounds against scripted models. The script picks an answer by the start of the call's
// tag, and setting the same start again replaces the earlier answer, which is how a test departs
// from the defaults set here. By default one plan item, w1, has each vendor propose its own
// a.json, the lead selects openai's, and the round closes. A test sets its answers, calls Make
// with the options, then runs the round.
class AccurateWritesTest : public testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    Limits(2, 0, 0, "acc");
    zek::testing::WriteFile(root_ + "/a.json", "{\"x\":1}\n");
    plan_ = PlanAnswer({R"({"id":"w1","writes":true,"write_paths":["a.json"],"verify":"json"})"});
    script_.On("lead:plan:", [this](const auto&) { return TextAnswer(plan_); });
    // Each vendor proposes its own content.
    script_.On("worker",
               [](const engine::FakeCall& c) { return Propose("{\"by\":\"" + c.Binding.Vendor + "\"}\n")(c); });
    Arbitrate("select:openai");
    script_.On("lead:close:", [](const auto&) { return TextAnswer("closing words"); });
  }
  void Arbitrate(std::string how) {
    // The answer runs on the round's side after this function has returned, so it holds its own
    // copy of how. It is built from the prompt because candidate IDs exist only once the round
    // runs. The count is atomic for that reason; arbitration_input_ is a plain member and should
    // be read only after the round has ended.
    script_.On("lead:arbitrate:", [this, how](const engine::FakeCall& c) {
      ++arbitrations_;
      arbitration_input_ = c.Input;
      auto a = ScriptedArbitration(c.Input.Prompt, how);
      return a ? TextAnswer(*a) : ErrorAnswer(a.error().Text());
    });
  }
  Options WithScope() {
    Options o;
    o.WriteScope = [](const Ctx&, const task::Project&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"a.json"};
    };
    return o;
  }
  std::string Read() { return platform::ReadFile(root_ + "/a.json").value_or("<missing>"); }
  task::Subtask Sub(const std::string& run_id, std::string_view role, std::string_view vendor = "") {
    for (const auto& s : Subtasks(run_id)) {
      if (s.Role == role && (vendor.empty() || s.Binding.Vendor == vendor)) return s;
    }
    // No match gives an empty subtask, so a check on its ID or State fails instead of reading a
    // wrong worker.
    return {};
  }
  std::vector<trail::Entry> Entries() {
    auto l = store::ListTrail(*store_, ctx_, task_);
    return l ? std::vector<trail::Entry>(l->begin(), l->end()) : std::vector<trail::Entry>{};
  }
  // Closes the round again as a restart would, on a store opened afresh.
  void CloseAgain(const std::string& run_id) {
    // The orchestrator goes before the store it works on, and both go before the database is
    // opened again, so nothing held in memory can help the second closing. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    orch_.reset();
    store_.reset();
    auto s = store::Store::Open(dir_ / "zek.db");
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    task::Run r = Stored(run_id);
    // Puts the finished round back to the state in which a restart would find it, so that Recover
    // takes it up. Recover must report exactly this one round.
    r.State = "closing";
    ASSERT_TRUE(store::SaveRun(*store_, ctx_, r));
    Make(WithScope());
    ASSERT_EQ(*orch_->Recover(ctx_), 1);
    // Recovered rounds run in the background; without the wait the caller would read the round
    // while it is still closing.
    orch_->Wait();
  }

  std::string plan_;
  std::atomic<int> arbitrations_{0};
  engine::Input arbitration_input_;
};

TEST_F(AccurateWritesTest, ChosenCandidateWritten) {
  // The openai worker's evidence is kept as written, spacing and all.
  script_.On("worker", [](const engine::FakeCall& c) {
    auto p = *ScriptedProposal(c.Input.Prompt, "{\"by\":\"" + c.Binding.Vendor + "\"}\n", "");
    // The spacing, the order of b before a and the "<" would not survive evidence being parsed and
    // written anew. A saved decision is tied to its input, so any such change would make the
    // second closing at the end of this test fail.
    if (c.Binding.Vendor == "openai")
      p = text::ReplaceAll(p, "\"evidence\":[]", R"("evidence":[ {"b" : 1, "a":"x<y"} ])");
    return TextAnswer(p);
  });
  Make(WithScope());
  task::Run r = RunRound("make a.json better");
  ASSERT_EQ(r.State, "done") << r.Failure;
  task::Subtask chosen = Sub(r.ID, "worker", "openai");
  task::Subtask other = Sub(r.ID, "worker", "anthropic");
  EXPECT_EQ(Read(), "{\"by\":\"openai\"}\n");
  // Both proposals stay stored after the choice, the rejected one too; closing again needs them to
  // rebuild the groups.
  for (const auto& w : {chosen, other}) EXPECT_TRUE(store::GetWriteProposal(*store_, ctx_, w.ID, 1)) << w.Title;
  EXPECT_EQ(Sub(r.ID, "verify").State, "done");

  // The lead saw both candidates and the adjudication text.
  EXPECT_EQ(arbitrations_, 1);
  EXPECT_EQ(arbitration_input_.Tag, "lead:arbitrate:" + r.ID);
  EXPECT_TRUE(text::HasPrefix(arbitration_input_.System, "You are the lead adjudicator for ZEK's accurate route.\n"));
  EXPECT_TRUE(
      text::HasPrefix(arbitration_input_.Prompt, R"({"goal":"make a.json better","groups":[{"paths":["a.json"])"));

  // A commit is found by the round and the group key, which is the plan item's ID w1. The worker
  // subtask that won is a different ID, kept in SelectedID.
  auto commit = store::GetWriteCommit(*store_, ctx_, r.ID, "w1");
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->State, "applied");
  EXPECT_EQ(commit->Commit.SelectedID, chosen.ID);
  EXPECT_EQ(commit->Commit.Receipt.After, writegate::ContentHash(Read()));
  EXPECT_EQ(r.Summary, fmt::format(fmt::runtime(kReport), chosen.ID) + "\n\nclosing words");

  std::vector<std::string> kinds_of_note;
  for (const auto& e : Entries()) {
    if (e.Origin.Role == "verify") {
      EXPECT_EQ(e.Kind, "verify");
      EXPECT_EQ(e.Conclusion, "候选方案结构检查通过；未运行功能测试，工程文件尚未修改。");
    }
    if (e.Origin.Role == "arbiter") {
      EXPECT_EQ(e.SubtaskID, chosen.ID);
      EXPECT_TRUE(text::HasPrefix(e.Conclusion, "a.json · select\n差异：compared 2 candidates\n依据："))
          << e.Conclusion;
      // The entry hangs on the chosen worker's subtask, but its vendor is that of the arbiter:
      // openai's proposal won and the entry still says anthropic.
      EXPECT_EQ(e.Origin.Vendor, "anthropic");
    }
    if (e.Origin.Role == "writegate") {
      EXPECT_EQ(e.Conclusion, "仲裁选定方案已随整批落盘：" + json::Write(std::vector{commit->Commit.Receipt}));
    }
    if (e.Kind == "note" && e.Origin.Role == "worker") kinds_of_note.push_back(e.Conclusion);
  }
  // One note for each of the two workers. This also shows that the trail was read, as Entries
  // returns an empty list when reading fails.
  EXPECT_EQ(kinds_of_note, std::vector<std::string>(2, "修改方案已保存，等待跨模型仲裁；工程文件尚未修改。"));

  auto report = orch_->ArbitrationReport(ctx_, r.ID);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->Groups.size(), 1u);
  const auto& g = report->Groups[0];
  EXPECT_EQ(g.State, "applied");
  ASSERT_TRUE(g.Receipt && g.Choice);
  EXPECT_EQ(*g.Receipt, commit->Commit.Receipt);
  EXPECT_EQ(g.Choice->SelectedID, chosen.ID);
  EXPECT_EQ(g.Group.Candidates.size(), 2u);
  EXPECT_EQ(report->Failure, "");

  // Closing again after a restart rebuilds the same input from the store:
  // the saved answer serves, the journal replays, nothing is asked again.
  CloseAgain(r.ID);
  EXPECT_EQ(Stored(r.ID).State, "done") << Stored(r.ID).Failure;
  EXPECT_EQ(arbitrations_, 1);
  EXPECT_EQ(Read(), "{\"by\":\"openai\"}\n");
}

// Whatever stops the arbitration, the round fails, the file keeps its content and no commit is
// stored. The report tells an abstention from the other cases, which stay "staged" because nothing
// was written.
TEST_F(AccurateWritesTest, NoWriteWithoutASoundDecision) {
  struct Case {
    std::string name;
    Answer arbitrate;
    std::string failure;  // the round's, after "arbitration: "
    std::string report;   // the group's state in the report
  };
  auto fenced = [](const engine::FakeCall& c) {
    return TextAnswer("```json\n" + *ScriptedArbitration(c.Input.Prompt, "select:openai") + "\n```");
  };
  // Edits the file while the lead is being asked: after the workers took their base, before the
  // write. The answer itself is valid, so only a comparison with the base made after the answer
  // can stop the overwrite.
  auto edited = [this](const engine::FakeCall& c) {
    zek::testing::WriteFile(root_ + "/a.json", "{\"mine\":true}\n");
    return TextAnswer(*ScriptedArbitration(c.Input.Prompt, "select:openai"));
  };
  auto abstain = [](const engine::FakeCall& c) { return TextAnswer(*ScriptedArbitration(c.Input.Prompt, "abstain")); };
  std::vector<Case> cases = {
      {"abstain", abstain, "group w1: arbiter abstained: the candidates disagree and the evidence does not settle it",
       "abstained"},
      {"target edited", edited, "file changed since independent proposals; no overwrite", "staged"},
      {"fenced", fenced, "*", "staged"},
      {"saved for other evidence", fenced, "arbitration evidence changed after the saved decision", "staged"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    zek::testing::WriteFile(root_ + "/a.json", "{\"x\":1}\n");
    int calls = 0;
    // Holds calls and tc by reference, so it may run only within this pass of the loop; the next
    // pass sets it anew.
    script_.On("lead:arbitrate:", [&](const engine::FakeCall& c) {
      ++calls;
      return tc.arbitrate(c);
    });
    Make(WithScope());
    // A task of its own for each case, so the last failure in the trail is this case's and not an
    // earlier one's.
    task_ = store::CreateTask(*store_, ctx_, project_, tc.name)->ID;
    if (tc.name == "saved for other evidence") {
      // A decision is already saved for the round, made on other input.
      script_.On("lead:plan:", [this](const engine::FakeCall& c) {
        // The round's ID is not known before it starts, so it is cut from the planning tag, and
        // the decision is saved while planning, ahead of the arbitration. This plan answer is not
        // set back afterwards: the case has to stay last in the table, or later ones would start
        // with a saved decision too.
        std::string run_id = c.Input.Tag.substr(std::string("lead:plan:").size());
        EXPECT_TRUE(store::SaveArbitration(*store_, ctx_, run_id, std::string(64, '0'), "{}"));
        return TextAnswer(plan_);
      });
    }
    // For the edited target the content to keep is the edit made during the round, not what the
    // file holds now.
    const std::string before = tc.name == "target edited" ? "{\"mine\":true}\n" : Read();
    task::Run r = RunRound();
    EXPECT_EQ(r.State, "failed");
    EXPECT_TRUE(text::HasPrefix(r.Failure, "arbitration: ")) << r.Failure;
    if (tc.failure != "*") {
      EXPECT_EQ(r.Failure, "arbitration: " + tc.failure);
    }
    EXPECT_EQ(Read(), before);
    EXPECT_FALSE(store::GetWriteCommit(*store_, ctx_, r.ID, "w1"));
    // Drops the 13 characters of "arbitration: ". The text ends right after the reason, with no
    // line on a batch state, because no batch was begun.
    EXPECT_EQ(Trail("failure").back(), "准路线仲裁停止：" + r.Failure.substr(13) + "\n");

    auto report = orch_->ArbitrationReport(ctx_, r.ID);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->Groups.size(), 1u);
    EXPECT_EQ(report->Groups[0].State, tc.report);
    EXPECT_FALSE(report->Groups[0].Receipt);
    if (tc.name == "saved for other evidence") {
      // A saved decision bars a new question even when it does not fit the present evidence; the
      // round fails instead.
      EXPECT_EQ(calls, 0);
    }
    if (tc.name == "fenced") {
      // The saved answer is read the same way each time, never asked again.
      EXPECT_TRUE(text::HasPrefix(report->Failure, "Invalid saved arbitration: ")) << report->Failure;
      EXPECT_FALSE(report->Groups[0].Choice);
      const std::string failure = r.Failure;
      CloseAgain(r.ID);
      EXPECT_EQ(Stored(r.ID).Failure, failure);
      EXPECT_EQ(calls, 1);
    }
  }
}

// One sound proposal is not enough. The worker whose content is not JSON fails before staging, its
// group is then incomplete, and the round stops without asking the lead.
TEST_F(AccurateWritesTest, ProposalsFailingTheirKindAreNotStaged) {
  script_.On("worker", [](const engine::FakeCall& c) {
    return Propose(c.Binding.Vendor == "openai" ? "{\"ok\":true}" : "not json")(c);
  });
  Make(WithScope());
  task::Run r = RunRound();
  task::Subtask bad = Sub(r.ID, "worker", "anthropic");
  EXPECT_EQ(bad.State, "failed");
  EXPECT_EQ(bad.FailureMsg, "controlled write: invalid JSON");
  EXPECT_FALSE(store::GetWriteProposal(*store_, ctx_, bad.ID, 1));
  EXPECT_EQ(Sub(r.ID, "verify").State, "failed");  // its group did not complete
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.Failure, "arbitration: group w1: worker " + bad.ID + " did not finish; no arbitration write");
  EXPECT_EQ(arbitrations_, 0);
  EXPECT_EQ(Read(), "{\"x\":1}\n");
}

// Holds the round at two points, an unfinished worker and an unanswered arbitration, and asks for
// the report at each. Each hold must be released before the next wait, or the round cannot get
// there.
TEST_F(AccurateWritesTest, ReportFollowsTheRound) {
  zek::testing::Notification worker_started, arbitration_started, release;
  script_.On("worker", [&](const engine::FakeCall& c) {
    if (c.Binding.Vendor == "openai") {
      worker_started.Notify();
      release.Wait();
    }
    return Propose("{\"by\":\"" + c.Binding.Vendor + "\"}\n")(c);
  });
  zek::testing::Notification answer;
  script_.On("lead:arbitrate:", [&](const engine::FakeCall& c) {
    arbitration_started.Notify();
    answer.Wait();
    return TextAnswer(*ScriptedArbitration(c.Input.Prompt, "select:anthropic"));
  });
  Make(WithScope());
  // StartRound returns while the round is still running, which lets the report be read in between.
  auto r = orch_->StartRound(ctx_, task_, "go");
  ASSERT_TRUE(r);

  worker_started.Wait();
  auto running = orch_->ArbitrationReport(ctx_, r->ID);
  ASSERT_TRUE(running);
  EXPECT_TRUE(text::HasPrefix(running->Failure, "group w1: worker ")) << running->Failure;
  EXPECT_TRUE(text::HasSuffix(running->Failure, " did not finish; no arbitration write")) << running->Failure;
  // An empty list, not null: the report's groups start as an empty list.
  EXPECT_EQ(json::Write(running->Groups), "[]");
  release.Notify();

  arbitration_started.Wait();
  auto asked = orch_->ArbitrationReport(ctx_, r->ID);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->Groups.size(), 1u);
  EXPECT_EQ(asked->Groups[0].State, "staged");
  EXPECT_FALSE(asked->Groups[0].Choice);
  answer.Notify();
  orch_->Wait();
  EXPECT_EQ(Stored(r->ID).State, "done");

  // The round is done and its commit stored, yet the state comes out as "unknown" once the journal
  // cannot be read. The report itself still succeeds and carries the problem in Failure; only an
  // unknown round is an error.
  zek::testing::WriteFile(dir_ / ("m1-write-journals/" + r->ID + ".json"), "{not json");
  auto broken = orch_->ArbitrationReport(ctx_, r->ID);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(text::HasPrefix(broken->Failure, "Cannot read write journal: ")) << broken->Failure;
  EXPECT_EQ(broken->Groups[0].State, "unknown");

  EXPECT_FALSE(orch_->ArbitrationReport(ctx_, "no-such-round"));
}

TEST_F(AccurateWritesTest, FailedBatchIsRolledBack) {
  Options o = WithScope();
  // Shared, so that copies of the hook see the same flag. exchange returns the old value: the
  // first "apply:moved" gets false and fails, later ones get true and pass. Other points do not
  // reach the flag, as the name is compared first.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  o.WriteHook = [failed](std::string_view at, std::string_view) -> zek::Status {
    if (at == "apply:moved" && !failed->exchange(true)) return Fail(Error("disk full"));  // the rollback succeeds
    return Ok();
  };
  Make(std::move(o));
  task::Run r = RunRound();
  EXPECT_EQ(r.State, "failed");
  EXPECT_TRUE(text::HasPrefix(r.Failure, "arbitration: write failed; all applied changes rolled back: ")) << r.Failure;
  EXPECT_TRUE(text::HasSuffix(Trail("failure").back(), "\n文件批次状态：rolled_back；查看仲裁报告。"))
      << Trail("failure").back();
  EXPECT_EQ(Read(), "{\"x\":1}\n");
  // The store's commit is saved before the batch and stays "prepared" when the batch fails. That
  // the files were put back is known from the journal, which is where the report's "rolled_back"
  // comes from.
  EXPECT_EQ(store::GetWriteCommit(*store_, ctx_, r.ID, "w1")->State, "prepared");
  EXPECT_EQ(orch_->ArbitrationReport(ctx_, r.ID)->Groups.at(0).State, "rolled_back");
}

// Covers the gap between the two records of a write: the journal already says committed and the
// file is in place, but the store still says "prepared". Recovery has to finish the marking from
// the journal and the saved answer.
TEST_F(AccurateWritesTest, KilledBeforeTheCommitsWereMarked) {
  KilledRound([this](const engine::FakeCall& c, const std::function<void()>&) { return script_.Func()(c); }, false,
              [this](const std::function<void()>& ready) {
                Options o = WithScope();
                o.WriteHook = [ready](std::string_view at, std::string_view path) -> zek::Status {
                  if (at != "journal:saved") return Ok();
                  // The journal is named after the round, so the file name without its extension
                  // is the batch's ID. The journal is saved in several states; the hook lets the
                  // earlier ones pass and stops at "committed".
                  auto j = writegate::BatchStatus(std::string(path), std::filesystem::path(path).stem().string());
                  if (!j || j->State != "committed") return Ok();
                  ready();
                  // Stays here until the process is killed, so the commit cannot be marked. pause
                  // returns after a handled signal, hence the loop.
                  for (;;) ::pause();
                };
                return o;
              });
  auto run = *store::LatestRun(*store_, ctx_, task_);
  EXPECT_EQ(Read(), "{\"by\":\"openai\"}\n");
  EXPECT_EQ(store::GetWriteCommit(*store_, ctx_, run.ID, "w1")->State, "prepared");

  Make(WithScope());
  ASSERT_EQ(*orch_->Recover(ctx_), 1);
  orch_->Wait();
  run = Stored(run.ID);
  EXPECT_EQ(run.State, "done") << run.Failure;
  // Counts only this process's calls; those made in the killed child are not seen here. Zero
  // therefore means that recovery did not ask the lead.
  EXPECT_EQ(arbitrations_, 0);  // the child's answer was saved
  EXPECT_EQ(store::GetWriteCommit(*store_, ctx_, run.ID, "w1")->State, "applied");
  EXPECT_EQ(Read(), "{\"by\":\"openai\"}\n");
  EXPECT_EQ(orch_->ArbitrationReport(ctx_, run.ID)->Groups[0].State, "applied");
}

}  // namespace
}  // namespace zek::orchestrator
