/*
 * Calls OrchestrationService by method name with JSON arguments and compares the whole answer
 * text, which is JSON on success and starts with "error: " on refusal. The first tests take the
 * refusals in layers: the owner checks, then StartRound's own checks in their order, then what the
 * orchestrator itself refuses. The last test needs a round that stays active while it is looked
 * at, so it attaches an engine whose lead call blocks, and waits on a notification before it
 * checks anything that depends on the round running.
 */
#include <memory>
#include <string>
#include <vector>

#include "app/fixture_test.h"
#include "engine/fake.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testutil::JsonArgs;
using testutil::ServiceFixture;

// The main engine ProjectIn gives a project by default. OrchestratorRefusalsMapped passes an empty
// binding in its place to get a round without a lead.
const provider::Binding kLead{"anthropic", "sonnet45", "std", "acct-A"};

class OrchestrationTest : public ServiceFixture {
 protected:
  // Creates a project with no root folder, route eco and concurrency 2, so that only the mode and
  // the main engine vary between tests. A failure is recorded and gives an empty id, since the
  // error result holds no project to read.
  std::string ProjectIn(std::string mode, provider::Binding main = kLead) {
    auto p = store::CreateProjectWithMode(st(), ctx_, "P", "", main, mode, "eco", 2);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? p->ID : "";
  }
  // Attaches the demo engine with a script whose lead plan waits until the
  // round is cancelled.
  void AttachBlockingLead() {
    // Notify comes before the wait: once planning_.Wait() returns in the test, the lead is known
    // to be inside its call, and it stays there until the call's context ends. The call then
    // reports that context's error as its outcome. The lambda holds the fixture's pointer, so it
    // must not run after the fixture is gone.
    auto fake = std::make_shared<engine::FakeRunner>([this](const engine::FakeCall& call) -> engine::Outcome {
      planning_.Notify();
      call.Ctx.Wait();
      return {{}, call.Ctx.Err()};
    });
    // The vendor given here is the one of kLead, so a project made with the default binding has
    // its lead on this engine.
    core_->AttachEngine(std::string(kEngineFake), fake, {"anthropic"}, events_);
    table_ = NewServiceTable(core_);
  }
  std::string StartRound(const std::string& task, std::string prompt) {
    return Call("OrchestrationService.StartRound", JsonArgs(task, prompt));
  }

  // Set on the thread of the lead's call and waited for by the test.
  zek::testing::Notification planning_;
};

// The cases use two families of ids. Those under `theirs` lead to a workflow of p-1 while nobody
// is known, so the owner check answers. Those under `plain` pass that check and show what lies
// behind it.
TEST_F(OrchestrationTest, OwnerChecksAndLookups) {
  std::string p = ProjectIn("M1");
  std::string plain = NewTask(p), theirs = NewTask(p);
  StartWorkflow(theirs, "p-1");
  // One subtask brings three ids used below: its own, its round's and its visible task's. Each
  // must lead the owner check back to the parent task and its workflow.
  task::Subtask their_sub = NewSubtask(theirs);
  task::Subtask plain_sub = NewSubtask(plain);

  struct Case {
    std::string method, id, want;
  } cases[] = {
      {"Status", theirs, "error: P2_OWNER"},
      {"Runs", theirs, "error: P2_OWNER"},
      {"Status", their_sub.VisibleTaskID, "error: P2_OWNER"},
      {"Arbitration", their_sub.RunID, "error: P2_OWNER"},
      {"Pause", their_sub.RunID, "error: P2_OWNER"},
      {"Resume", their_sub.RunID, "error: P2_OWNER"},
      {"Cancel", their_sub.ID, "error: P2_OWNER"},
      {"Retry", their_sub.ID, "error: P2_OWNER"},
      // The check's failure to find the round or subtask, as it comes.
      {"Pause", "nope", "error: store: not found"},
      {"Arbitration", "nope", "error: store: not found"},
      {"Retry", "nope", "error: store: not found"},
      // The orchestrator's refusals, converted.
      {"Pause", plain_sub.RunID, "error: ZEK_ILLEGAL_TRANSITION: orchestrator: no active round"},
      {"Resume", plain_sub.RunID, "error: ZEK_ILLEGAL_TRANSITION: orchestrator: no active round"},
      {"Retry", plain_sub.ID, "error: ZEK_ILLEGAL_TRANSITION: orchestrator: no active round"},
      {"Runs", NewTask(p), "[]"},
  };
  // The last case has no rounds at all and must still read as "[]": Runs turns a null list into an
  // empty one before it answers.
  for (const auto& c : cases) {
    EXPECT_EQ(Call("OrchestrationService." + c.method, JsonArgs(c.id)), c.want) << c.method << " " << c.id;
  }

  // A queued subtask of a round no longer running is cancelled all the same.
  auto cancelled = json::Decode<task::Subtask>(Call("OrchestrationService.Cancel", JsonArgs(plain_sub.ID)));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->State, "cancelled");
  auto runs = json::Decode<std::vector<task::Run>>(Call("OrchestrationService.Runs", JsonArgs(plain)));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].ID, plain_sub.RunID);
  // Status is asked with the id of the subtask's visible task, not of the parent, and still
  // answers with the round that the subtask belongs to.
  auto status = json::Parse(Call("OrchestrationService.Status", JsonArgs(plain_sub.VisibleTaskID)));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Get("run")->GetString("id"), plain_sub.RunID);
}

