/*
 * Runs planning rounds against a scripted runner and a real store, then checks the run state, the
 * failure text, the subtasks, the trail notes, the ledger and the events. Where a test changes the
 * script, the stored data or the options, it does so before Make, and the round starts after that.
 * Failure cases compare exact texts, so a changed message in the planning code shows up here.
 * Cases in one loop share the runner, events and ledger, so they compare counts before and after
 * or use a fresh task.
 */
#include <gtest/gtest.h>

#include "orchestrator/internal.h"
#include "orchestrator/testutil_test.h"

namespace zek::orchestrator {
namespace {

using testing::ErrorAnswer;
using testing::Latch;
using testing::TextAnswer;

// Workers are held, so a planned round stays in dispatching.
class PlanningTest : public testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    HoldWorkers();
  }
  // Gives an empty string when no planning call was made, so a search in the result fails its
  // assertion instead of crashing.
  std::string PlanPrompt() {
    for (const auto& c : runner_->Snapshot()) {
      if (text::HasPrefix(c.Input.Tag, "lead:plan:")) return c.Input.Prompt;
    }
    return "";
  }
};

// No answer is scripted, so the fixture's default plan is used: three items, one of them with a
// check, make three workers and one verify subtask.
TEST_F(PlanningTest, EcoPlanBecomesSubtasks) {
  Make();
  task::Run r = RunPlanning();
  EXPECT_EQ(r.State, "dispatching");
  EXPECT_EQ(events_->States(r.ID), (std::vector<std::string>{"planning", "dispatching"}));

  // The lead call.
  auto calls = runner_->Snapshot();
  // Only a lower bound is safe, because held workers may have reached the runner by now; the
  // lead's call is still the first.
  ASSERT_GE(calls.size(), 1u);
  const auto& in = calls[0].Input;
  EXPECT_EQ(in.Tag, "lead:plan:" + r.ID);
  EXPECT_EQ(in.WorkDir, root_);
  EXPECT_TRUE(in.ReadOnly);
  EXPECT_EQ(in.Timeout, std::chrono::minutes(15));
  // Exact equality also proves that neither the write allowlist nor the workbench sentence was
  // appended.
  EXPECT_EQ(in.System, detail::PlanSystem(20));
  EXPECT_NE(in.System.find("不超过 20 个"), std::string::npos);
  // A first round has no earlier messages or trail, so both headings must be missing from the full
  // text.
  EXPECT_EQ(in.Prompt,
            "## 任务目标（用户本轮请求）\n修复登录超时\n\n## 本轮路线：省（低价值工序外包，主执行端只读线索流）\n"
            "请把检索、扫描、初稿等低价值工序拆成任务外包给低价执行端；需要你亲自判断的部分留到收口。\n\n"
            "请按系统提示的格式输出任务清单（最多 20 个）。");
  EXPECT_EQ(calls[0].Binding, Lead());

  // Four subtasks, announced queued; the check last in its group; the
  // workers on the cheapest model.
  auto subs = Subtasks(r.ID);
  ASSERT_EQ(subs.size(), 4u);
  auto announced = events_->Payloads(kEventSubtask);
  // Later state changes may add events, so only the first four are compared; they must follow the
  // stored order.
  ASSERT_GE(announced.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto v = json::Parse(announced[i]);
    EXPECT_EQ(v->GetString("id"), subs[i].ID);
    EXPECT_EQ(v->GetString("state"), "queued");
  }
  // Index 2 follows from the expansion order: worker of s1, worker of s2, check of s2, then the
  // worker of the third item.
  EXPECT_EQ(subs[2].Role, "verify");
  EXPECT_EQ(subs[2].Title, "机验 · 交叉验证：修复登录超时");
  EXPECT_EQ(subs[2].Input, "true");
  EXPECT_EQ(subs[2].Expected, "exit 0");
  EXPECT_EQ(subs[2].GroupKey, "s2");
  // Expand binds only workers to a candidate, so a check has no model or account.
  EXPECT_TRUE(subs[2].Binding.IsZero());
  for (size_t i : {0, 1, 3}) {
    EXPECT_EQ(subs[i].Role, "worker");
    EXPECT_EQ(subs[i].Binding, (provider::Binding{"anthropic", "haiku45", "fast", anthropic_}));
    EXPECT_EQ(subs[i].Channel, "sub");
  }
  auto visible = store::GetTask(*store_, ctx_, subs[2].VisibleTaskID);  // the check waits for s2
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->State, "stopped");
  EXPECT_EQ(Trail(), std::vector<std::string>{
                         "拆分完成：4 个子任务（其中机验 1）· 路线 省（低价值工序外包，主执行端只读线索流）"});

  // The user message, the plan text and the lead's ledger line.
  auto msgs = store::ListMessages(*store_, ctx_, task_);
  // The lead's answer is kept in the run's Plan and not added to the conversation, so the user's
  // request is the only message.
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Role, "user");
  EXPECT_EQ((*msgs)[0].Blocks[0].Text, "修复登录超时");
  EXPECT_EQ((*msgs)[0].Origin.Binding(), Lead());
  EXPECT_NE(orch_->ActiveRun(task_)->Plan.find("```json"), std::string::npos);
  auto lines = Ledger();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Role, "lead");
  EXPECT_EQ(lines[0].RunID, r.ID);
  EXPECT_EQ(lines[0].Route, "eco");
  EXPECT_EQ(lines[0].Channel, "sub");
  EXPECT_EQ(lines[0].Tier, "local_est");  // sonnet5 has a catalog price
  EXPECT_GT(lines[0].Amount, 0);
}

