// Round controls and the status view: pausing and resuming a round's
// dispatching, cancelling and retrying one subtask, and the view of a
// task's latest round.
#include <fmt/format.h>

#include "orchestrator/internal.h"

namespace zek::orchestrator {
namespace detail {

// Returns shared ownership, so the control block stays valid after mu_ is released, even if the
// round is dropped from the map meanwhile. Null means that the round is not active in this
// process.
std::shared_ptr<RunCtl> Round::FindRun(std::string_view run_id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(std::string(run_id));
  return it == runs_.end() ? nullptr : it->second;
}

// The flag is changed in memory under the lock, while saving and announcing work on a copy outside
// it. A failed save is only logged: the running loop goes by the flag in memory, so the call still
// succeeds.
zek::Status Round::SetPaused(std::string_view run_id, bool paused) {
  auto rc = FindRun(run_id);
  if (!rc) return Fail(ErrNoActiveRound);
  task::Run copy;
  {
    std::lock_guard lock(rc->mu);
    rc->paused = paused;
    rc->run.Paused = paused;
    copy = rc->run;
  }
  LogDropped(store::SaveRun(rec_.st, Ctx(), copy), "orchestrator: round " + copy.ID + " pause flag");
  rec_.EmitRound(copy);
  // The dispatch loop may be asleep; without the wake-up a resumed round would not notice that it
  // may claim again.
  rc->wake.Send();
  return Ok();
}

// A subtask with a control block is stopped through it, and its runner writes the final state. Any
// other subtask must still be queued and is set to cancelled right here. claimMu keeps the
// dispatcher from claiming it in between.
Result<task::Subtask> Round::Cancel(const Ctx& ctx, std::string_view subtask_id) {
  std::unique_lock dispatch(dispatcher_.claimMu);
  task::Subtask sub = ZEK_TRY(store::GetSubtask(rec_.st, ctx, subtask_id));
  auto rc = FindRun(sub.RunID);
  std::shared_ptr<SubCtl> sc;
  if (rc) {
    std::lock_guard lock(rc->mu);
    if (auto it = rc->subs.find(sub.ID); it != rc->subs.end()) sc = it->second;
  }
  if (sc) {
    // Has to be set before cancel(), so that whoever ends the subtask can already tell a user's
    // request from a stopped round.
    sc->byUser = true;
    sc->cancel();
    // Waiting may take as long as the subtask needs to wind down. With the lock still held, every
    // other Cancel or Retry would be stuck behind it.
    dispatch.unlock();
    sc->done.Wait();
    // Read again, because the copy from the start of the call predates the cancellation.
    return store::GetSubtask(rec_.st, ctx, subtask_id);
  }
  if (sub.State != task::kSubQueued) return Fail(Errorf("{}: subtask is {}", ErrNotAllowed, sub.State));
  sub.State = std::string(task::kSubCancelled);
  sub.FailureKind.clear();
  sub.FailureMsg = "cancelled before dispatch";
  ZEK_TRY(store::SaveSubtask(rec_.st, ctx, sub));
  rec_.AddTrail(ctx, sub.TaskID, sub.RunID, sub.ID, SubtaskEntry(trail::kKindFailure, "已取消（未派发）", sub));
  rec_.Emit(kEventSubtask, sub);
  if (rc) rc->wake.Send();
  return sub;
}

// Puts a failed or cancelled subtask of an active round back in the queue. The refusals have a
// fixed order, downstream use first, then a missing round, the subtask's state and the round's
// state; callers see the first that applies. Attempt is not reset, so the next run counts on from
// it.
Result<task::Subtask> Round::Retry(const Ctx& ctx, std::string_view subtask_id) {
  std::lock_guard dispatch(dispatcher_.claimMu);
  task::Subtask sub = ZEK_TRY(store::GetSubtask(rec_.st, ctx, subtask_id));
  auto list = ZEK_TRY(store::ListSubtasks(rec_.st, ctx, sub.RunID));
  // An attempt above 0 means that the dependent subtask has been started with this one's result.
  // Example: "down" depends on "up" and has attempt 1, so retrying "up" is refused even if "down"
  // is still running.
  for (const auto& s : list) {
    if (s.Attempt > 0 && std::find(s.DependsOn.begin(), s.DependsOn.end(), sub.GroupKey) != s.DependsOn.end()) {
      return Fail(Errorf("{}: downstream task already consumed this version; create a new plan", ErrNotAllowed));
    }
  }
  auto rc = FindRun(sub.RunID);
  if (!rc) return Fail(ErrNoActiveRound);
  if (sub.State != task::kSubFailed && sub.State != task::kSubCancelled) {
    return Fail(Errorf("{}: subtask is {}", ErrNotAllowed, sub.State));
  }
  {
    std::lock_guard lock(rc->mu);
    if (rc->run.State != task::kRunDispatching && rc->run.State != task::kRunCollecting) {
      return Fail(Errorf("{}: round is {}", ErrNotAllowed, rc->run.State));
    }
  }
  // Saved as queued before the loop is woken, so the loop finds it when it looks for work.
  sub.State = std::string(task::kSubQueued);
  sub.FailureKind.clear();
  sub.FailureMsg.clear();
  ZEK_TRY(store::SaveSubtask(rec_.st, ctx, sub));
  rec_.Emit(kEventSubtask, sub);
  {
    // The close decision is made under the dispatch lock, held here: a
    // round still collecting goes back to dispatching and will claim it.
    std::lock_guard lock(rc->mu);
    if (rc->run.State == task::kRunCollecting) rc->run.State = std::string(task::kRunDispatching);
  }
  rc->wake.Send();
  return sub;
}

// Shows the latest round, with the run in memory taking precedence over the stored one while it is
// active. A task without any round is no error: the gates are computed with an empty run id and
// the rest stays empty.
Result<RoundStatus> Round::Status(const Ctx& ctx, std::string_view task_id) {
  std::string owner(task_id);
  // The id may be that of a subtask's visible task, which leads to the task owning the round. Not
  // found means that the id is taken as the owner itself; other store errors are passed on.
  if (auto ex = store::TaskExecution(rec_.st, ctx, task_id); ex) {
    owner = ex->TaskID;
  } else if (!Is(ex.error(), store::kNotFound)) {
    return Fail(ex.error());
  }
  task::Task t = ZEK_TRY(store::GetTask(rec_.st, ctx, owner));
  task::Project p = ZEK_TRY(store::GetProject(rec_.st, ctx, t.ProjectID));
  RoundStatus out;
  auto latest = store::LatestRun(rec_.st, ctx, owner);
  if (!latest) {
    if (!Is(latest.error(), store::kNotFound)) return Fail(latest.error());
    out.Gates = ComputeGates(rec_.st, rec_.Catalog(), ctx, p, t, "");
    return out;
  }
  out.Run = *latest;
  // The ids are compared so that the live copy replaces the stored one only if both are the same
  // round.
  if (auto active = ActiveRun(owner); active && active->ID == latest->ID) {
    out.Run = *active;
    out.Active = true;
  }
  auto subs = ZEK_TRY(store::ListSubtasks(rec_.st, ctx, latest->ID));
  out.Subtasks = json::List<task::Subtask>(subs.begin(), subs.end());
  out.Gates = ComputeGates(rec_.st, rec_.Catalog(), ctx, p, t, latest->ID);
  std::vector<std::string> vendors;
  for (const auto& s : subs) {
    // Isolation concerns the vendors that do the work, so verify subtasks and workers not yet
    // bound are left out. A vendor can occur more than once in this list.
    if (s.Role == task::kRoleWorker && !s.Binding.Vendor.empty()) vendors.push_back(s.Binding.Vendor);
  }
  out.Isolation = verify_->IsolationWarnings(vendors);
  return out;
}

}  // namespace detail

zek::Status Orchestrator::Pause(std::string_view run_id) { return impl_->round.SetPaused(run_id, true); }
zek::Status Orchestrator::Resume(std::string_view run_id) { return impl_->round.SetPaused(run_id, false); }
Result<task::Subtask> Orchestrator::Cancel(const Ctx& ctx, std::string_view subtask_id) {
  return impl_->round.Cancel(ctx, subtask_id);
}
Result<task::Subtask> Orchestrator::Retry(const Ctx& ctx, std::string_view subtask_id) {
  return impl_->round.Retry(ctx, subtask_id);
}
Result<RoundStatus> Orchestrator::Status(const Ctx& ctx, std::string_view task_id) {
  return impl_->round.Status(ctx, task_id);
}

}  // namespace zek::orchestrator
