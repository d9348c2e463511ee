/*
 * Drives whole rounds against a scripted engine and checks the stored states, the trail and the
 * events they leave behind. The script decides when workers answer, block or fail, which pins down
 * moments such as two calls in flight or a full budget. Recovery is tested by storing or
 * interrupting a round, building a new orchestrator over the same store and calling Recover.
 * Results are read after the round has ended, and the budget rule also has a table test that needs
 * no round.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "orchestrator/internal.h"
#include "orchestrator/testutil_test.h"

namespace zek::orchestrator {
namespace {

using testing::PlanAnswer;
using testing::TextAnswer;
using testing::Triplet;

using DispatchTest = testing::RoundFixture;

// Five independent items with a project concurrency of 2: never more than
// two worker calls at once; the round closes with its summary.
TEST_F(DispatchTest, FastRoundUnderTheConcurrencyGate) {
  // Two places at once, no budget caps, and the fast route.
  Limits(2, 0, 0, "fast");
  Plan({"{}", "{}", "{}", "{}", "{}"});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  script_.On("worker", [&](const engine::FakeCall& c) {
    std::unique_lock lock(mu);
    // Holds the workers in their calls until the test has seen the closed gate. The context is
    // part of the condition, so a worker also gets out when the round is stopped.
    cv.wait(lock, [&] { return release || c.Ctx.Done(); });
    return TextAnswer(Triplet("done " + c.Input.Prompt));
  });
  script_.On("lead:close:", [](const auto&) { return TextAnswer("  all five done \n"); });
  Make();
  auto r = orch_->StartRound(ctx_, task_, "five things");
  ASSERT_TRUE(r);
  // The loop met the closed concurrency gate with two workers in flight.
  ASSERT_TRUE(events_->WaitFor([](const std::vector<testing::Event>& evs) {
    for (const auto& e : evs) {
      if (e.name == kEventGate &&
          e.payload.find(R"("concurrency":{"used":2,"cap":2,"closed":true})") != std::string::npos)
        return true;
    }
    return false;
  }));
  // Polled, because a claim counts towards the gate before its thread has reached the engine.
  EXPECT_TRUE(zek::testing::Eventually([&] { return runner_->Concurrent() == 2; }));
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so a worker between checking the condition and going to sleep can't
    // miss the notification.
    release = true;
  }
  cv.notify_all();
  orch_->Wait();
  task::Run done = Stored(r->ID);
  EXPECT_EQ(done.State, "done") << done.Failure;
  EXPECT_EQ(runner_->MaxConcurrent(), 2);
  auto subs = Subtasks(r->ID);
  ASSERT_EQ(subs.size(), 5u);
  for (const auto& s : subs) {
    EXPECT_EQ(s.State, "done");
    EXPECT_EQ(s.Attempt, 1);
  }
  EXPECT_EQ(Trail("triplet").size(), 5u);
  // The scripted answer has blanks and a newline around it, which the summary must not keep.
  EXPECT_EQ(done.Summary, "all five done");
  auto msgs = store::ListMessages(*store_, ctx_, task_);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ(msgs->back().Role, "assistant");
  EXPECT_EQ(msgs->back().Blocks[0].Text, "all five done");
  auto chat = events_->Payloads(kEventChatMessage);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0], json::Write(msgs->back()));
  // Collecting appears between dispatching and closing, whichever way the loop came to find the
  // queue empty.
  EXPECT_EQ(events_->States(r->ID),
            (std::vector<std::string>{"planning", "dispatching", "collecting", "closing", "done"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
}

// A subtask whose upstream failed fails in turn; an unauthorised key is
// never retried.
TEST_F(DispatchTest, FailedUpstreamFailsItsDependants) {
  // The dependency is given by plan id, but the message below names the upstream by its title,
  // "first".
  Plan({R"({"id":"a","title":"first","input":"A"})", R"({"id":"b","input":"B","depends_on":["a"]})"});
  script_.On("worker", [](const auto&) { return testing::ErrorAnswer("401 unauthorized"); });
  Make();
  task::Run r = RunRound();
  EXPECT_EQ(r.State, "done") << r.Failure;
  auto a = ByInput(r.ID, "A");
  EXPECT_EQ(a.State, "failed");
  EXPECT_EQ(a.FailureKind, "auth");
  EXPECT_EQ(a.Attempt, 1);
  EXPECT_EQ(a.FailureMsg, "401 unauthorized");
  auto b = ByInput(r.ID, "B");
  EXPECT_EQ(b.State, "failed");
  EXPECT_EQ(b.FailureKind, "other");
  EXPECT_EQ(b.FailureMsg, "dependency did not complete: first");
  // Zero attempts show that b was failed in the queue and never claimed.
  EXPECT_EQ(b.Attempt, 0);
  // Only the subtask that ran leaves a failure entry; FailBlocked stores and emits its failures
  // without one.
  EXPECT_EQ(Trail("failure"), std::vector<std::string>{"auth: 401 unauthorized"});
}

// The project budget closes the gate once A's official cost is known.
TEST_F(DispatchTest, BudgetGateFailsTheQueue) {
  // A uses 9.5 of the project's 10, and B asks for 1: 9.5 + 1 = 10.5 is over the cap. The
  // dependency makes B wait until A's cost is known.
  Limits(2, 10);
  Plan({R"({"id":"a","input":"A","budget_cap":1})", R"({"id":"b","input":"B","budget_cap":1,"depends_on":["a"]})"});
  script_.On("worker", [](const engine::FakeCall& c) {
    engine::Usage u;
    u.Known = true;
    u.Amount = 9.5;
    u.Currency = "CNY";
    u.Tier = "official";
    return TextAnswer(Triplet("spent"), u);
  });
  Make();
  task::Run r = RunRound();
  EXPECT_EQ(r.State, "done") << r.Failure;
  auto a = ByInput(r.ID, "A");
  auto b = ByInput(r.ID, "B");
  // Going over its own cap earns A a note, but the subtask stays done.
  EXPECT_EQ(a.State, "done");
  EXPECT_EQ(b.State, "failed");
  EXPECT_EQ(b.FailureKind, "budget");
  EXPECT_EQ(b.FailureMsg, "未派发：工程预算闸：已用 9.50 + 本子任务上限 1.00 > 上限 10.00");
  auto notes = Trail();
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes[1], "子任务 " + a.ID +
                          " 实际估算 9.5000 CNY 超过其上限 1.00（事后发现：CLI 运行中无法按费用止损，只能按超时止损）");
  EXPECT_EQ(notes[2], "预算闸关闭，停止派发：工程预算闸：已用 9.50 + 本子任务上限 1.00 > 上限 10.00");
  EXPECT_EQ(Trail("failure"), std::vector<std::string>{"预算闸关闭，未派发"});
  // The gate announced closed after the refusal.
  auto gates = events_->Payloads(kEventGate);
  ASSERT_FALSE(gates.empty());
  // 9.5 is below the cap of 10, so "closed" can only come from the refusal, which marks the gate
  // before announcing it.
  EXPECT_NE(gates.back().find(R"("project":{"used":9.5,"cap":10,"closed":true})"), std::string::npos) << gates.back();
}

TEST(BudgetRefusal, Table) {
  struct Case {
    std::string name;
    // The rows fill these in this order, and a cap of 0 stands for no cap.
    double project_cap, project_used, task_cap, task_used, subtask_cap, cand;
    std::string want;
  };
  std::vector<Case> cases = {
      {"within the project cap", 10, 8, 0, 0, 0, 2, ""},
      {"above the project cap", 10, 8, 0, 0, 0, 2.5, "工程预算闸：已用 8.00 + 本子任务上限 2.50 > 上限 10.00"},
      {"no caps", 0, 100, 0, 100, 0, 50, ""},
      {"task cap", 0, 0, 5, 4.5, 0, 1, "任务预算闸：已用 4.50 + 本子任务上限 1.00 > 上限 5.00"},
      {"subtask cap", 0, 0, 0, 0, 1.5, 2, "子任务预算闸：上限 2.00 > 工程允许的 1.50"},
  };
  for (const auto& c : cases) {
    task::Project p;
    p.BudgetCap = c.project_cap;
    p.SubtaskCap = c.subtask_cap;
    task::Task t;
    t.BudgetCap = c.task_cap;
    Gates g;
    // Closed once the amount used reaches a cap that is set. No row gets that far (8 of 10, 4.5 of
    // 5), so the refusals in the table come from the sums and the subtask cap, not from a closed
    // gate.
    g.Project = {c.project_used, c.project_cap, c.project_cap > 0 && c.project_used >= c.project_cap};
    g.Task = {c.task_used, c.task_cap, c.task_cap > 0 && c.task_used >= c.task_cap};
    task::Subtask s;
    s.BudgetCap = c.cand;
    EXPECT_EQ(detail::BudgetRefusal(g, p, t, s), c.want) << c.name;
  }
}

// Subtasks stored with dependencies that can never resolve fail the round
// once nothing runs.
TEST_F(DispatchTest, BlockedDependencyPlanFailsTheRound) {
  // The round is written straight to the store, with a waiting for b and b for a, and no planning
  // call is made.
  auto r = store::CreateRun(*store_, ctx_, task_, "eco", "stuck");
  ASSERT_TRUE(store::CreateSubtasks(*store_, ctx_, r->ID,
                                    {testing::SubtaskItem("a", {"b"}), testing::SubtaskItem("b", {"a"})}));
  // Recover takes the round up in this state, so it goes on with dispatching.
  r->State = "dispatching";
  ASSERT_TRUE(store::SaveRun(*store_, ctx_, *r));
  Make();
  ASSERT_EQ(*orch_->Recover(ctx_), 1);
  orch_->Wait();
  EXPECT_EQ(Stored(r->ID).State, "failed");
  EXPECT_EQ(Stored(r->ID).Failure, "no runnable tasks: dependency plan is blocked");
  for (const auto& s : Subtasks(r->ID)) {
    EXPECT_EQ(s.State, "failed");
    // The reason for failing the round is also given to the subtasks that were still queued.
    EXPECT_EQ(s.FailureMsg, "no runnable tasks: dependency plan is blocked");
  }
}

TEST_F(DispatchTest, StoppedWhileWorkersRun) {
  Plan({"{}", "{}"});
  testing::Latch both;
  std::atomic<int> started{0};
  script_.On("worker", [&](const engine::FakeCall& c) -> engine::Outcome {
    // Opens the latch only when the second worker has started, so the stop meets both in flight.
    // The counter is atomic because the workers run on separate threads.
    if (++started == 2) both.Open();
    c.Ctx.Wait();
    return {{}, c.Ctx.Err()};
  });
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  ASSERT_TRUE(r);
  ASSERT_TRUE(both.Wait());
  ASSERT_TRUE(orch_->StopRound(r->ID));
  // Read without waiting for the orchestrator, so StopRound must not return before the round has
  // ended.
  task::Run stopped = Stored(r->ID);
  EXPECT_EQ(stopped.State, "cancelled");
  EXPECT_EQ(stopped.Failure, "cancelled");
  for (const auto& s : Subtasks(r->ID)) {
    EXPECT_EQ(s.State, "cancelled");
    EXPECT_EQ(s.FailureMsg, "cancelled");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
  // A cancelled subtask is not a failure and leaves no such entry.
  EXPECT_TRUE(Trail("failure").empty());
}

TEST_F(DispatchTest, KilledWithTwoWorkersRunning) {
  std::string plan = PlanAnswer({"{}", "{}"});
  std::atomic<int> started{0};
  KilledRound([&](const engine::FakeCall& c, const std::function<void()>& ready) -> engine::Outcome {
    if (text::HasPrefix(c.Input.Tag, "lead:plan:")) return TextAnswer(plan);
    // Reports ready on the second worker call, so both subtasks are stored as running when the
    // round is cut off.
    if (++started == 2) ready();
    c.Ctx.Wait();
    return {{}, c.Ctx.Err()};
  });
  auto active = store::ActiveRuns(*store_, ctx_);
  ASSERT_EQ(active->size(), 1u);
  std::string run_id = (*active)[0].ID;
  auto before = Subtasks(run_id);
  // Claim stores this state before it starts the thread, so it survives the interruption.
  for (const auto& s : before) EXPECT_EQ(s.State, "running");

  // A new orchestrator over the same store, with nothing left in memory from the round before.
  Make();
  ASSERT_EQ(*orch_->Recover(ctx_), 1);
  orch_->Wait();
  EXPECT_EQ(Stored(run_id).State, "done") << Stored(run_id).Failure;
  EXPECT_EQ(Trail().at(1), "进程重启：2 个运行中的子任务重新排队（同 ID）");
  auto after = Subtasks(run_id);
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The same subtasks run again; no replacements are created.
    EXPECT_EQ(after[i].ID, before[i].ID);
    EXPECT_EQ(after[i].State, "done");
    // One attempt before the interruption and one after it. Re-queueing itself adds none.
    EXPECT_EQ(after[i].Attempt, 2);
  }
}

TEST_F(DispatchTest, KilledWhileTheLeadCloses) {
  std::string plan = PlanAnswer({"{}"});
  KilledRound([&](const engine::FakeCall& c, const std::function<void()>& ready) -> engine::Outcome {
    if (text::HasPrefix(c.Input.Tag, "lead:plan:")) return TextAnswer(plan);
    // Calls that are neither planning nor closing come from the worker, which succeeds at once so
    // that the round gets as far as closing.
    if (!text::HasPrefix(c.Input.Tag, "lead:close:")) return TextAnswer(Triplet("ok"));
    ready();
    c.Ctx.Wait();
    return {{}, c.Ctx.Err()};
  });
  auto active = store::ActiveRuns(*store_, ctx_);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].State, "closing");
  Make();
  ASSERT_EQ(*orch_->Recover(ctx_), 1);
  orch_->Wait();
  EXPECT_EQ(Stored((*active)[0].ID).State, "done");
  auto calls = runner_->Snapshot();
  // The new engine sees the closing call and nothing else, so neither the plan nor the finished
  // worker is run a second time.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Input.Tag, "lead:close:" + (*active)[0].ID);
}

}  // namespace
}  // namespace zek::orchestrator
