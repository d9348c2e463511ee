// Controlled writes of subtasks on the routes that apply them at once: the
// snapshot shown to the worker, the checks of its proposal, the journaled
// batch, the write scope asked afresh, masking, and the next attempt
// settling a batch a crash interrupted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "orchestrator/testutil_test.h"
#include "platform/files.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"

namespace zek::orchestrator {
namespace {

using testing::Answer;
using testing::ErrorAnswer;
using testing::PlanAnswer;
using testing::Propose;
using testing::TextAnswer;

// Runs whole rounds against a scripted engine, with real files under the project root. A test
// scripts the plan and the worker, builds the orchestrator with Make, runs the round, then looks
// at the subtask, the trail and the disk.
class WritesTest : public testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    Limits(2, 0, 0, "fast");
    // b.txt is in scope but not created here, so it stands for a file the worker may create.
    Scope({"a.json", "b.txt"});
    zek::testing::WriteFile(root_ + "/a.json", "{\"x\":1}\n");
  }
  // The write scope the hook answers, changeable while a round runs.
  void Scope(std::vector<std::string> paths) {
    // The hook can be called from the round's threads while a scripted answer changes the scope.
    std::lock_guard lock(scope_mu_);
    scope_ = std::move(paths);
  }
  Options WithScope() {
    Options o;
    // The hook captures the fixture and reads the scope at each call, so a later Scope call
    // reaches an orchestrator that is already built.
    o.WriteScope = [this](const Ctx&, const task::Project&) -> Result<std::vector<std::string>> {
      std::lock_guard lock(scope_mu_);
      return scope_;
    };
    return o;
  }
  // A plan of one item writing the paths.
  void PlanWriting(const std::string& paths_json) {
    // The paths are pasted into the plan as they are, so the argument must be the text of a JSON
    // array.
    script_.On("lead:plan:", [answer = PlanAnswer({R"({"id":"w1","writes":true,"write_paths":)" + paths_json + "}"})](
                                 const auto&) { return TextAnswer(answer); });
  }
  // The marker keeps an unreadable file apart from an empty one.
  std::string Read(const std::string& rel) { return platform::ReadFile(root_ + "/" + rel).value_or("<missing>"); }
  task::Subtask Worker(const std::string& run_id) {
    for (const auto& s : Subtasks(run_id)) {
      if (s.Role == "worker") return s;
    }
    // Without a worker the empty subtask makes the state checks fail instead of crashing the test.
    return {};
  }

  std::mutex scope_mu_;
  std::vector<std::string> scope_;
};

