// The workbench's working step in work mode M1: an evidence round on the
// workflow's task, run by the orchestrator against a loopback vendor API
// whose rules answer the lead's plan, the workers and the closing summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/rounds.h"
#include "app/workbench_fixture_test.h"
#include "store/accounts.h"
#include "store/rounds.h"

namespace zek::app {
namespace {

using ::testing::HasSubstr;
using testutil::kBrief;
using testutil::kUnderstandingCall;
using testutil::kWorkingCall;
using Rule = engine::fakeapi::Rule;

namespace wf = workflow;

// What the lead's planning, the workers and the closing are asked, as the
// orchestrator words them.
constexpr std::string_view kPlanCall = "输出任务清单";
constexpr std::string_view kCloseCall = "请给出本轮的收口结论";
constexpr std::string_view kPlan =
    "```json\n"
    R"({"tasks":[{"id":"s1","title":"facts","input":"list the facts","expected":"facts","budget_cap":1,)"
    R"("timeout_sec":60,"verify":"","writes":false,"depends_on":[]},)"
    R"({"id":"s2","title":"doubts","input":"find counterexamples","expected":"doubts","budget_cap":1,)"
    R"("timeout_sec":60,"verify":"","writes":false,"depends_on":[]}]})"
    "\n```";
constexpr std::string_view kOutcome =
    R"({"summary":"done","content":"# Done","reviewPoints":[],"changes":[],"scene":{"citations":[]}})";

class WorkbenchM1Test : public testutil::WorkbenchTest {
 protected:
  // The rules of one evidence round and the model step around it; the
  // closing's first so that no other rule takes it (its prompt repeats the
  // round's instruction, which holds the step's prompt).
  void ServeRound(std::string summary, int64_t worker_delay_ms = 0) {
    Serve({{std::string(kCloseCall), std::move(summary), 0},
           {std::string(kPlanCall), std::string(kPlan), 0},
           {"list the facts", "fact A", worker_delay_ms},
           {"find counterexamples", "doubt B", worker_delay_ms},
           {std::string(kUnderstandingCall), std::string(kBrief), 0},
           {std::string(kWorkingCall), std::string(kOutcome), 0}});
  }

  // StartAuthorized; the workflow as the working step left it.
  wf::Snapshot Authorized(int64_t max_calls = 0) {
    StartAuthorized(max_calls);
    return Idle();
  }

  // "id state" of the task's workflow actions, in the order begun, the
  // round calls' ids shown by their call ids.
  std::vector<std::string> Actions(const task::Run& run, const std::vector<task::Subtask>& subs) {
    std::vector<std::pair<std::string, std::string>> names{{M1CallActionID("lead:plan:" + run.ID), "plan"},
                                                           {M1CallActionID("lead:close:" + run.ID), "close"}};
    for (const auto& s : subs) names.emplace_back(M1CallActionID(s.ID + ":attempt:1"), s.Title);
    std::vector<std::string> out;
    auto actions = store::WorkflowActions(st(), ctx_, task_);
    EXPECT_TRUE(actions);
    for (const auto& a : actions.value_or(json::List<store::WorkflowAction>{})) {
      std::string id = a.ID;
      for (const auto& [action, name] : names) {
        if (a.ID == action) id = "m1call " + name;
      }
      out.push_back(id + " " + a.State);
    }
    return out;
  }