// One item without id or verify shows three things at once: a worker for each of two vendors, the
// fallback group key g1, and the extra note about missing checks.
TEST_F(PlanningTest, AccurateRouteGivesOneWorkerPerVendor) {
  auto t = store::GetTask(*store_, ctx_, task_);
  // Saved on the task before the round starts, so the run picks up this route instead of the eco
  // route seen in the default test.
  t->RouteOverride = "acc";
  ASSERT_TRUE(store::SaveTask(*store_, ctx_, *t));
  script_.On("lead:plan:", [](const auto&) {
    return TextAnswer(R"({"subtasks":[{"title":"比对","input":"i","expected":"e","budget_cap":1,"timeout_sec":9}]})");
  });
  Make();
  task::Run r = RunPlanning();
  // Stops the test before subtasks are indexed, and prints the state and failure that explain why
  // planning did not succeed.
  ASSERT_TRUE(r.Failure.empty() && r.State != "planning") << r.State << " " << r.Failure;
  EXPECT_EQ(r.Route, "acc");
  auto subs = Subtasks(r.ID);
  ASSERT_EQ(subs.size(), 2u);
  // Tagged top/balance first, dearest first (an unpriced model counts as
  // dearest): openai's gpt6astra, then anthropic's fable51.
  EXPECT_EQ(subs[0].Title, "比对 · openai");
  EXPECT_EQ(subs[0].Binding, (provider::Binding{"openai", "gpt6astra", "std", openai_}));
  EXPECT_EQ(subs[1].Title, "比对 · anthropic");
  EXPECT_EQ(subs[1].Binding, (provider::Binding{"anthropic", "fable51", "std", anthropic_}));
  EXPECT_EQ(subs[0].GroupKey, "g1");
  EXPECT_EQ(Trail(), (std::vector<std::string>{
                         "拆分完成：2 个子任务（其中机验 0）· 路线 准（跨供应商交叉验证 + 机验，主执行端仲裁）",
                         "准路线没有机验条目：本轮不得标记为通过（FR-I-010）"}));
}

