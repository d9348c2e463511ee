// Lead calls with the hooks around them, trail entries, ledger lines and the
// channel of an account.
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {
constexpr int kTrailTries = 5;
constexpr auto kTrailBusyStep = std::chrono::milliseconds(20);
}  // namespace

bool isBusy(const zek::Error& err) {
  if (!err) return false;
  std::string lower = text::ToLower(err.Text());
  return text::Contains(lower, "locked") || text::Contains(lower, "busy");
}

std::shared_ptr<engine::Runner> Impl::runner() {
  std::lock_guard lock(runnerMu);
  return runner_;
}

void Impl::setRunner(std::shared_ptr<engine::Runner> r) {
  std::lock_guard lock(runnerMu);
  runner_ = r ? std::move(r) : std::make_shared<engine::NotConnected>();
}

Result<Egressed> Impl::egress(const Ctx& ctx, const task::Project& p, const engine::Input& in) {
  if (!opts.Egress) return Egressed{in, {}};
  return opts.Egress(ctx, p, in);
}

provider::Binding Impl::lead(const Ctx& ctx, const task::Project& p, const task::Task& t) {
  if (!opts.Lead) return task::EffectiveEngine(p, t);
  return opts.Lead(ctx, p, t);
}

LeadReply Impl::callLead(RunCtl& rc, const LeadCall& c) {
  LeadReply out;
  if (opts.BeforeCall) {
    if (auto ok = opts.BeforeCall(rc.ctx, c.task, c.lead, c.tag); !ok) {
      failRun(rc, ok.error().Text());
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
  auto sent = egress(rc.ctx, c.project, in);
  if (!sent) {
    if (opts.AfterCall) opts.AfterCall(Ctx(), c.task, c.tag, engine::CallResult{}, sent.error());
    out.err =
        engine::MakeError(std::string(task::kFailTool), "出站被工程设置挡下：" + sent.error().Text(), sent.error());
    failRun(rc, out.err.Text());
    return out;
  }
  out.unmask = sent->Unmask;
  engine::Outcome o = runner()->Run(rc.ctx, c.lead, sent->Input, {});
  out.result = std::move(o.Result);
  out.err = std::move(o.Err);
  if (opts.AfterCall) opts.AfterCall(Ctx(), c.task, c.tag, out.result, out.err);
  task::Run r = rc.snapshot();
  record(rc.ctx, "", ledger::kRoleLead, c.channel, c.project, c.task, r, c.lead, out.result.Usage);
  if (out.err && !out.Cancelled()) {
    auto kind = engine::Classify(out.err);
    if (kind == task::kFailBudget || kind == task::kFailRate) {
      emit(kEventLeadQuota, LeadQuotaEvent{c.task.ID, r.ID, out.err.Text()});
      note(rc.ctx, r, "主执行端撞额度 / 限速，已停止当前路线；不自动更换主执行端（FR-I-030）");
      failRun(rc, "lead_quota: " + out.err.Text());
    } else {
      failRun(rc, "lead_failed: " + out.err.Text());
    }
  }
  return out;
}

ledger::Entry Impl::record(const Ctx& ctx, std::string_view subtask_id, std::string_view role, std::string_view channel,
                           const task::Project& p, const task::Task& t, const task::Run& r, const provider::Binding& b,
                           const engine::Usage& u) {
  ledger::Entry e;
  e.ProjectID = p.ID;
  e.TaskID = t.ID;
  e.RunID = r.ID;
  e.SubtaskID = std::string(subtask_id);
  e.Role = std::string(role);
  e.Route = r.Route;
  e.Binding = b;
  e.Channel = std::string(channel);
  if (u.Known) {
    e.TokensIn = u.InputTokens;
    e.TokensOut = u.OutputTokens;
  }
  // Priced as the core's lead lines (app's recordLeadCost) but for one case:
  // a cost the engine reported without token counts is kept here, since the
  // budget gates sum a round's lines; the core records such a call
  // "unknown".
  if (u.Tier == engine::kTierOfficial && u.Amount > 0) {
    e.Amount = u.Amount;
    e.Currency = u.Currency;
    e.Tier = std::string(ledger::kTierOfficial);
  } else if (u.Known) {
    auto est = ledger::Estimate(b.Model, e.TokensIn, e.TokensOut);
    e.Amount = est.Amount;
    e.Currency = est.Currency;
    e.Tier = est.Tier;
  } else {
    e.Tier = std::string(ledger::kTierUnknown);
  }
  auto stored = store::RecordLedger(st, ctx, e);
  if (!stored) {
    LogDropped(stored.error(), "orchestrator: ledger line");
    return e;
  }
  return *stored;
}

void Impl::addTrail(const Ctx& ctx, std::string_view task_id, std::string_view run_id, std::string_view subtask_id,
                    trail::Entry tmpl) {
  tmpl.TaskID = std::string(task_id);
  tmpl.RunID = std::string(run_id);
  tmpl.SubtaskID = std::string(subtask_id);
  zek::Error last;
  for (int n = 1; n <= kTrailTries; ++n) {
    auto stored = store::AppendTrail(st, ctx, tmpl);
    if (stored) {
      emit(kEventTrail, *stored);
      return;
    }
    last = stored.error();
    if (!isBusy(last)) break;
    std::this_thread::sleep_for(kTrailBusyStep * n);
  }
  Logf("orchestrator: trail append failed (task={} run={} sub={} kind={}): {}", task_id, run_id, subtask_id, tmpl.Kind,
       last);
  emit(kEventAlert, AlertEvent{std::string(task_id), std::string(run_id), std::string(subtask_id),
                               "线索流写入失败：" + last.Text()});
}

void Impl::note(const Ctx& ctx, const task::Run& r, std::string text) {
  addTrail(ctx, r.TaskID, r.ID, "", noteEntry(std::move(text)));
}

provider::Channel Impl::channelOf(const Ctx& ctx, std::string_view account_id) {
  if (auto accounts = store::ListAccounts(st, ctx); accounts) {
    for (const auto& a : *accounts) {
      if (a.ID == account_id) return a.Channel;
    }
  }
  return std::string(provider::kChannelSub);
}

}  // namespace zek::orchestrator::detail
