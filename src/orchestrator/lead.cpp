// The engine slot and the lead's calls with the hooks around them.
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

// Keeps the engine runner behind a mutex so it can be swapped during rounds, and takes a lead call
// through the BeforeCall hook, the egress step, the runner, the AfterCall hook and the usage
// record. Current hands out its own reference, so a call in progress keeps its runner alive
// through a Replace.
std::shared_ptr<engine::Runner> EngineSlot::Current() {
  std::lock_guard lock(mu_);
  return runner_;
}

void EngineSlot::Replace(std::shared_ptr<engine::Runner> r) {
  std::lock_guard lock(mu_);
  runner_ = r ? std::move(r) : std::make_shared<engine::NotConnected>();
}

// On failure the returned err is set and the run has already been failed here, except for a
// cancelled engine call, which is returned without FailRun.
LeadReply Planner::CallLead(RunCtl& rc, const LeadCall& c) {
  const Options& opts = rec_.opts;
  LeadReply out;
  if (opts.BeforeCall) {
    if (auto ok = opts.BeforeCall(rc.ctx, c.task, c.lead, c.tag); !ok) {
      rec_.FailRun(rc, ok.error().Text());
      out.err = ok.error();
      return out;
    }
  }
  engine::Input in;
  in.System = c.system;
  in.Prompt = c.prompt;
  in.WorkDir = c.project.RootPath;
  in.Timeout = opts.LeadTimeout;
  in.ReadOnly = true;
  in.Tag = c.tag;
  auto sent = rec_.Egress(rc.ctx, c.project, in);
  if (!sent) {
    // AfterCall also hears of a send that egress refused, with an empty result. It gets a fresh
    // Ctx, so cancelling the round doesn't cancel the hook's context.
    if (opts.AfterCall) opts.AfterCall(Ctx(), c.task, c.tag, engine::CallResult{}, sent.error());
    out.err =
        engine::MakeError(std::string(task::kFailTool), "出站被工程设置挡下：" + sent.error().Text(), sent.error());
    rec_.FailRun(rc, out.err.Text());
    return out;
  }
  out.unmask = sent->Unmask;
  engine::Outcome o = engine_.Current()->Run(rc.ctx, c.lead, sent->Input, {});
  out.result = std::move(o.Result);
  out.err = std::move(o.Err);
  if (opts.AfterCall) opts.AfterCall(Ctx(), c.task, c.tag, out.result, out.err);
  task::Run r = rc.Snapshot();
  rec_.Record(rc.ctx, "", ledger::kRoleLead, c.channel, c.project, c.task, r, c.lead, out.result.Usage);
  if (out.err && !out.Cancelled()) {
    auto kind = engine::Classify(out.err);
    // Budget and rate failures also emit an event and leave a note before the run fails.
    if (kind == task::kFailBudget || kind == task::kFailRate) {
      rec_.Emit(kEventLeadQuota, LeadQuotaEvent{c.task.ID, r.ID, out.err.Text()});
      rec_.Note(rc.ctx, r, "主执行端撞额度 / 限速，已停止当前路线；不自动更换主执行端（FR-I-030）");
      rec_.FailRun(rc, "lead_quota: " + out.err.Text());
    } else {
      rec_.FailRun(rc, "lead_failed: " + out.err.Text());
    }
  }
  return out;
}

}  // namespace zek::orchestrator::detail
