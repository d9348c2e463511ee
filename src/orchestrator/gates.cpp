// The gate view: what the project and the task have spent and reserved, the
// dispatch gates computed from it, and the budget limits of plan validation.
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

// Tries three sources for each line in turn: a stated official or manual amount, a catalog price
// from its tokens, then the amount of another known tier. A line none of them covers adds to the
// uncovered count and not to the sum.
Spend EstimateSpend(const provider::Catalog& catalog, const std::vector<ledger::Entry>& entries) {
  Spend s;
  auto add = [&](std::string_view currency, double amount) {
    // The first currency met is kept for the whole call and nothing is converted, so the order of
    // lines matters: 2 CNY followed by 3 USD gives a sum of 2 CNY and one uncovered line.
    if (s.currency.empty()) s.currency = std::string(currency);
    if (currency == s.currency) {
      s.sum += amount;
    } else {
      ++s.uncovered;
    }
  };
  for (const auto& e : entries) {
    if ((e.Tier == ledger::kTierOfficial || e.Tier == ledger::kTierManual) && e.Amount > 0 && !e.Currency.empty()) {
      add(e.Currency, e.Amount);
      continue;
    }
    // Tokens come before the line's own estimate, so a local estimate with both tokens and an
    // amount takes the catalog price when there is one.
    if (e.TokensIn > 0 || e.TokensOut > 0) {
      auto est = ledger::Estimate(catalog, e.Binding.Model, e.TokensIn, e.TokensOut);
      if (est.Tier != ledger::kTierUnknown) {
        add(est.Currency, est.Amount);
        continue;
      }
    }
    if (e.Tier != ledger::kTierUnknown && e.Amount > 0 && (s.currency.empty() || e.Currency == s.currency)) {
      s.sum += e.Amount;
      s.currency = e.Currency;
    } else {
      ++s.uncovered;
    }
  }
  return s;
}

Gates ComputeGates(store::Store& st, const provider::Catalog& catalog, const Ctx& ctx, const task::Project& p,
                   const task::Task& t, std::string_view run_id) {
  Gates g;
  g.TaskID = t.ID;
  g.RunID = std::string(run_id);
  g.Tier = std::string(ledger::kTierLocalEst);
  g.SubtaskCap = p.SubtaskCap;

  auto res = store::M1Reservations(st, ctx, p.ID, t.ID);
  store::M1Reservation held = res ? *res : store::M1Reservation{};
  g.Concurrency.Cap = p.Concurrency < 1 ? 2 : static_cast<double>(p.Concurrency);
  // When the reservations can't be read, use is set to the cap, which closes the concurrency gate.
  g.Concurrency.Used = res ? static_cast<double>(held.Running) : g.Concurrency.Cap;
  g.Concurrency.Closed = g.Concurrency.Used >= g.Concurrency.Cap;

  auto ledger_lines = store::ListLedgerByProject(st, ctx, p.ID);
  std::vector<ledger::Entry> lines;
  if (ledger_lines) lines.assign(ledger_lines->begin(), ledger_lines->end());
  Spend project = EstimateSpend(catalog, lines);
  g.Currency = project.currency;
  g.Uncovered = project.uncovered;
  // Reservations count as used: with a cap of 10, 6 spent and 4 reserved close the gate. A cap of
  // 0 leaves it open.
  g.Project.Used = project.sum + held.Project;
  g.Project.Cap = p.BudgetCap;
  g.Project.Closed = g.Project.Cap > 0 && g.Project.Used >= g.Project.Cap;

  double task_spend = 0;
  for (const auto& e : lines) {
    if (e.TaskID == t.ID) task_spend += EstimateSpend(catalog, {e}).sum;
  }
  g.Task.Used = task_spend + held.Task;
  g.Task.Cap = t.BudgetCap;
  g.Task.Closed = g.Task.Cap > 0 && g.Task.Used >= g.Task.Cap;
  return g;
}

PlanLimits Planner::Limits(const Ctx& ctx, const task::Project& p, const task::Task& t, std::string_view route,
                           int64_t vendors) {
  Gates g = ComputeGates(rec_.st, rec_.Catalog(), ctx, p, t, "");
  PlanLimits l;
  l.MaxSubtasks = rec_.opts.MaxSubtasks;
  if (p.BudgetCap > 0) {
    // What is left goes negative once use exceeds the cap. The flag tells a real limit from a
    // project without one, where the amount is not set.
    l.ProjectLeft = p.BudgetCap - g.Project.Used;
    l.HasProjectLeft = true;
  }
  if (t.BudgetCap > 0) {
    l.TaskLeft = t.BudgetCap - g.Task.Used;
    l.HasTaskLeft = true;
  }
  l.SubtaskCap = p.SubtaskCap;
  l.Route = std::string(route);
  l.Vendors = vendors;
  return l;
}

}  // namespace zek::orchestrator::detail

namespace zek::orchestrator {

ZEK_JSON_CODEC_DEFINE(Gate)
ZEK_JSON_CODEC_DEFINE(Gates)
ZEK_JSON_CODEC_DEFINE(RoundStatus)

}  // namespace zek::orchestrator