  task::Run OnlyRun() {
    auto runs = store::ListRuns(st(), ctx_, task_);
    EXPECT_TRUE(runs);
    EXPECT_EQ(runs.value_or(json::List<task::Run>{}).size(), 1u);
    return runs && !runs->empty() ? (*runs)[0] : task::Run{};
  }
  std::vector<task::Subtask> Workers(const task::Run& run) {
    auto subs = store::ListSubtasks(st(), ctx_, run.ID);
    EXPECT_TRUE(subs);
    std::vector<task::Subtask> out;
    for (const auto& s : subs.value_or(json::List<task::Subtask>{})) {
      if (s.Role == task::kRoleWorker) out.push_back(s);
    }
    return out;
  }
};

TEST_F(WorkbenchM1Test, EvidenceRoundFeedsTheWorkingStep) {
  Project("M1");
  ServeRound("evidence: fact A, doubt B");
  auto s = Authorized();
  ASSERT_EQ(s.State, wf::kReview) << s.Error;  // the result delivered

  task::Run run = OnlyRun();
  EXPECT_EQ(run.State, "done");
  EXPECT_EQ(run.Summary, "evidence: fact A, doubt B");
  EXPECT_TRUE(run.Prompt.starts_with(std::string(kEvidenceInstruction) + "\n")) << run.Prompt;
  auto workers = Workers(run);
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_THAT(Actions(run, workers),
              ::testing::UnorderedElementsAre("model-1-0 succeeded", "m1-round-3 succeeded", "m1call plan succeeded",
                                              "m1call facts succeeded", "m1call doubts succeeded",
                                              "m1call close succeeded", "model-3-0 succeeded"));

  // The model step's own call carries the summary.
  auto requests = vendor_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(Sent(requests.back()), HasSubstr("evidence: fact A, doubt B"));
}

TEST_F(WorkbenchM1Test, WorkersOnASubscriptionAccountAreRefused) {
  // An OpenAI account in the scope turns into a subscription after the
  // start; its fast model takes the round's workers, which are refused
  // without an action. The lead closes the round on what it has.
  Project("M1");
  const std::string openai = APIAccount("openai");
  ServeRound("never");
  ASSERT_THAT(Call("WorkbenchService.Start", StartArgs("coding", {})), HasSubstr("understanding"));
  ASSERT_EQ(Idle().State, wf::kAwaitingAuthorization);
  auto a = store::GetAccount(st(), ctx_, openai);
  ASSERT_TRUE(a);
  a->Channel = "sub";
  ASSERT_TRUE(store::UpsertAccount(st(), ctx_, *a));
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("authorize", "c1")), HasSubstr(R"("state":"working")"));
  EXPECT_EQ(Idle().State, wf::kReview);  // the result delivered

  task::Run run = OnlyRun();
  EXPECT_EQ(run.State, "done");
  auto workers = Workers(run);
  ASSERT_EQ(workers.size(), 2u);
  for (const auto& w : workers) {
    EXPECT_EQ(w.Binding.AccountID, openai);
    EXPECT_EQ(w.State, "failed");
    EXPECT_EQ(w.FailureKind, "tool");
    EXPECT_EQ(w.FailureMsg, "P2_SCOPE");
  }
  EXPECT_THAT(Actions(run, workers),
              ::testing::ElementsAre("model-1-0 succeeded", "m1-round-3 succeeded", "m1call plan succeeded",
                                     "m1call close succeeded", "model-3-0 succeeded"));
}

TEST_F(WorkbenchM1Test, RoundUsingUpTheLimitLeavesTheStepRefused) {
  // The understanding call and the round's four calls take all five.
  Project("M1");
  ServeRound("evidence");
  auto s = Authorized(5);
  EXPECT_EQ(s.State, wf::kFailed);
  EXPECT_EQ(s.Error, "P2_CALL_LIMIT");
  EXPECT_EQ(OnlyRun().State, "done");
  auto requests = vendor_->Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_THAT(Sent(requests.back()), HasSubstr(kCloseCall));
}

TEST_F(WorkbenchM1Test, OverlongSummary) {
  Project("M1");
  ServeRound(std::string(kMaxEvidenceSummary + 1, 'x'));
  auto s = Authorized();
  EXPECT_EQ(s.State, wf::kFailed);
  EXPECT_EQ(s.Error, "P2_CONTEXT_LIMIT");
  EXPECT_EQ(OnlyRun().State, "done");
}

TEST_F(WorkbenchM1Test, PauseStopsTheRound) {
  Project("M1");
  ServeRound("never", 60000);
  ASSERT_NO_FATAL_FAILURE(StartAuthorized());
  // Understanding, plan, both workers.
  ASSERT_TRUE(vendor_->WaitRequests(ctx_, 4));
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("pause", "c2")), HasSubstr(R"("state":"paused")"));
  auto s = Idle();
  EXPECT_EQ(s.State, wf::kPaused);
  EXPECT_EQ(s.ResumeState, wf::kWorking);

  task::Run run = OnlyRun();
  EXPECT_EQ(run.State, "cancelled");
  auto actions = store::WorkflowActions(st(), ctx_, task_);
  ASSERT_TRUE(actions);
  bool found = false;
  for (const auto& a : *actions) {
    if (a.ID != "m1-round-3") continue;
    found = true;
    EXPECT_EQ(a.State, "failed");
    EXPECT_EQ(a.Receipt, R"({"error":"P2_INTERRUPTED","runId":")" + run.ID + R"("})");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zek::app