// No engine is attached at first, so each early case has at least two reasons to be refused, and
// the text shows which check came first: independence, then the management agent, then the prompt,
// then the engine.
TEST_F(OrchestrationTest, StartRoundRefusalsInOrder) {
  std::string p = ProjectIn("M1");
  std::string t = NewTask(p), wb = NewTask(p);
  // The workflow has no owner, so the refusal below comes from the workflow's existence and not
  // from whose it is.
  StartWorkflow(wb, "");
  task::Subtask sub = NewSubtask(NewTask(p));

  // Without an engine.
  EXPECT_TRUE(StartRound(sub.VisibleTaskID, "go")
                  .starts_with("error: ZEK_INVALID_ARGUMENT: This task belongs to a collaboration plan."));
  EXPECT_EQ(StartRound(wb, "go"), "error: ZEK_INVALID_ARGUMENT: P2_USE_WORKBENCH");
  // The prompt holds a space, a tab and the ideographic space U+3000. Trimming takes off all
  // three, so it counts as empty.
  EXPECT_EQ(StartRound(t, " \t\u3000"), "error: ZEK_INVALID_ARGUMENT: empty prompt");
  EXPECT_EQ(StartRound(t, "go"),
            "error: ZEK_ENGINE_NOT_CONNECTED: engine not connected: no vendor CLI on PATH (or ZEK_ENGINE=none)");

  // The management agent's refusal comes before the prompt is looked at.
  ReopenKnowing("p-1");
  EXPECT_EQ(StartRound(t, " "), "error: ZEK_IDENTITY_LOGIN_REQUIRED");
  // A refused start must leave no round behind, not even one that is already ended.
  EXPECT_TRUE(store::ListRuns(st(), ctx_, t)->empty());
}

TEST_F(OrchestrationTest, OrchestratorRefusalsMapped) {
  // With an engine connected, StartRound's own last check passes and the call reaches the
  // orchestrator.
  Start(kEngineFake);
  std::string m0 = NewTask(ProjectIn("M0"));
  EXPECT_EQ(StartRound(m0, "go"), "error: ZEK_NOT_M1: orchestrator: project is not in work mode M1");
  std::string unbound = NewTask(ProjectIn("M1", {}));
  // Only the start of the text is compared, as the rest comes from the binding's own error. The
  // second StartRound runs just when the expectation fails, to print the full answer.
  EXPECT_TRUE(StartRound(unbound, "go").starts_with("error: ZEK_INTERNAL: orchestrator: lead binding: "))
      << StartRound(unbound, "go");
  EXPECT_TRUE(StartRound("nope", "go").starts_with("error: ZEK_NOT_FOUND: "));
}

TEST_F(OrchestrationTest, ControlsOfARunningRound) {
  AttachBlockingLead();
  std::string p = ProjectIn("M1");
  std::string t = NewTask(p), other = NewTask(p);
  // The call returns although the lead cannot finish, so a start does not wait for the plan. The
  // run it hands back still says "idle".
  auto run = json::Decode<task::Run>(StartRound(t, "  plan this  "));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->State, "idle");
  EXPECT_EQ(run->TaskID, t);
  // From here the lead is blocked inside its call, so the round cannot end by itself and the
  // checks below do not race with it.
  planning_.Wait();

  EXPECT_EQ(StartRound(t, "again"), "error: ZEK_BUSY: orchestrator: task already has an active round");
  auto status = json::Parse(Call("OrchestrationService.Status", JsonArgs(t)));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Get("active")->AsBool());
  // A method that returns a bare status answers "null" on success. The effect is therefore read
  // from the stored run.
  EXPECT_EQ(Call("OrchestrationService.Pause", JsonArgs(run->ID)), "null");
  EXPECT_TRUE(store::GetRun(st(), ctx_, run->ID)->Paused);
  EXPECT_EQ(Call("OrchestrationService.Resume", JsonArgs(run->ID)), "null");
  EXPECT_FALSE(store::GetRun(st(), ctx_, run->ID)->Paused);

  // The active round counts as running work of the project.
  auto view = json::Parse(Call("WorkModeService.Get", JsonArgs(p)));
  ASSERT_TRUE(view);
  // A missing number becomes -1, which cannot equal a count plus one, so the comparison below
  // fails instead of passing by chance.
  int64_t running = view->Get("runningTasks")->AsInt().value_or(-1);
  auto counts = store::CountTasksByState(st(), ctx_, p);
  ASSERT_TRUE(counts);
  // The view's number is the tasks in state running plus one for the active round. With no task in
  // that state it would be 1.
  EXPECT_EQ(running, (*counts)["running"] + 1);
  EXPECT_EQ(
      Call("WorkModeService.Set", JsonArgs(p, std::string("M0"), std::string(""), 0, 0, 0, true)),
      "error: ZEK_BUSY: " + std::to_string(running) + " task(s) running; wait or cancel before switching work mode");
  (void)other;
}

}  // namespace
}  // namespace zek::app
