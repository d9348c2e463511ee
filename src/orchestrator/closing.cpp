// The closing phase: the arbitration of competing writes on the accurate
// route, then the lead's closing conclusion over the round's trail, stored
// as the round's summary and as an assistant message.
#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {

// Shared by all routes. closing_test.cpp holds its own copy of this text, so a change here has to
// be made there as well.
constexpr std::string_view kCloseBase =
    "你是 ZEK 作业模式 M1 的主执行端（lead）。现在是「收口」阶段：\n"
    "- 你的唯一输入是线索流（各任务的结论 / 证据指针 / "
    "代价）与失败清单；任务原文不在你的上下文里，需要时只能引用证据指针。\n"
    "- 失败清单里的任务没有回来，结论不得建立在它们之上；请明确写出哪些部分因此缺失。\n"
    "- 不修改任何文件；只输出汇总或仲裁结论。";

}  // namespace

// Adds the route's paragraph to the base text; an unknown route gets the base alone. lacks_check
// has an effect on the accurate route only, where it adds the order to state that the round did
// not pass.
std::string CloseSystem(std::string_view route, bool lacks_check) {
  std::string out(kCloseBase);
  if (route == task::kRouteAcc) {
    out += "\n- 本轮是「准」路线：同一任务由 ≥2 个不同供应商交叉执行。请逐组比对结论、指出分歧与反例，给出你的仲裁。";
    out +=
        "\n- "
        "模型之间互相认同不构成验证：只有「机验」条目（可执行检查的退出码）通过才算机验通过；请把机验结果与模型结论分开"
        "陈述。";
    if (lacks_check)
      out += "\n- 本轮没有机验条目：按规则本轮**不得标记为通过**，请在结论开头明确写出「机验缺失，未通过」。";
  } else if (route == task::kRouteEco) {
    out += "\n- 本轮是「省」路线：低价值工序已外包，请只读线索流做汇总，不要重新检索或扫描。";
  } else if (route == task::kRouteFast) {
    out += "\n- 本轮是「快」路线：任务并行完成，请只做汇总收口，不要重做任务的工作。";
  }
  return out;
}

std::string ClosePrompt(std::string_view goal, std::string_view digest) {
  return "## 任务目标（用户本轮请求）\n" + std::string(goal) + "\n\n" + std::string(digest) +
         "\n\n请给出本轮的收口结论。";
}

// Returns true with the report filled in, which may be empty. On false the run has already been
// cancelled or failed here, so the caller must simply return.
bool Round::Arbitrate(RunCtl& rc, const provider::Channel& channel, const task::Project& p, const task::Task& t,
                      const provider::Binding& lead_binding, std::string& report) {
  const task::Run r = rc.Snapshot();
  // Lets the write arbitration call the lead without knowing the planner. It captures locals by
  // reference and is therefore valid only during this call.
  AskLead ask = [&](std::string system, std::string prompt, std::string tag) -> Result<std::string> {
    LeadReply reply = planner_.CallLead(
        rc, LeadCall{channel, std::move(system), std::move(prompt), p, t, lead_binding, std::move(tag)});
    if (reply.err) return Fail(reply.err);
    // Masked values in the reply are put back before the arbitration reads it, if the call masked
    // any.
    return reply.unmask ? reply.unmask(reply.result.Text) : reply.result.Text;
  };
  auto arbitrated = writes_.ArbitrateWrites(rc.ctx, r, p, lead_binding, ask);
  if (arbitrated) {
    report = std::move(*arbitrated);
    return true;
  }
  const zek::Error& err = arbitrated.error();
  const BatchNote* batch = As<BatchNote>(err);
  trail::Entry e;
  e.Kind = std::string(trail::kKindFailure);
  e.Conclusion = "准路线仲裁停止：" + err.Text() + "\n" + (batch ? batch->Text : std::string());
  e.Origin.Role = "arbiter";
  // Uses a fresh context: rc.ctx may be the very one whose cancellation ended the arbitration, and
  // the entry should still be stored.
  rec_.AddTrail(Ctx(), r.TaskID, r.ID, "", std::move(e));
  // Keeps a stopped round apart from a broken one: a cancellation ends the run as cancelled, any
  // other error as failed with the error's text.
  if (Is(err, kCanceled)) {
    rec_.CancelRun(rc, "cancelled during arbitration");
  } else {
    rec_.FailRun(rc, "arbitration: " + err.Text());
  }
  return false;
}

// Arbitration comes first because its trail entries and its report belong to what the closing
// covers. The message is stored and the summary set before the move to done, so whoever sees the
// done state finds both.
void Round::CloseRound(RunCtl& rc, const provider::Channel& channel, const task::Project& p, const task::Task& t,
                       const provider::Binding& lead_binding) {
  task::Run r = rc.Snapshot();
  std::string report;
  if (!Arbitrate(rc, channel, p, t, lead_binding, report)) return;
  auto entries = store::ListTrail(rec_.st, rc.ctx, t.ID);
  if (!entries) return rec_.FailRun(rc, "store: " + entries.error().Text());
  bool lacks_check = false;
  if (r.Route == task::kRouteAcc) {
    // Assumes a missing check until an entry of this very run proves otherwise. The trail spans
    // the whole task, hence the comparison of run ids. A check that ran and did not pass still
    // counts as present, as its kind is verify too.
    lacks_check = true;
    for (const auto& e : *entries) {
      if (e.RunID == r.ID && e.Kind == trail::kKindVerify) lacks_check = false;
    }
  }
  LeadReply reply = planner_.CallLead(
      rc, LeadCall{channel, CloseSystem(r.Route, lacks_check), ClosePrompt(r.Prompt, trail::ForLead(*entries, r.ID)), p,
                   t, lead_binding, "lead:close:" + r.ID});
  // Only a cancellation is ended here. After another error the round still ends as failed, with
  // the "lead_failed: " text that closing_test.cpp expects, so a second FailRun has no place here.
  if (reply.err) {
    if (reply.Cancelled()) rec_.CancelRun(rc, "cancelled during closing");
    return;
  }
  std::string summary(text::TrimSpace(reply.result.Text));
  if (!report.empty()) summary = report + "\n\n" + summary;
  // Reached with an empty text only if there is no report and the lead returned nothing but
  // whitespace.
  if (summary.empty()) summary = "（主执行端没有返回内容）";

  context::Message m;
  m.TaskID = t.ID;
  m.Role = std::string(context::kRoleAssistant);
  m.Blocks = {context::Block{std::string(context::kBlockText), summary, "", "", true}};
  m.Origin =
      context::Origin{lead_binding.Vendor, lead_binding.Model, lead_binding.Speed, lead_binding.AccountID, channel};
  const auto& u = reply.result.Usage;
  m.Usage = context::Usage{u.Known, u.InputTokens, u.OutputTokens, u.CacheRead, u.CacheCreate};
  auto stored = store::AppendMessage(rec_.st, rc.ctx, std::move(m));
  if (!stored) return rec_.FailRun(rc, "store: " + stored.error().Text());
  rec_.Emit(kEventChatMessage, *stored);
  {
    // r is a snapshot, so the summary has to go into the shared run under its lock. This must
    // happen before Transition.
    std::lock_guard lock(rc.mu);
    rc.run.Summary = summary;
  }
  if (reply.result.Compacted) rec_.Note(rc.ctx, r, "主执行端报告发生过自动压缩（PRV-005b：只记录，不还原）");
  rec_.Note(rc.ctx, r, "收口完成");
  rec_.Transition(rc, task::kRunDone);
}

}  // namespace zek::orchestrator::detail
