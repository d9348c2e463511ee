/*
 * Checks the workflow store against a real database, through its public functions and through raw
 * SQL on the same tables. A test first starts the fixture task's workflow, because later mutations
 * name the revision they expect and actions need a workflow row to belong to. Mutations and
 * actions then run on that one task, so the revision or action state left by one call is the input
 * of the next. Refused mutations are judged by a dump of the whole database taken before and after
 * the call, not just by the error returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "store/internal.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/testutil.h"
#include "store/workflows.h"

namespace zek::store {
namespace {

using testing::Dump;
using testing::RawExec;
using testing::RawText;

// An error that the store itself does not know, so seeing it come back proves that a step's own
// error reaches the caller unchanged.
inline const Sentinel kStepFailed{"step failed"};

// Adds two helpers to the task fixture: a step that changes nothing but the state, and the first
// mutation that the other tests build on.
class WorkflowStoreTest : public testing::TaskFixture {
 protected:
  // A step that moves the workflow to `state`.
  static WorkflowStep To(std::string state) {
    // The state is captured by value because the step runs after this function has returned.
    return [state](workflow::Snapshot& s) -> Status {
      s.State = state;
      return Ok();
    };
  }
  // Starts the task's workflow (revision 1, understanding).
  Result<workflow::Snapshot> Start(const std::string& task, std::string request = "start") {
    // Revision 0 is the expected revision of a task without a workflow. The request id can be
    // varied but the fingerprint is fixed, so a second call with the same id would count as a
    // repeat, while one with a new id is a stale revision.
    return MutateWorkflow(*store_, ctx_, task, 0, request, "start", "fp-start",
                          [task](workflow::Snapshot& s) -> Status {
                            // The step has to set the id of the very task being mutated; a
                            // different id is refused as invalid.
                            s.TaskID = task;
                            s.Scene = "coding";
                            s.State = "understanding";
                            return Ok();
                          });
  }
};

TEST_F(WorkflowStoreTest, FirstMutationCreatesRevisionOne) {
  EXPECT_TRUE(Is(Workflow(*store_, ctx_, task_).error(), kNotFound));
  EXPECT_TRUE(Is(WorkflowListInfo(*store_, ctx_, task_).error(), kNotFound));
  EXPECT_TRUE(Is(WorkflowOwner(*store_, ctx_, task_).error(), kNotFound));
  // This refused call uses the request id "start" with fingerprint "fp". Start below uses the same
  // id with "fp-start", so it can succeed only if the refusal recorded no request.
  auto wrong = MutateWorkflow(*store_, ctx_, task_, 1, "start", "start", "fp", To("working"));
  EXPECT_TRUE(Is(wrong.error(), kNotFound));

  auto s = Start(task_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Revision, 1);
  EXPECT_EQ(Count("phase2_commands"), "1");
  auto events = WorkflowEvents(*store_, ctx_, task_, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Seq, 1);
  EXPECT_EQ((*events)[0].Kind, "start");
  EXPECT_EQ((*events)[0].State, "understanding");
  EXPECT_EQ((*events)[0].At.size(), 30u);
  EXPECT_EQ(GetTask(*store_, ctx_, task_)->State, "running");

  auto stored = Workflow(*store_, ctx_, task_);
  ASSERT_TRUE(stored);
  // The stored text must equal the decoded snapshot written again, so decoding and encoding lose
  // nothing. The query needs no task filter because only one workflow exists here.
  EXPECT_EQ(json::Write(*stored), RawText(DB(*store_), "SELECT snapshot FROM phase2_workflows"));
  EXPECT_EQ(*WorkflowListInfo(*store_, ctx_, task_), (WorkflowInfo{"understanding", "coding"}));
  EXPECT_EQ(*WorkflowState(*store_, ctx_, task_), "understanding");
  // The step in Start sets no owner, and that reads as an empty string rather than as an error.
  EXPECT_EQ(*WorkflowOwner(*store_, ctx_, task_), "");
  EXPECT_EQ(*WorkflowIDs(*store_, ctx_), (json::List<std::string>{task_}));

  // A second start under a new request id meets revision 1.
  EXPECT_TRUE(Is(Start(task_, "start-again").error(), workflow::ErrConflict));
}

// The checks of a mutation in their order; every refusal leaves the
// database as it was.
TEST_F(WorkflowStoreTest, MutationChecks) {
  // The setup leaves the task at revision 2, in state working, with the requests "start" and "r1"
  // recorded. The second task stays without a workflow.
  ASSERT_TRUE(Start(task_));
  ASSERT_TRUE(MutateWorkflow(*store_, ctx_, task_, 1, "r1", "answer", "f1", To("working")));
  std::string fresh = NewTask();

  const std::string id120(120, 'r');
  const std::string id121(121, 'r');
  struct Case {
    std::string name;
    std::string task;
    int64_t revision;
    std::string request;
    std::string fingerprint;
    WorkflowStep step;
    const Sentinel* want;  // nullptr: success
    int64_t want_revision = 0;
  };
  // Changes the snapshot before it fails, so the unchanged dump also shows that a half-done step
  // leaves no trace.
  auto fail_step = [](workflow::Snapshot& s) -> Status {
    s.TaskID = "changed too";
    return Fail(kStepFailed);
  };
  auto move_task = [](workflow::Snapshot& s) -> Status {
    s.TaskID = "other";
    return Ok();
  };
  // Makes a step that pads the goal until the snapshot's JSON has exactly the wanted size. The
  // size is measured with the revision the store is going to write, since its digits count too,
  // and with an empty goal, whose name and quotes must already be in the JSON. Each added letter
  // is then one byte.
  auto big = [](size_t total, int64_t revision) {
    return [total, revision](workflow::Snapshot& s) -> Status {
      s.Revision = revision;
      s.Goal.clear();
      size_t base = json::Write(s).size();
      s.Goal.assign(total - base, 'g');
      // If the store kept this two-digit revision, the JSON would be one byte longer than planned
      // and the snapshot of exactly 8 MiB further down would be refused.
      s.Revision = 99;  // the store sets the revision itself
      return Ok();
    };
  };
  // Tells whether the step ran. Only the rows that use spy set it, so for the rows with other
  // steps the check in the loop says nothing.
  bool called = false;
  auto spy = [&](workflow::Snapshot&) -> Status {
    called = true;
    return Ok();
  };
  // No row writes anything, so each one meets revision 2. Some rows break two rules at once to fix
  // the order of the checks: the empty request id also names a revision that the fresh task lacks,
  // yet the answer is invalid, not "not found". The repeat of "r1" passes the stale revision 1 and
  // still succeeds, so a known request is looked up before the revision is compared.
  std::vector<Case> cases = {
      {"empty request id before not found", fresh, 1, "", "f", spy, &workflow::ErrInvalid},
      {"request id of 121 bytes", task_, 2, id121, "f", spy, &workflow::ErrInvalid},
      {"no workflow, revision 1", fresh, 1, "x", "f", spy, &kNotFound},
      {"repeat with the same fingerprint and a stale revision", task_, 1, "r1", "f1", spy, nullptr, 2},
      {"repeat with another fingerprint", task_, 2, "r1", "f2", spy, &workflow::ErrConflict},
      {"stale revision", task_, 1, "r2", "f", spy, &workflow::ErrConflict},
      {"future revision", task_, 3, "r2", "f", spy, &workflow::ErrConflict},
      {"step error", task_, 2, "r2", "f", fail_step, &kStepFailed},
      {"task id changed", task_, 2, "r2", "f", move_task, &workflow::ErrInvalid},
      {"snapshot of 8 MiB and one byte", task_, 2, "r2", "f", big(kMaxSnapshotBytes + 1, 3), &workflow::ErrInvalid},
  };
  for (const auto& c : cases) {
    called = false;
    std::string before = Dump(DBPath());
    auto got = MutateWorkflow(*store_, ctx_, c.task, c.revision, c.request, "k", c.fingerprint, c.step);
    EXPECT_EQ(Dump(DBPath()), before) << c.name;
    EXPECT_FALSE(called) << c.name;
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->Revision, c.want_revision) << c.name;
      // The state comes from the setup's "r1" mutation; a repeat answers with the stored snapshot
      // and not with the result of its own step.
      EXPECT_EQ(got->State, "working") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(Is(got.error(), *c.want)) << c.name << ": " << got.error().Text();
    }
  }

  // Accepted: a request id of 120 bytes, a snapshot of exactly 8 MiB whose
  // step set its own revision.
  auto ok = MutateWorkflow(*store_, ctx_, task_, 2, id120, "k", "f", big(kMaxSnapshotBytes, 3));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Revision, 3);
  EXPECT_EQ(RawText(DB(*store_), "SELECT length(snapshot) FROM phase2_workflows WHERE task_id = ?", {task_}),
            std::to_string(kMaxSnapshotBytes));
  EXPECT_EQ(RawText(DB(*store_), "SELECT revision FROM phase2_workflows WHERE task_id = ?", {task_}), "3");

  // Repeating the first request after further mutations returns the newest
  // snapshot and writes nothing.
  std::string before = Dump(DBPath());
  auto again = MutateWorkflow(*store_, ctx_, task_, 1, "r1", "answer", "f1", spy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Revision, 3);
  EXPECT_FALSE(called);
  EXPECT_EQ(Dump(DBPath()), before);
  // Three of each: "start", "r1" and the request id of 120 bytes. The refused calls and the
  // repeats have added none.
  EXPECT_EQ(Count("phase2_commands"), "3");
  EXPECT_EQ(Count("phase2_events"), "3");
}

// Walks one workflow through the listed states and checks which task state each is mirrored to.
// Only completed gives done; states in which work goes on give running, and the rest give stopped.
TEST_F(WorkflowStoreTest, TaskStateMirror) {
  ASSERT_TRUE(Start(task_));
  const std::vector<std::pair<std::string, std::string>> table = {
      {"clarifying", "stopped"}, {"working", "running"},       {"review", "stopped"},
      {"applying", "running"},   {"delivering", "running"},    {"paused", "stopped"},
      {"failed", "stopped"},     {"completed", "done"},        {"cancelled", "stopped"},
      {"blocked", "stopped"},    {"understanding", "running"}, {"awaiting_authorization", "stopped"},
  };
  int64_t revision = 1;
  for (const auto& [state, task_state] : table) {
    // The request id contains the state to stay unique. With one shared id and the same
    // fingerprint, the second round would be taken for a repeat and change nothing.
    auto s = MutateWorkflow(*store_, ctx_, task_, revision, "to-" + state, "k", "f", To(state));
    ASSERT_TRUE(s) << state << ": " << s.error().Text();
    revision = s->Revision;
    EXPECT_EQ(GetTask(*store_, ctx_, task_)->State, task_state) << state;
  }
  // The task's own transition rules are not applied: done back to running.
  ASSERT_TRUE(MutateWorkflow(*store_, ctx_, task_, revision, "back", "k", "f", To("working")));
  EXPECT_EQ(GetTask(*store_, ctx_, task_)->State, "running");
}

// Start makes revision 1 and the loop adds 249 more, so there are 250 events, more than one page
// of 200 holds.
TEST_F(WorkflowStoreTest, EventPages) {
  ASSERT_TRUE(Start(task_));
  for (int64_t rev = 1; rev < 250; ++rev) {
    ASSERT_TRUE(MutateWorkflow(*store_, ctx_, task_, rev, "r" + std::to_string(rev), "tick", "f", To("working")));
  }
  // Each tuple holds the revision to read after, then the first and last revision expected, where
  // a first of 0 stands for an empty page. Reading after 200 gives 201 to 250, which is 50 events.
  for (auto [after, first, last] : {std::tuple{0, 1, 200}, std::tuple{200, 201, 250}, std::tuple{250, 0, 0}}) {
    auto page = WorkflowEvents(*store_, ctx_, task_, after);
    ASSERT_TRUE(page);
    if (first == 0) {
      EXPECT_TRUE(page->empty());
      // Past the last event the result is an empty list and not a null one, two cases the list
      // type keeps apart.
      EXPECT_FALSE(page->IsNull());
      continue;
    }
    ASSERT_EQ(page->size(), static_cast<size_t>(last - first + 1)) << after;
    EXPECT_EQ(page->front().Seq, first);
    EXPECT_EQ(page->back().Seq, last);
  }
}

TEST_F(WorkflowStoreTest, UndecodableSnapshot) {
  ASSERT_TRUE(Start(task_));
  // The revision is text where a number belongs, so a full decode fails, while the text is still
  // valid JSON with a readable state.
  ASSERT_TRUE(
      RawExec(DBPath(), "UPDATE phase2_workflows SET snapshot = '{\"revision\":\"one\",\"state\":\"working\"}'"));
  EXPECT_FALSE(Workflow(*store_, ctx_, task_));
  EXPECT_EQ(WorkflowState(*store_, ctx_, task_).value_or("?"), "working");
  auto m = MutateWorkflow(*store_, ctx_, task_, 1, "r", "k", "f", To("review"));
  ASSERT_FALSE(m);
  // Damage must not look like a conflict, which a caller could take for a stale revision and
  // answer by reading the workflow again.
  EXPECT_FALSE(Is(m.error(), workflow::ErrConflict));
  // Unknown members are ignored.
  ASSERT_TRUE(RawExec(DBPath(), "UPDATE phase2_workflows SET snapshot = '{\"revision\":1,\"taskId\":\"" + task_ +
                                    "\",\"later\":[1]}'"));
  // This snapshot also lacks most members, so absent ones must not stop the decoding either.
  EXPECT_TRUE(Workflow(*store_, ctx_, task_));
  EXPECT_TRUE(MutateWorkflow(*store_, ctx_, task_, 1, "r", "k", "f", To("review")));
}

TEST_F(WorkflowStoreTest, Fingerprint) {
  workflow::Command c;
  c.TaskID = "t";
  c.Kind = "answer";
  // The fingerprint depends on the exact JSON text. A change in how a command is written would
  // therefore make a repeated request look like a reused id with other content.
  EXPECT_EQ(WorkflowFingerprint(c), Sha256Hex(json::Write(c)));
  EXPECT_EQ(WorkflowFingerprint(c).size(), 64u);
}

// ---------------------------------------------------------------- actions

TEST_F(WorkflowStoreTest, ActionBeginAndFinish) {
  ASSERT_TRUE(Start(task_));
  struct Step {
    std::string name;
    std::string action;
    std::string kind;
    std::string fingerprint;
    int64_t limit;
    const Sentinel* want;  // nullptr: success
    bool started = false;
  };
  // The rows run in order and build on each other. After m1 and m2 two model actions exist, so m3
  // is refused at limit 2. Asking for m2 again with limit 0 succeeds because a known id is
  // answered before the limit is looked at, and the render starts because only model actions are
  // counted.
  const std::vector<Step> begins = {
      {"first model call", "m1", "model", "x", 2, nullptr, true},
      {"same id and fingerprint", "m1", "model", "x", 2, nullptr, false},
      {"same id, other fingerprint", "m1", "model", "y", 2, &workflow::ErrConflict},
      {"second model call", "m2", "model", "x", 2, nullptr, true},
      {"third model call over the limit", "m3", "model", "x", 2, &kCallLimit},
      {"a known action ignores the limit", "m2", "model", "x", 0, nullptr, false},
      {"a render with limit 0", "r1", "render", "x", 0, nullptr, true},
  };
  for (const auto& b : begins) {
    auto got = BeginWorkflowAction(*store_, ctx_, task_, b.action, b.kind, b.fingerprint, b.limit);
    if (b.want == nullptr) {
      ASSERT_TRUE(got) << b.name << ": " << got.error().Text();
      EXPECT_EQ(got->Started, b.started) << b.name;
      EXPECT_EQ(got->Action.ID, b.action);
      EXPECT_EQ(got->Action.State, "running");
      EXPECT_EQ(got->Action.Receipt, "{}");
      EXPECT_EQ(got->Action.Finished, "");
    } else {
      ASSERT_FALSE(got) << b.name;
      EXPECT_TRUE(Is(got.error(), *b.want)) << b.name << ": " << got.error().Text();
      // The text is exactly the sentinel's, even for the conflict that carries the stored action
      // along.
      EXPECT_EQ(got.error().Text(), b.want->Text());
    }
  }
  // The conflict carries the stored action.
  auto conflict = BeginWorkflowAction(*store_, ctx_, task_, "m1", "model", "y", 9);
  ASSERT_FALSE(conflict);
  const auto* stored = As<WorkflowAction>(conflict.error());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->ID, "m1");

  struct Finish {
    std::string name;
    std::string action;
    std::string state;
    const Sentinel* want;
  };
  // Order matters here too: m1 ends as failed and then refuses any change, while m2 goes through
  // unknown, which can still be finished, before succeeded closes it.
  const std::vector<Finish> finishes = {
      {"running to failed", "m1", "failed", nullptr},
      {"failed is final", "m1", "succeeded", &workflow::ErrConflict},
      {"running to unknown", "m2", "unknown", nullptr},
      {"unknown again to succeeded", "m2", "succeeded", nullptr},
      {"succeeded is final", "m2", "failed", &workflow::ErrConflict},
      {"no such action", "zz", "succeeded", &workflow::ErrConflict},
  };
  json::Value receipt = json::Value::MakeObject();
  receipt.Set("path", json::Value::String("out.mp4"));
  for (const auto& f : finishes) {
    auto got = FinishWorkflowAction(*store_, ctx_, task_, f.action, f.state, receipt);
    if (f.want == nullptr) {
      EXPECT_TRUE(got) << f.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << f.name;
      EXPECT_TRUE(Is(got.error(), *f.want)) << f.name;
    }
  }
  // A state outside the four is refused by the table.
  auto bad = FinishWorkflowAction(*store_, ctx_, task_, "r1", "done", receipt);
  // Action r1 is still running, so it passes the check on the old state and it is the table's
  // constraint that refuses the new one.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(sql::IsConstraint(bad.error())) << bad.error().Text();

  // A failed model call still counts against the limit.
  EXPECT_TRUE(Is(BeginWorkflowAction(*store_, ctx_, task_, "m9", "model", "x", 2).error(), kCallLimit));
  // The failed m1 and the succeeded m2 fill two places, so limit 3 leaves room for one more. The
  // refused try just before stored nothing under m9, or this call would not report it as started.
  EXPECT_TRUE(BeginWorkflowAction(*store_, ctx_, task_, "m9", "model", "x", 3)->Started);

  auto list = WorkflowActions(*store_, ctx_, task_);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& a : *list) ids.push_back(a.ID);
  // The refused m3 is missing from the list, and m9 comes last because it was started last.
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "r1", "m9"}));
  const WorkflowAction& m2 = (*list)[1];
  EXPECT_EQ(m2.State, "succeeded");
  EXPECT_EQ(m2.Receipt, R"({"path":"out.mp4"})");
  EXPECT_EQ(m2.Finished.size(), 30u);
  // Both times are text, and comparing them as text gives the order in time only because they have
  // the same fixed width.
  EXPECT_GE(m2.Finished, m2.Started);

  // An action needs a workflow.
  EXPECT_TRUE(sql::IsConstraint(BeginWorkflowAction(*store_, ctx_, NewTask(), "a", "render", "x", 0).error()));
}

TEST_F(WorkflowStoreTest, ReceiptOfOneMiB) {
  ASSERT_TRUE(Start(task_));
  ASSERT_TRUE(BeginWorkflowAction(*store_, ctx_, task_, "a", "render", "x", 0));
  std::string text(kMaxReceiptBytes - 2, 'r');  // with its quotes: exactly 1 MiB
  auto over = FinishWorkflowAction(*store_, ctx_, task_, "a", "succeeded", text + "r");
  EXPECT_TRUE(Is(over.error(), workflow::ErrInvalid));
  // The refused receipt of one byte too many leaves the action running, so the call below can
  // still finish it.
  EXPECT_EQ((*WorkflowActions(*store_, ctx_, task_))[0].State, "running");
  ASSERT_TRUE(FinishWorkflowAction(*store_, ctx_, task_, "a", "succeeded", text));
  EXPECT_EQ((*WorkflowActions(*store_, ctx_, task_))[0].Receipt.size(), kMaxReceiptBytes);
}

// Concurrent model calls never exceed the limit; concurrent mutations with
// one expected revision: exactly one wins.
TEST_F(WorkflowStoreTest, ConcurrentCallers) {
  ASSERT_TRUE(Start(task_));
  constexpr int kCallers = 8;
  std::atomic<int> started{0}, limited{0}, mutated{0}, conflicts{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing it. It gives each thread
    // its own action id and request id, so no call can pass as a repeat of another.
    threads.emplace_back([&, i] {
      auto a = BeginWorkflowAction(*store_, ctx_, task_, "call-" + std::to_string(i), "model", "x", 3);
      if (a && a->Started) {
        started++;
      } else if (!a && Is(a.error(), kCallLimit)) {
        limited++;
      } else {
        // Collects anything unexpected, such as a database error under load or an action that was
        // not started; the test wants zero of these.
        other++;
      }
      // All threads expect revision 1. The first to commit moves the workflow to revision 2, which
      // makes the other seven stale.
      auto m = MutateWorkflow(*store_, ctx_, task_, 1, "req-" + std::to_string(i), "k", "f", To("working"));
      if (m) {
        mutated++;
      } else if (Is(m.error(), workflow::ErrConflict)) {
        conflicts++;
      } else {
        other++;
      }
    });
  }
  // The counters are final only after all threads have ended. With eight callers and limit 3 they
  // must show 3 started and 5 limited, then 1 mutation and 7 conflicts.
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(limited.load(), kCallers - 3);
  EXPECT_EQ(mutated.load(), 1);
  EXPECT_EQ(conflicts.load(), kCallers - 1);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(WorkflowStoreTest, DeletingTheTaskRemovesItsWorkflow) {
  ASSERT_TRUE(Start(task_));
  // Start fills the other three tables; without this action the check on the actions table would
  // pass even if deleting left its rows behind.
  ASSERT_TRUE(BeginWorkflowAction(*store_, ctx_, task_, "a", "render", "x", 0));
  ASSERT_TRUE(DeleteTask(*store_, ctx_, task_));
  for (auto table : {"phase2_workflows", "phase2_commands", "phase2_events", "phase2_actions"}) {
    EXPECT_EQ(Count(table), "0") << table;
  }
  EXPECT_TRUE(WorkflowIDs(*store_, ctx_)->empty());
}

}  // namespace
}  // namespace zek::store