TEST_F(WritesTest, SnapshotShownAndBatchApplied) {
  struct Case {
    std::string name;
    std::string paths;
    bool files;  // authorized-file.json holds {"files":[...]}
  };
  for (const Case& tc :
       std::vector<Case>{{"one file", R"(["a.json"])", false}, {"two files", R"(["a.json","b.txt"])", true}}) {
    SCOPED_TRACE(tc.name);
    // The case before left x at 2 and may have created b.txt, so both files are put back to their
    // starting state.
    zek::testing::WriteFile(root_ + "/a.json", "{\"x\":1}\n");
    std::filesystem::remove(root_ + "/b.txt");
    PlanWriting(tc.paths);
    std::string shown, system, workdir;
    unsigned mode = 0;
    // The snapshot is read during the call because the working directory is gone once the round
    // ends, as the last check of this loop confirms.
    script_.On("worker", [&, propose = Propose("{\"x\":2}\n")](const engine::FakeCall& c) {
      workdir = c.Input.WorkDir;
      system = c.Input.System;
      shown = platform::ReadFile(workdir + "/authorized-file.json").value_or("");
      struct stat sb {};
      // If stat fails the mode stays 0 and the check for 0600 fails.
      if (::stat((workdir + "/authorized-file.json").c_str(), &sb) == 0) mode = sb.st_mode & 0777;
      return propose(c);
    });
    Make(WithScope());
    task_ = store::CreateTask(*store_, ctx_, project_, tc.name)->ID;
    task::Run r = RunRound();
    ASSERT_EQ(r.State, "done") << r.Failure;
    task::Subtask w = Worker(r.ID);
    EXPECT_EQ(w.State, "done") << w.FailureMsg;

    EXPECT_EQ(workdir, dir_ / ("tmp/" + w.ID));
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(text::Contains(system, "\nControlled file proposal: do not execute commands or write files yourself."));
    auto snap = json::Parse(shown);
    ASSERT_TRUE(snap) << shown;
    // Holds both ways: one file must come without the "files" key, two must come with it.
    EXPECT_EQ(snap->Get("files") != nullptr, tc.files) << shown;
    if (tc.files) {
      // A file that does not exist yet is shown with the word "absent" in place of a hash, and
      // with empty content.
      EXPECT_TRUE(text::Contains(shown, R"({"path":"b.txt","before_sha256":"absent","content":""})")) << shown;
    }

    EXPECT_EQ(Read("a.json"), "{\"x\":2}\n");
    // The journal is named after the subtask and its attempt, so a first attempt ends in "-1".
    auto journal = writegate::BatchStatus(dir_ / ("m1-write-journals/" + w.ID + "-1.json"), w.ID + "-1");
    ASSERT_TRUE(journal) << journal.error().Text();
    EXPECT_EQ(journal->State, "committed");
    auto notes = Trail("note");
    auto it =
        std::find_if(notes.begin(), notes.end(), [](auto& n) { return text::HasPrefix(n, "受控文件写入完成："); });
    ASSERT_NE(it, notes.end());
    // The note is a fixed prefix followed by the receipt as JSON. The prefix is cut by its length
    // in bytes, which is what size() counts for this non-ASCII text.
    auto receipt = json::Decode<writegate::BatchReceipt>(it->substr(std::string("受控文件写入完成：").size()));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->Files.front().After, writegate::ContentHash(Read("a.json")));
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("tmp/" + w.ID)));
  }
}

