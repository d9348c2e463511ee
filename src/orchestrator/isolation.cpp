// Isolation warnings: once per vendor and round, a worker dispatched on a
// vendor without a passing sign-in isolation record is audited and
// announced.
#include <fmt/format.h>

#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {

// Picks out workers with a bound vendor, claims the vendor in the round's warned set, asks the
// verifier about it, and sends the first warning out both as an audit line and as an
// IsolationEvent. Neither path holds the dispatch back: both carry a blocked value of false.
struct IsolationEvent {
  std::string TaskID, RunID, Vendor, Item, Reason;
  bool Blocked = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &IsolationEvent::TaskID), json::F("runId", &IsolationEvent::RunID),
                      json::F("vendor", &IsolationEvent::Vendor), json::F("item", &IsolationEvent::Item),
                      json::F("reason", &IsolationEvent::Reason), json::F("blocked", &IsolationEvent::Blocked)};
  }
};

}  // namespace

void Dispatcher::WarnIsolation(const Ctx& ctx, RunCtl& rc, const task::Subtask& s) {
  if (s.Role != task::kRoleWorker || s.Binding.Vendor.empty()) return;
  task::Run r;
  {
    std::lock_guard lock(rc.mu);
    // Insert tests and claims in one step under rc.mu, so two workers of one vendor can't both
    // warn. The claim comes before the check, so a vendor found without warnings isn't asked about
    // again this round.
    if (!rc.warned.insert(s.Binding.Vendor).second) return;
    r = rc.run;
  }
  auto warnings = verify_->IsolationWarnings({s.Binding.Vendor});
  if (warnings.empty()) return;
  const auto& w = warnings.front();
  // The audit's result goes to LogDropped instead of ending the call, so the event below doesn't
  // depend on it.
  LogDropped(rec_.st.Audit(ctx, "orch.isolation_warning", r.TaskID,
                           fmt::format("run={} vendor={} account={} reason={} blocked=false", r.ID, w.Vendor,
                                       s.Binding.AccountID, w.Reason)),
             "orchestrator: isolation warning audit");
  rec_.Emit(kEventIsolation, IsolationEvent{r.TaskID, r.ID, w.Vendor, w.Item, w.Reason, false});
}

}  // namespace zek::orchestrator::detail
