/*
 * Tests the closing phase on two levels. CloseSystem and ClosePrompt are compared directly with
 * their full texts, then whole rounds run with a scripted answer for tags starting with
 * "lead:close:". Those rounds are judged by the stored run, the messages and trail, and the
 * prompts the fake runner recorded.
 */
#include <gtest/gtest.h>

#include "orchestrator/internal.h"
#include "orchestrator/testutil_test.h"

namespace zek::orchestrator {
namespace {

using testing::TextAnswer;

// The texts are spelled out here and not taken from the code under test, so a changed instruction
// shows up as a failure. An unknown route yields the base text, even with lacks_check set.
TEST(CloseSystem, ByRoute) {
  const std::string base =
      "你是 ZEK 作业模式 M1 的主执行端（lead）。现在是「收口」阶段：\n"
      "- 你的唯一输入是线索流（各任务的结论 / 证据指针 / "
      "代价）与失败清单；任务原文不在你的上下文里，需要时只能引用证据指针。"
      "\n- 失败清单里的任务没有回来，结论不得建立在它们之上；请明确写出哪些部分因此缺失。\n"
      "- 不修改任何文件；只输出汇总或仲裁结论。";
  EXPECT_EQ(detail::CloseSystem("eco", true),
            base + "\n- 本轮是「省」路线：低价值工序已外包，请只读线索流做汇总，不要重新检索或扫描。");
  EXPECT_EQ(detail::CloseSystem("fast", false),
            base + "\n- 本轮是「快」路线：任务并行完成，请只做汇总收口，不要重做任务的工作。");
  EXPECT_EQ(detail::CloseSystem("other", true), base);
  // With a check present the text ends after the instruction to report checks and model
  // conclusions separately; the order not to mark the round as passed is absent.
  std::string acc = detail::CloseSystem("acc", false);
  EXPECT_TRUE(text::HasSuffix(acc, "请把机验结果与模型结论分开陈述。"));
  EXPECT_EQ(detail::CloseSystem("acc", true),
            acc + "\n- 本轮没有机验条目：按规则本轮**不得标记为通过**，请在结论开头明确写出「机验缺失，未通过」。");
  EXPECT_EQ(detail::ClosePrompt("goal", "digest"),
            "## 任务目标（用户本轮请求）\ngoal\n\ndigest\n\n请给出本轮的收口结论。");
}

class ClosingTest : public testing::RoundFixture {};

TEST_F(ClosingTest, SummaryAndMessage) {
  Plan({"{}"});
  script_.On("lead:close:", [](const auto&) {
    engine::CallResult r;
    // Only whitespace: trimming leaves nothing, so both the summary and the message must carry the
    // placeholder.
    r.Text = " \n\t ";
    r.Compacted = true;
    // The message takes over the known flag and the four token counts; amount, currency and tier
    // have no place in its usage, as the comparison below shows.
    r.Usage = engine::Usage{true, 11, 22, 33, 44, 0.5, "USD", "official"};
    return engine::Outcome{r, {}};
  });
  Make();
  auto r = orch_->StartRound(ctx_, task_, "wrap up");
  orch_->Wait();
  task::Run done = Stored(r->ID);
  EXPECT_EQ(done.State, "done");
  EXPECT_EQ(done.Summary, "（主执行端没有返回内容）");
  auto msgs = store::ListMessages(*store_, ctx_, task_);
  const auto& m = msgs->back();
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_EQ(m.Blocks[0].Text, "（主执行端没有返回内容）");
  EXPECT_TRUE(m.Blocks[0].Portable);
  EXPECT_EQ(m.Origin, (context::Origin{"anthropic", "sonnet5", "std", anthropic_, "sub"}));
  EXPECT_EQ(m.Usage, (context::Usage{true, 11, 22, 33, 44}));
  auto notes = Trail();
  // Guards the index size() - 2 below, which would wrap around on a list with fewer than two
  // entries.
  ASSERT_GE(notes.size(), 2u);
  // The order is part of the expectation: the compaction note is written before the note that
  // closing is complete.
  EXPECT_EQ(notes[notes.size() - 2], "主执行端报告发生过自动压缩（PRV-005b：只记录，不还原）");
  EXPECT_EQ(notes.back(), "收口完成");

  // The closing call saw this round's trail only.
  for (const auto& c : runner_->Snapshot()) {
    if (!text::HasPrefix(c.Input.Tag, "lead:close:")) continue;
    EXPECT_TRUE(text::HasPrefix(c.Input.Prompt, "## 任务目标（用户本轮请求）\nwrap up\n\n## 线索流"));
    EXPECT_NE(c.Input.Prompt.find("（统计：三元组 1 · 机验 0 · 失败 0）"), std::string::npos) << c.Input.Prompt;
    EXPECT_EQ(c.Input.System, detail::CloseSystem("eco", false));
  }
}

TEST_F(ClosingTest, AccurateRoundWithoutACheckOfItsOwn) {
  // A machine check of an earlier round does not count.
  trail::Entry old;
  // The entry has the right task and the right kind, and differs only in its run. It would hide
  // the missing check if the closing looked at the task's trail as a whole.
  old.TaskID = task_;
  old.RunID = "earlier-round";
  old.Kind = "verify";
  old.Conclusion = "机验通过（exit 0）";
  ASSERT_TRUE(store::AppendTrail(*store_, ctx_, old));
  auto t = store::GetTask(*store_, ctx_, task_);
  t->RouteOverride = "acc";
  ASSERT_TRUE(store::SaveTask(*store_, ctx_, *t));
  Plan({"{}"});
  script_.On("lead:close:", [](const auto&) { return TextAnswer("closing"); });
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  orch_->Wait();
  EXPECT_EQ(Stored(r->ID).State, "done");
  for (const auto& c : runner_->Snapshot()) {
    // The closing instructions must be those for a round without a check, although the trail holds
    // a passed one.
    if (text::HasPrefix(c.Input.Tag, "lead:close:")) {
      EXPECT_EQ(c.Input.System, detail::CloseSystem("acc", true));
    }
  }
}

// The lead's error has to end the round as failed, with no summary stored and no chat message
// announced.
TEST_F(ClosingTest, LeadFailsWhileClosing) {
  Plan({"{}"});
  script_.On("lead:close:", [](const auto&) { return testing::ErrorAnswer("exit status 2"); });
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  orch_->Wait();
  task::Run failed = Stored(r->ID);
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Failure, "lead_failed: exit status 2");
  EXPECT_TRUE(failed.Summary.empty());
  EXPECT_TRUE(events_->Payloads(kEventChatMessage).empty());
}

}  // namespace
}  // namespace zek::orchestrator
