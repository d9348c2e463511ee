#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orchestrator/testutil_test.h"

namespace zek::orchestrator {
namespace {

using testing::Latch;

TEST(Options, Defaults) {
  Options given;
  given.AutoRetries = -1;
  given.AccVendors = 1;
  Options o = given.WithDefaults();
  EXPECT_EQ(o.MaxSubtasks, 20);
  EXPECT_EQ(o.AutoRetries, 2);
  EXPECT_EQ(o.RetryBackoff, (std::vector<Duration>{std::chrono::seconds(5), std::chrono::seconds(15)}));
  EXPECT_EQ(o.LeadTimeout, std::chrono::minutes(15));
  EXPECT_EQ(o.AccVendors, 2);
  EXPECT_EQ(o.HistoryLimit, 12);
  EXPECT_EQ(o.Catalog.get(), &provider::BuiltInCatalog());
  given.RetryBackoff = {std::chrono::milliseconds(20)};
  given.AccVendors = 3;
  given.MaxSubtasks = 4;
  o = given.WithDefaults();
  EXPECT_EQ(o.RetryBackoff, std::vector<Duration>{std::chrono::milliseconds(20)});
  EXPECT_EQ(o.AccVendors, 3);
  EXPECT_EQ(o.MaxSubtasks, 4);
}

class LifecycleTest : public testing::RoundFixture {
 protected:
  // A round stored directly in the given state, as a crashed process leaves it.
  task::Run StoredRound(std::string_view state) {
    auto r = store::CreateRun(*store_, ctx_, task_, "eco", "恢复这一轮");
    EXPECT_TRUE(r);
    r->State = std::string(state);
    EXPECT_TRUE(store::SaveRun(*store_, ctx_, *r));
    return *r;
  }
  std::string Count(std::string_view table) {
    std::string out;
    (void)store::DB(*store_).QueryRow(ctx_, "SELECT count(*) FROM " + std::string(table), {}, [&](const auto& row) {
      out = row.Text(0);
      return Ok();
    });
    return out;
  }
};

TEST_F(LifecycleTest, StartRefusals) {
  Make();
  // A subtask's visible task, even with an empty prompt.
  auto run = store::CreateRun(*store_, ctx_, task_, "eco", "x");
  task::Subtask s;
  s.Title = "sub";
  s.Input = "i";
  s.Expected = "e";
  s.BudgetCap = 1;
  s.TimeoutSec = 1;
  auto subs = store::CreateSubtasks(*store_, ctx_, run->ID, {s});
  ASSERT_TRUE(subs);
  auto nested = orch_->StartRound(ctx_, (*subs)[0].VisibleTaskID, "");
  ASSERT_FALSE(nested);
  EXPECT_TRUE(Is(nested.error(), ErrNotAllowed));
  EXPECT_EQ(nested.error().Text(),
            "orchestrator: operation not allowed in current state: use the existing collaboration task controls; "
            "nested planning is disabled");

  EXPECT_EQ(orch_->StartRound(ctx_, task_, " \n\t").error().Text(), "orchestrator: empty prompt");
  EXPECT_TRUE(Is(orch_->StartRound(ctx_, "no-such-task", "x").error(), store::kNotFound));

  auto m0 = store::CreateProject(*store_, ctx_, "M0", root_, Lead());
  auto m0_task = store::CreateTask(*store_, ctx_, m0->ID, "t");
  auto mode = orch_->StartRound(ctx_, m0_task->ID, "x");
  ASSERT_FALSE(mode);
  EXPECT_TRUE(Is(mode.error(), ErrNotM1));
  EXPECT_EQ(mode.error().Text(), "orchestrator: project is not in work mode M1");

  auto bad = store::CreateTask(*store_, ctx_, project_, "own engine");
  bad->Inherit = false;
  bad->Engine = {"anthropic", "", "std", anthropic_};
  ASSERT_TRUE(store::SaveTask(*store_, ctx_, *bad));
  EXPECT_EQ(orch_->StartRound(ctx_, bad->ID, "x").error().Text(),
            "orchestrator: lead binding: provider: model is empty");

  // Nothing was stored by any refusal.
  EXPECT_EQ(Count("messages"), "0");
  EXPECT_EQ(Count("orch_runs"), "1");
}

TEST_F(LifecycleTest, RouteOfANewRound) {
  auto t = store::GetTask(*store_, ctx_, task_);
  t->RouteOverride = "acc";
  ASSERT_TRUE(store::SaveTask(*store_, ctx_, *t));
  Latch started;
  script_.On("lead:plan:", testing::Hang(&started));
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Route, "acc");
  EXPECT_EQ(r->State, "idle");
  EXPECT_EQ(r->Prompt, "x");
}

TEST_F(LifecycleTest, RecoverPlansAgain) {
  task::Run planning = StoredRound("planning");
  task::Run later = StoredRound("planning");  // same task: skipped while the first is in memory
  HoldWorkers();
  Make();
  auto n = orch_->Recover(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(events_->WaitForState(planning.ID, "dispatching"));
  EXPECT_EQ(Trail(), (std::vector<std::string>{
                         "进程重启：拆分阶段中断，重新拆分",
                         "拆分完成：4 个子任务（其中机验 1）· 路线 省（低价值工序外包，主执行端只读线索流）"}));
  EXPECT_EQ(Subtasks(planning.ID).size(), 4u);
  EXPECT_EQ(Stored(later.ID).State, "planning");
  // While the first round is in memory a second Recover takes up nothing of its task.
  EXPECT_EQ(*orch_->Recover(ctx_), 0);
}

// Two interrupted rounds of one task under a concurrency of 1: the later
// one's interrupted subtask holds no slot while it waits, so the oldest
// round dispatches and ends, and then the later one is taken up and ends.
TEST_F(LifecycleTest, RecoverTakesUpASkippedRoundAfterTheFirst) {
  Limits(1);
  task::Run first = StoredRound("dispatching");
  task::Run later = StoredRound("dispatching");
  for (const auto& r : {first, later}) {
    task::Subtask item = testing::SubtaskItem("g1", {});
    item.Binding = Lead();
    item.TimeoutSec = 60;
    auto made = store::CreateSubtasks(*store_, ctx_, r.ID, {item});
    ASSERT_TRUE(made) << made.error().Text();
    (*made)[0].State = "running";
    ASSERT_TRUE(store::SaveSubtask(*store_, ctx_, (*made)[0]));
  }
  // Workers answer once the test has asked its questions, so the first
  // round is still in memory meanwhile.
  auto answer = std::make_shared<Latch>();
  script_.On("worker", [answer](const auto&) {
    answer->Wait();
    return testing::TextAnswer(testing::Triplet("ok"));
  });
  script_.On("lead:close:", [](const auto&) { return testing::TextAnswer("closing words"); });
  Make();
  EXPECT_EQ(*orch_->Recover(ctx_), 1);
  EXPECT_EQ(orch_->ActiveRun(task_)->ID, first.ID);
  EXPECT_EQ(Subtasks(later.ID)[0].State, "queued");
  EXPECT_EQ(*orch_->Recover(ctx_), 0);  // both known already
  answer->Open();
  ASSERT_TRUE(events_->WaitForState(first.ID, "done"));
  ASSERT_TRUE(events_->WaitForState(later.ID, "done"));
  orch_->Wait();
  for (const auto& r : {first, later}) {
    EXPECT_EQ(Stored(r.ID).State, "done") << Stored(r.ID).Failure;
    EXPECT_EQ(Subtasks(r.ID)[0].State, "done");
    EXPECT_EQ(Subtasks(r.ID)[0].Attempt, 1);  // each ran once
  }
  EXPECT_FALSE(orch_->ActiveRun(task_));
}

// A round waiting behind another is left to the next start when the
// program closes first, its interrupted subtask queued.
TEST_F(LifecycleTest, ShutdownLeavesASkippedRoundStored) {
  task::Run first = StoredRound("planning");
  task::Run later = StoredRound("dispatching");
  task::Subtask item = testing::SubtaskItem("g1", {});
  item.Binding = Lead();
  auto made = store::CreateSubtasks(*store_, ctx_, later.ID, {item});
  ASSERT_TRUE(made) << made.error().Text();
  (*made)[0].State = "running";
  ASSERT_TRUE(store::SaveSubtask(*store_, ctx_, (*made)[0]));
  HoldWorkers();
  Latch planning;
  script_.On("lead:plan:", testing::Hang(&planning));
  Make();
  EXPECT_EQ(*orch_->Recover(ctx_), 1);
  ASSERT_TRUE(planning.Wait());
  orch_->Shutdown();
  EXPECT_EQ(Stored(first.ID).State, "cancelled");
  EXPECT_EQ(Stored(later.ID).State, "dispatching");
  EXPECT_EQ(Subtasks(later.ID)[0].State, "queued");
  EXPECT_EQ(Subtasks(later.ID)[0].Attempt, 0);
}

TEST_F(LifecycleTest, ShutdownEndsRoundsForGood) {
  Latch started;
  script_.On("lead:plan:", testing::Hang(&started));
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  ASSERT_TRUE(r);
  ASSERT_TRUE(started.Wait());
  orch_->Shutdown();
  EXPECT_EQ(Stored(r->ID).State, "cancelled");
  EXPECT_FALSE(orch_->ActiveRun(task_));
  Make();
  EXPECT_EQ(*orch_->Recover(ctx_), 0);
}

// The process dies while the lead plans; the next start plans again.
TEST_F(LifecycleTest, KilledWhilePlanning) {
  auto r = store::CreateRun(*store_, ctx_, task_, "eco", "恢复这一轮");
  ASSERT_TRUE(r);
  KilledRound(
      [](const engine::FakeCall& c, const std::function<void()>& ready) -> engine::Outcome {
        ready();
        c.Ctx.Wait();
        return {{}, c.Ctx.Err()};
      },
      /*recover=*/true);
  EXPECT_EQ(Stored(r->ID).State, "planning");

  HoldWorkers();
  Make();
  EXPECT_EQ(*orch_->Recover(ctx_), 1);
  ASSERT_TRUE(events_->WaitForState(r->ID, "dispatching"));
  EXPECT_EQ(Trail().front(), "进程重启：拆分阶段中断，重新拆分");
  EXPECT_EQ(Subtasks(r->ID).size(), 4u);
}

}  // namespace
}  // namespace zek::orchestrator