// Covers both bad plans and failed lead calls. In each case the run must end as failed, leave no
// subtasks, and release the task.
TEST_F(PlanningTest, RoundFailures) {
  struct Case {
    std::string name;
    testing::Answer answer;
    std::string failure;
    std::vector<std::string> notes;
    // Lines added by the case itself, not the ledger's total.
    size_t ledger_lines;
  };
  std::vector<Case> cases = {
      {"empty plan",
       [](const auto&) { return TextAnswer(R"({"subtasks":[]})"); },
       "plan_invalid: 清单为空",
       {"拆分清单校验未通过（FR-I-014，不派发）：\n- 清单为空", "本轮失败：plan_invalid: 清单为空"},
       1},
      {"no plan",
       [](const auto&) { return TextAnswer("nothing to split"); },
       "plan_invalid: no subtasks JSON block in lead output",
       {"拆分清单无法解析：no subtasks JSON block in lead output",
        "本轮失败：plan_invalid: no subtasks JSON block in lead output"},
       1},
      {"unauthorized write",
       [](const auto&) {
         // No write scope hook is set in this test, so the allowlist is empty and a plan naming
         // any target must be refused.
         return TextAnswer(
             R"({"subtasks":[{"id":"s1","input":"i","expected":"e","budget_cap":1,"timeout_sec":9,"writes":true,"write_path":"a.json"}]})");
       },
       "plan_invalid: s1: write path is not explicitly authorized",
       {"拆分清单校验未通过（FR-I-014，不派发）：\n- s1: write path is not explicitly authorized",
        "本轮失败：plan_invalid: s1: write path is not explicitly authorized"},
       1},
      {"lead quota",
       [](const auto&) { return ErrorAnswer("429 too many requests"); },
       "lead_quota: 429 too many requests",
       {"主执行端撞额度 / 限速，已停止当前路线；不自动更换主执行端（FR-I-030）",
        "本轮失败：lead_quota: 429 too many requests"},
       1},
      {"lead failure",
       [](const auto&) { return ErrorAnswer("engine crashed"); },
       "lead_failed: engine crashed",
       {"本轮失败：lead_failed: engine crashed"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh task per case keeps trails apart; the ledger is the project's.
    task_ = store::CreateTask(*store_, ctx_, project_, c.name)->ID;
    size_t before = Ledger().size();
    script_.On("lead:plan:", c.answer);
    Make();
    task::Run r = RunPlanning();
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Failure, c.failure);
    EXPECT_EQ(events_->States(r.ID).back(), "failed");
    EXPECT_EQ(Trail(), c.notes);
    // A lead call that came back with an error still adds its line, unlike the refused calls in
    // the hooks test.
    EXPECT_EQ(Ledger().size() - before, c.ledger_lines);
    EXPECT_TRUE(Subtasks(r.ID).empty());
    // Lets the round finish first; otherwise the next check could still see it as active.
    orch_->Wait();
    EXPECT_FALSE(orch_->ActiveRun(task_));
  }
  // The event log is shared by all five cases, so exactly one event proves that only the rate
  // limit raised it, not the plain engine failure or the bad plans.
  auto quota = events_->Payloads(kEventLeadQuota);
  ASSERT_EQ(quota.size(), 1u);
  EXPECT_NE(quota[0].find(R"("reason":"429 too many requests")"), std::string::npos);
}

// Each hook fails the round before the runner is reached, so neither runner calls nor ledger lines
// may grow. The after-call hook fires only for the egress refusal; the other two stop the round
// earlier.
TEST_F(PlanningTest, HooksAroundTheLeadCall) {
  struct Case {
    std::string name;
    BeforeCallHook before;
    EgressHook egress;
    WriteScopeHook scope;
    std::string failure;
    bool after_called;
  };
  // The generic parameter list lets the lambda fit the hook without repeating its signature. The
  // text is captured by value because the hook outlives this call.
  auto refuse = [](std::string text) { return [text](auto&&...) -> zek::Status { return Fail(Error(text)); }; };
  std::vector<Case> cases = {
      {"before call refuses", refuse("P2_CALL_LIMIT"), nullptr, nullptr, "P2_CALL_LIMIT", false},
      {"egress refuses", nullptr,
       [](const Ctx&, const task::Project&, const engine::Input&) -> Result<Egressed> {
         return Fail(Error("egress forbidden by project setting"));
       },
       nullptr, "engine: tool: 出站被工程设置挡下：egress forbidden by project setting", true},
      {"write policy fails", nullptr, nullptr,
       [](const Ctx&, const task::Project&) -> Result<std::vector<std::string>> {
         return Fail(Error("write policy too large"));
       },
       "write_policy: write policy too large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task_ = store::CreateTask(*store_, ctx_, project_, c.name)->ID;
    size_t before = Ledger().size();
    // The hook below holds references to these locals, so the round must be over before the
    // iteration ends; the Wait further down ensures that.
    std::vector<std::string> after_tags;
    std::mutex mu;
    Options o;
    o.BeforeCall = c.before;
    o.Egress = c.egress;
    o.WriteScope = c.scope;
    o.AfterCall = [&](const Ctx& ctx, const task::Task&, std::string_view tag, const engine::CallResult& res,
                      const zek::Error& err) {
      std::lock_guard lock(mu);
      // A refusal is not a cancellation: the hook gets a live context, an empty result and a set
      // error.
      EXPECT_FALSE(ctx.Done());
      EXPECT_TRUE(res.Text.empty());
      EXPECT_TRUE(err);
      after_tags.emplace_back(tag);
    };
    Make(o);
    // The runner is shared between cases, so the count is taken just before the round and must not
    // change.
    int64_t calls = static_cast<int64_t>(runner_->Snapshot().size());
    task::Run r = RunPlanning();
    // After this the hook can no longer run, so the tags are read below without the lock.
    orch_->Wait();
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Failure, c.failure);
    EXPECT_EQ(Ledger().size(), before);  // no ledger line for a refused call
    EXPECT_EQ(static_cast<int64_t>(runner_->Snapshot().size()), calls);
    EXPECT_EQ(after_tags.size(), c.after_called ? 1u : 0u);
    if (c.after_called) {
      EXPECT_EQ(after_tags[0], "lead:plan:" + r.ID);
    }
  }
}

// The scripted answer hangs, which keeps the round in its lead call while a second start, a stop
// and a recovery are tried.
TEST_F(PlanningTest, StoppedWhileTheLeadPlans) {
  Latch started;
  script_.On("lead:plan:", testing::Hang(&started));
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  ASSERT_TRUE(r);
  // Waiting for the latch makes sure the stop hits the running lead call rather than an earlier
  // step.
  ASSERT_TRUE(started.Wait());
  EXPECT_TRUE(orch_->ActiveRun(task_));
  EXPECT_TRUE(orch_->HasActiveRunInProject(ctx_, project_));
  EXPECT_FALSE(orch_->HasActiveRunInProject(ctx_, "other-project"));

  auto second = orch_->StartRound(ctx_, task_, "again");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrTaskHasRound));
  // The refused start must not leave its request in the conversation, so only the first message is
  // there.
  EXPECT_EQ(store::ListMessages(*store_, ctx_, task_)->size(), 1u);

  // The checks below follow without a Wait, so they also require the round to be fully wound up
  // when StopRound returns.
  ASSERT_TRUE(orch_->StopRound(r->ID));
  EXPECT_FALSE(orch_->ActiveRun(task_));
  task::Run stored = Stored(r->ID);
  EXPECT_EQ(stored.State, "cancelled");
  EXPECT_EQ(stored.Failure, "cancelled during planning");
  EXPECT_TRUE(Ledger().empty());  // recorded with the cancelled round's context
  EXPECT_TRUE(Trail().empty());   // a cancellation writes no note
  EXPECT_TRUE(Is(orch_->StopRound(r->ID).error(), ErrNoActiveRound));
  // Nothing is left to take up.
  EXPECT_EQ(*orch_->Recover(ctx_), 0);
}

