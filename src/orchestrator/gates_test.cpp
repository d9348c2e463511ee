/*
 * Checks the spend estimate directly on ledger lines built in memory, then checks its effect
 * through a whole round. The round test stores a task budget and a past cost, scripts the lead's
 * plan, and starts the round. It then waits for the failed state and compares the stored failure
 * text, which shows both the planned total and the amount left.
 */
#include <gtest/gtest.h>

#include "orchestrator/internal.h"
#include "orchestrator/testutil_test.h"

namespace zek::orchestrator {
namespace {

ledger::Entry Line(std::string tier, double amount, std::string currency, int64_t in = 0, int64_t out = 0,
                   std::string model = "") {
  ledger::Entry e;
  e.Tier = std::move(tier);
  e.Amount = amount;
  e.Currency = std::move(currency);
  e.TokensIn = in;
  e.TokensOut = out;
  e.Binding.Model = std::move(model);
  return e;
}

TEST(EstimateSpend, Table) {
  // In the catalog row, 1,000,000 tokens in cost $1 and 200,000 out at $5 per million cost another
  // $1, hence the sum of 2.
  struct Case {
    std::string name;
    std::vector<ledger::Entry> lines;
    std::string currency;
    int64_t uncovered;
    double sum;
  };
  // haiku45 costs $1 in and $5 out per million tokens.
  std::vector<Case> cases = {
      {"nothing", {}, "", 0, 0},
      {"official and manual amounts", {Line("official", 2, "USD"), Line("manual", 0.5, "USD")}, "USD", 0, 2.5},
      {"a second currency is uncovered", {Line("official", 2, "CNY"), Line("official", 3, "USD")}, "CNY", 1, 2},
      {"tokens priced from the catalog", {Line("unknown", 0, "", 1000000, 200000, "haiku45")}, "USD", 0, 2},
      {"tokens of an unpriced model, no amount", {Line("unknown", 0, "", 50, 50, "gpt6astra")}, "", 1, 0},
      {"no tokens and no amount", {Line("local_est", 0, "USD")}, "", 1, 0},
      {"an estimate in the chosen currency",
       {Line("local_est", 1.5, "USD"), Line("local_est", 1, "USD")},
       "USD",
       0,
       2.5},
  };
  for (const auto& c : cases) {
    auto s = detail::EstimateSpend(provider::BuiltInCatalog(), c.lines);
    EXPECT_EQ(s.currency, c.currency) << c.name;
    EXPECT_EQ(s.uncovered, c.uncovered) << c.name;
    EXPECT_DOUBLE_EQ(s.sum, c.sum) << c.name;
  }
}

class GatesTest : public testing::RoundFixture {};

// The gate view seen by plan validation: the task-budget finding of an
// accurate plan whose planned spend exceeds what the task has left.
TEST_F(GatesTest, PlanValidationUsesTheTasksBudgetLeft) {
  auto t = store::GetTask(*store_, ctx_, task_);
  t->BudgetCap = 8;
  t->RouteOverride = "acc";
  ASSERT_TRUE(store::SaveTask(*store_, ctx_, *t));
  ledger::Entry spent;
  // Both ids are needed: the ledger is listed by project, and the task's spend is then picked out
  // by task id. The official 3 USD leaves 8 - 3 = 5.
  spent.ProjectID = project_;
  spent.TaskID = task_;
  spent.Tier = "official";
  spent.Amount = 3;
  spent.Currency = "USD";
  ASSERT_TRUE(store::RecordLedger(*store_, ctx_, spent));
  script_.On("lead:plan:", [](const auto&) {
    return testing::TextAnswer(
        R"({"subtasks":[{"id":"a","input":"i","expected":"e","budget_cap":1,"timeout_sec":9,"verify":"true"},)"
        R"({"id":"b","input":"i","expected":"e","budget_cap":2,"timeout_sec":9}]})");
  });
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  ASSERT_TRUE(r);
  // Planning goes on after StartRound has returned, so the stored failure is read only once the
  // failed state has been announced.
  ASSERT_TRUE(events_->WaitForState(r->ID, "failed"));
  // The plan's two caps add up to 1 + 2 = 3, but the accurate route counts them double, giving
  // 6.00 against the 5.00 left.
  EXPECT_EQ(Stored(r->ID).Failure, "plan_invalid: 子任务预算合计 6.00 超过任务预算剩余 5.00");
}

}  // namespace
}  // namespace zek::orchestrator