// Each case breaks one rule: the form of the answer, the set of files it covers, or the match
// between snapshot and disk. In each the worker must fail and the proposed content must not reach
// the project.
TEST_F(WritesTest, ProposalsThatFail) {
  struct Case {
    std::string name;
    std::string paths;
    Answer answer;
    std::string message;  // prefix of the worker's failure message
  };
  auto fenced = [](const engine::FakeCall& c) {
    return TextAnswer("```json\n" + *ScriptedProposal(c.Input.Prompt, "{}", "") + "\n```");
  };
  auto trailing = [](const engine::FakeCall& c) {
    return TextAnswer(*ScriptedProposal(c.Input.Prompt, "{}", "") + " ok");
  };
  // Two files are authorized and only one change is kept, so a partial answer is refused even
  // though that change is valid.
  auto one_of_two = [](const engine::FakeCall& c) {
    auto p = json::Decode<writegate::Proposal>(*ScriptedProposal(c.Input.Prompt, "{}", ""));
    p->Changes.resize(1);
    return TextAnswer(json::Write(*p));
  };
  // The change is otherwise intact; only its path no longer belongs to a snapshot.
  auto unlisted = [](const engine::FakeCall& c) {
    auto p = json::Decode<writegate::Proposal>(*ScriptedProposal(c.Input.Prompt, "{}", ""));
    p->Changes.front().Path = "c.json";
    return TextAnswer(json::Write(*p));
  };
  // The file changes after its snapshot was taken and before the proposal is handed back, so a
  // well-formed proposal meets a different file on disk.
  auto edited = [this, propose = Propose("{}")](const engine::FakeCall& c) {
    zek::testing::WriteFile(root_ + "/a.json", "{\"edited\":true}\n");
    return propose(c);
  };
  std::vector<Case> cases = {
      {"fenced", R"(["a.json"])", fenced, "controlled write: "},
      {"trailing", R"(["a.json"])", trailing, "controlled write: trailing proposal content"},
      {"one of two", R"(["a.json","b.txt"])", one_of_two,
       "controlled write: proposal must cover exactly the authorized file snapshots"},
      {"unlisted", R"(["a.json"])", unlisted, "controlled write: unknown, duplicate or stale proposal file"},
      {"edited meanwhile", R"(["a.json"])", edited, "controlled write: batch conflict: a.json changed since snapshot"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    zek::testing::WriteFile(root_ + "/a.json", "{\"x\":1}\n");
    const std::string before = Read("a.json");
    PlanWriting(tc.paths);
    script_.On("worker", [&](const engine::FakeCall& c) {
      zek::testing::WriteFile(root_ + "/a.json", before);
      return tc.answer(c);
    });
    Make(WithScope());
    task_ = store::CreateTask(*store_, ctx_, project_, tc.name)->ID;
    task::Run r = RunRound();
    task::Subtask w = Worker(r.ID);
    EXPECT_EQ(w.State, "failed");
    EXPECT_EQ(w.FailureKind, "tool");
    EXPECT_TRUE(text::HasPrefix(w.FailureMsg, tc.message)) << w.FailureMsg;
    // Exactly one failure entry is expected, with the same text as the subtask's own message.
    EXPECT_EQ(Trail("failure"), std::vector<std::string>{w.FailureMsg});
    EXPECT_TRUE(Trail("triplet").empty());
    if (tc.name != "edited meanwhile") {
      EXPECT_EQ(Read("a.json"), before);
    } else {
      // The edit made meanwhile must survive; finding "{}" here would mean the proposal had
      // overwritten it.
      EXPECT_EQ(Read("a.json"), "{\"edited\":true}\n");
    }
  }
}

TEST_F(WritesTest, ScopeAskedAgainBeforeTheWrite) {
  PlanWriting(R"(["a.json"])");
  script_.On("worker", [this, propose = Propose("{\"x\":2}\n")](const engine::FakeCall& c) {
    // a.json was still in scope when the snapshot was taken, so only the check made while handling
    // the proposal can refuse it.
    Scope({"b.txt"});  // withdrawn while the worker runs
    return propose(c);
  });
  Make(WithScope());
  task::Run r = RunRound();
  task::Subtask w = Worker(r.ID);
  EXPECT_EQ(w.State, "failed");
  EXPECT_EQ(w.FailureMsg, "controlled write: write permission absent or revoked");
  EXPECT_EQ(Read("a.json"), "{\"x\":1}\n");

  // Withdrawn once the plan was checked: no snapshot is taken at all.
  Scope({"a.json"});
  script_.On("lead:plan:",
             [this, answer = PlanAnswer({R"({"id":"w1","writes":true,"write_paths":["a.json"]})"})](const auto&) {
               Scope({});
               return TextAnswer(answer);
             });
  task_ = store::CreateTask(*store_, ctx_, project_, "again")->ID;
  r = RunRound();
  w = Worker(r.ID);
  EXPECT_EQ(w.FailureKind, "tool");
  // The missing "controlled write: " prefix shows that the refusal came while the write was
  // prepared, not while a proposal was handled.
  EXPECT_EQ(w.FailureMsg, "write permission absent or revoked");
}

// The worker sees a placeholder where the file holds the secret, and its proposal is built from
// what it saw. The real value has to be put back before the file is written.
TEST_F(WritesTest, MaskedValuesComeBackInTheFile) {
  const std::string secret = "sk-live-4242";
  zek::testing::WriteFile(root_ + "/a.json", "token=" + secret + "\n");
  PlanWriting(R"(["a.json"])");
  // Atomic because the scripted worker may run on another thread than the test.
  std::atomic<bool> leaked{false};
  script_.On("worker", [&, propose = Propose(std::nullopt, "more\n")](const engine::FakeCall& c) {
    if (text::Contains(c.Input.Prompt, secret) || text::Contains(c.Input.System, secret)) leaked = true;
    return propose(c);
  });
  Options o = WithScope();
  o.Egress = testing::MaskingEgress(secret, "[SECRET_1]");
  Make(std::move(o));
  task::Run r = RunRound();
  EXPECT_EQ(Worker(r.ID).State, "done") << Worker(r.ID).FailureMsg;
  EXPECT_FALSE(leaked);
  // A placeholder that was not turned back would leave "token=[SECRET_1]" in the file.
  EXPECT_EQ(Read("a.json"), "token=" + secret + "\nmore\n");
}

// Kills a round whose worker's batch reaches `point` (with the journal in
// `state`, when given), then takes the round up again.
class WriteCrashTest : public WritesTest {
 protected:
  // The hook holds the batch at the chosen point, so the kill finds the journal and the files
  // exactly as they are there.
  void KillAt(std::string point, std::string state) {
    PlanWriting(R"(["a.json"])");
    script_.On("worker", Propose("{\"x\":2}\n"));
    KilledRound([this](const engine::FakeCall& c, const std::function<void()>&) { return script_.Func()(c); }, false,
                [&](const std::function<void()>& ready) {
                  Options o = WithScope();
                  // The values are captured by copy because the hook is stored in the options and
                  // called after this lambda has returned.
                  o.WriteHook = [ready, point, state](std::string_view at, std::string_view path) -> zek::Status {
                    if (at != point) return Ok();
                    if (!state.empty()) {
                      // With a state given, the hook's path is taken as the journal's, and the
                      // batch id is its file name without ".json".
                      auto j = writegate::BatchStatus(std::string(path), std::filesystem::path(path).stem().string());
                      // The journal can reach this point in more than one state; those not asked
                      // for pass, and the batch runs on to the wanted one.
                      if (!j || j->State != state) return Ok();
                    }
                    // Signals first and then blocks for good. The loop is needed because pause
                    // returns after a handled signal.
                    ready();
                    for (;;) ::pause();
                  };
                  return o;
                });
  }
  // Takes the killed round up again; its worker once the round is done.
  task::Subtask Recovered() {
    // This orchestrator gets no write hook, so the recovered batch is not held again.
    Make(WithScope());
    EXPECT_EQ(*orch_->Recover(ctx_), 1);
    orch_->Wait();
    auto run = *store::LatestRun(*store_, ctx_, task_);
    EXPECT_EQ(run.State, "done") << run.Failure;
    task::Subtask w = Worker(run.ID);
    EXPECT_EQ(w.State, "done") << w.FailureMsg;
    return w;
  }
};

TEST_F(WriteCrashTest, BatchLeftApplyingIsRolledBackAndRunAgain) {
  // The empty state skips the look at the journal, so the batch stops the first time this point is
  // reached.
  KillAt("apply:moved", "");
  EXPECT_EQ(Read("a.json"), "{\"x\":2}\n");  // written, the batch not finished
  int calls = 0;
  script_.On("worker", [&, propose = Propose("{\"x\":3}\n")](const engine::FakeCall& c) {
    ++calls;
    // The old content in the prompt proves the order: the rollback comes before the new snapshot.
    // Taken the other way round, the snapshot would show x as 2.
    EXPECT_TRUE(text::Contains(c.Input.Prompt, R"("content":"{\"x\":1}\n")")) << "fresh snapshot after rollback";
    return propose(c);
  });
  task::Subtask w = Recovered();
  // A rolled-back batch counts as a used attempt, so the new run is the second.
  EXPECT_EQ(w.Attempt, 2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Read("a.json"), "{\"x\":3}\n");
  auto notes = Trail("note");
  EXPECT_NE(std::find(notes.begin(), notes.end(), "已回滚中断的文件批次，重新执行任务：" + w.Title), notes.end());
}

TEST_F(WriteCrashTest, CommittedBatchIsTakenOver) {
  // Stops once the journal says committed but before the round could record the worker as done.
  KillAt("journal:saved", "committed");
  int calls = 0;
  script_.On("worker", [&](const engine::FakeCall&) {
    ++calls;
    return ErrorAnswer("must not run again");
  });
  task::Subtask w = Recovered();
  // The retry takes the attempt number back from the archived answer, so it is 1 and not 2.
  EXPECT_EQ(w.Attempt, 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Read("a.json"), "{\"x\":2}\n");
  auto triplets = Trail("triplet");
  // One entry only: the recovered answer, marked as taken over.
  ASSERT_EQ(triplets.size(), 1u);
  EXPECT_TRUE(text::HasPrefix(triplets[0], "已恢复此前整批写入，未重复执行。")) << triplets[0];
}

}  // namespace
}  // namespace zek::orchestrator