// Four stored messages plus the new request make five. With a limit of 2 the excerpt must hold
// messages 2 and 3, and m1 must be absent.
TEST_F(PlanningTest, PromptCarriesHistoryAndTrail) {
  for (int i = 0; i < 4; ++i) {
    context::Message m;
    m.TaskID = task_;
    m.Role = i % 2 ? "assistant" : "user";
    std::string body = "m" + std::to_string(i);
    // One rune over the cap. With the joined code block the body has 604 runes, so the cut leaves
    // 600 x characters and drops the code.
    if (i == 3) body = std::string(601, 'x');
    // Text and code are joined by a newline, giving m2 and c2 on separate lines, while the image
    // block must vanish from the prompt.
    m.Blocks = {context::Block{"text", body, "", "", true}, context::Block{"image", "skip", "", "", false},
                context::Block{"code", "c" + std::to_string(i), "", "", false}};
    ASSERT_TRUE(store::AppendMessage(*store_, ctx_, m));
  }
  trail::Entry e;
  e.TaskID = task_;
  e.RunID = "earlier";
  e.Kind = "triplet";
  e.Conclusion = "earlier finding";
  ASSERT_TRUE(store::AppendTrail(*store_, ctx_, e));
  Options o;
  o.HistoryLimit = 2;
  Make(o);
  RunPlanning("next");
  std::string prompt = PlanPrompt();
  // The two newest earlier messages, oldest first; the round's own request left out.
  EXPECT_NE(prompt.find("## 任务对话摘录（此前）\n[user] m2\nc2\n[assistant] " + std::string(600, 'x') + "…\n\n"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("m1"), std::string::npos);
  EXPECT_NE(prompt.find("## 此前轮次的线索流（只读）\n## 线索流"), std::string::npos);
  EXPECT_NE(prompt.find("earlier finding"), std::string::npos);
}

// The sensitive word must be hidden from the runner but restored in the subtask and the saved
// plan. A placeholder that the hook does not know passes through unchanged.
TEST_F(PlanningTest, MaskedCallIsUnmaskedBeforeParsing) {
  Options o;
  o.Egress = [](const Ctx&, const task::Project&, const engine::Input& in) -> Result<Egressed> {
    // The input is copied before masking, so only the outgoing copy changes; the returned function
    // reverses the replacement on the answer.
    Egressed out{in, [](std::string_view s) { return text::ReplaceAll(s, "[SECRET_1]", "hunter2"); }};
    out.Input.Prompt = text::ReplaceAll(in.Prompt, "hunter2", "[SECRET_1]");
    return out;
  };
  script_.On("lead:plan:", [](const engine::FakeCall& c) {
    EXPECT_EQ(c.Input.Prompt.find("hunter2"), std::string::npos);
    EXPECT_NE(c.Input.Prompt.find("[SECRET_1]"), std::string::npos);
    return TextAnswer(
        R"({"subtasks":[{"id":"s1","input":"use [SECRET_1] and [UNKNOWN_9]","expected":"e","budget_cap":1,"timeout_sec":9}]})");
  });
  Make(o);
  task::Run r = RunPlanning("log in with hunter2");
  ASSERT_TRUE(r.Failure.empty() && r.State != "planning") << r.State << " " << r.Failure;
  EXPECT_EQ(Subtasks(r.ID)[0].Input, "use hunter2 and [UNKNOWN_9]");
  EXPECT_NE(orch_->ActiveRun(task_)->Plan.find("use hunter2"), std::string::npos);
}

// The lead still answers and its plan passes validation. The round fails only when Expand looks
// for workers, which is why the first trail note is the one about binding.
TEST_F(PlanningTest, EmptyPoolFailsTheRound) {
  ASSERT_TRUE(store::DeleteAccount(*store_, ctx_, anthropic_));
  ASSERT_TRUE(store::DeleteAccount(*store_, ctx_, openai_));
  Make();
  task::Run r = RunPlanning();
  EXPECT_EQ(r.Failure, "pool: 协作池为空：没有可用账号或目录里没有对应模型");
  EXPECT_EQ(Trail().front(), "无法按路线组建协作端：协作池为空：没有可用账号或目录里没有对应模型");
}

class WorkbenchPlanningTest : public PlanningTest {
 protected:
  // Writes the row directly, so a test can also store a snapshot that does not parse. It has to be
  // called before the round starts.
  void Workflow(std::string snapshot) {
    auto n = store::DB(*store_).Exec(
        ctx_, "INSERT INTO phase2_workflows (task_id, revision, snapshot, updated_at) VALUES (?, 1, ?, ?)",
        {task_, snapshot, "2026-01-01T00:00:00.000000000Z"});
    // A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(n) << n.error().Text();
  }
};

// The scope names a model other than the one the eco route picks by default, so seeing it on the
// workers proves the pool was filtered.
TEST_F(WorkbenchPlanningTest, ResearchOnlyWithTheAuthorisedModels) {
  Workflow(R"({"scope":{"models":[{"vendor":"openai","model":"gpt56luna","speed":"std","accountId":"acc-openai"}]}})");
  Options o;
  o.WriteScope = [](const Ctx&, const task::Project&) -> Result<std::vector<std::string>> {
    // A path is offered on purpose: the system prompt must still lack an allowlist, because
    // workbench tasks ignore the write scope.
    return std::vector<std::string>{"a.json"};
  };
  script_.On("lead:plan:", [](const auto&) {
    // The verify field holds only blanks, which the workbench rule accepts as no check.
    return TextAnswer(R"({"subtasks":[{"input":"i","expected":"e","budget_cap":1,"timeout_sec":9,"verify":"  "}]})");
  });
  Make(o);
  task::Run r = RunPlanning();
  ASSERT_TRUE(r.Failure.empty() && r.State != "planning") << r.State << " " << r.Failure;
  std::string system = runner_->Snapshot()[0].Input.System;
  EXPECT_NE(system.find("\nThis is an ZEK Phase 2 workflow: research and propose only."), std::string::npos);
  EXPECT_EQ(system.find("allowlist"), std::string::npos);
  for (const auto& s : Subtasks(r.ID)) {
    // Checks carry no binding, so the model is compared for workers alone.
    if (s.Role == "worker") {
      EXPECT_EQ(s.Binding.Model, "gpt56luna");
    }
  }
}

TEST_F(WorkbenchPlanningTest, ChecksAndWritesAreRefused) {
  // The empty model list would also empty the pool, so the expected text shows that the scope rule
  // is applied first.
  Workflow(R"({"scope":{"models":[]}})");
  Make();
  task::Run r = RunPlanning();  // the demo plan carries a check
  EXPECT_EQ(r.Failure, "P2_SCOPE: collaboration may only research; execution belongs to the authorized workflow");
}

// The workflow is read while the request is being built, so the round must fail without a single
// runner call. Only the prefix is compared, leaving the parser's own wording free to change.
TEST_F(WorkbenchPlanningTest, UnreadableWorkflowFailsTheRound) {
  Workflow("not json");
  Make();
  task::Run r = RunPlanning();
  EXPECT_EQ(r.State, "failed");
  EXPECT_TRUE(text::HasPrefix(r.Failure, "store: ")) << r.Failure;
  EXPECT_EQ(runner_->Snapshot().size(), 0u);
}

}  // namespace
}  // namespace zek::orchestrator
