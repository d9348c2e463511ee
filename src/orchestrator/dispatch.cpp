// The dispatch phase: the loop that fails subtasks whose upstream can no
// longer complete, claims one ready subtask per pass under the concurrency
// and budget gates, runs it on a thread of its own, and moves the round on
// to "collecting" and "closing" once nothing is queued or running; and the
// re-queueing of subtasks a restart interrupted.
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {
// The longest sleep between two passes, so a change that sends no wake-up is still noticed.
constexpr auto kWakeEvery = std::chrono::seconds(2);
}  // namespace

// The count goes up before the thread exists, so JoinAll can't see zero while a body is about to
// start. A body may end before its thread is in `threads_`; a later Reap or JoinAll still finds it
// there.
void SubThreads::Start(std::shared_ptr<SubCtl> sc, std::function<void()> body) {
  wg_.Add();
  std::thread th([this, body = std::move(body)] {
    struct Done {
      WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{wg_};
    body();
  });
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(sc), std::move(th));
}

// Joins only threads whose `done` is already notified, so the wait is for their last few steps.
// The joins happen outside the lock.
void SubThreads::Reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->first->done.HasBeenNotified()) {
        finished.push_back(std::move(it->second));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

// Waits for the bodies, then takes the whole list out under the lock and joins without it. A
// second call finds an empty list, so Stop may follow an earlier JoinAll.
void SubThreads::JoinAll() {
  wg_.Wait();
  std::vector<std::pair<std::shared_ptr<SubCtl>, std::thread>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (auto& [sc, t] : all) t.join();
}

// Leaves ID and Attempt alone; Claim adds the attempt, so a subtask interrupted on its first try
// runs again as attempt 2.
void Dispatcher::RequeueRunning(const Ctx& ctx, const task::Run& r) {
  auto subs = store::ListSubtasks(rec_.st, ctx, r.ID);
  if (!subs) return;
  int64_t n = 0;
  for (auto& s : *subs) {
    if (s.State != task::kSubRunning) continue;
    s.State = std::string(task::kSubQueued);
    LogDropped(store::SaveSubtask(rec_.st, Ctx(), s), "orchestrator: requeue subtask " + s.ID);
    ++n;
  }
  if (n > 0) rec_.Note(ctx, r, fmt::format("进程重启：{} 个运行中的子任务重新排队（同 ID）", n));
}

// Sets the state directly, without Transition, so that a round which had already moved on to
// collecting can dispatch its re-queued subtasks.
void Dispatcher::RequeueInterrupted(const Ctx& ctx, RunCtl& rc) {
  RequeueRunning(ctx, rc.Snapshot());
  std::lock_guard lock(rc.mu);
  rc.run.State = std::string(task::kRunDispatching);
}

// Returns the first refusal in the order project, task, subtask, or an empty string. A cap of 0
// means no cap, and reaching a cap exactly is allowed: with 8 used of 10, a candidate of 2 passes
// and one of 2.5 is refused. RefuseQueued reads the opening words of the text, so change both
// together.
std::string BudgetRefusal(const Gates& g, const task::Project& p, const task::Task& t, const task::Subtask& cand) {
  if (g.Project.Closed || (p.BudgetCap > 0 && g.Project.Used + cand.BudgetCap > p.BudgetCap)) {
    return fmt::format("工程预算闸：已用 {:.2f} + 本子任务上限 {:.2f} > 上限 {:.2f}", g.Project.Used, cand.BudgetCap,
                       p.BudgetCap);
  }
  if (g.Task.Closed || (t.BudgetCap > 0 && g.Task.Used + cand.BudgetCap > t.BudgetCap)) {
    return fmt::format("任务预算闸：已用 {:.2f} + 本子任务上限 {:.2f} > 上限 {:.2f}", g.Task.Used, cand.BudgetCap,
                       t.BudgetCap);
  }
  if (p.SubtaskCap > 0 && cand.BudgetCap > p.SubtaskCap) {
    return fmt::format("子任务预算闸：上限 {:.2f} > 工程允许的 {:.2f}", cand.BudgetCap, p.SubtaskCap);
  }
  return "";
}

// The state of one round's dispatch loop: the project and task as last
// read, and the threads of its running subtasks.
struct Dispatcher::Loop {
  RunCtl& rc;
  task::Project project;
  task::Task task;
  const std::string run_id;
  // Destroying a std::thread that was not joined ends the process, and the bodies hold a reference
  // to `rc`. Every return from DispatchAndCollect therefore comes after a JoinAll.
  SubThreads threads;
};

void Dispatcher::Wait(RunCtl& rc) { rc.wake.Wait(rc.ctx, kWakeEvery); }

// A failure of the store while the round's context has ended is the round's
// cancellation, not a store failure.
bool Dispatcher::Stop(Loop& l, const std::string& reason) {
  // Subtasks still running finish first, so none of them works on a round that is already marked
  // as ended.
  l.threads.JoinAll();
  if (l.rc.ctx.Done()) {
    rec_.CancelRun(l.rc, "cancelled");
  } else {
    rec_.FailRun(l.rc, reason);
  }
  return false;
}

// An empty Pass means another turn of the loop; a value ends it and is returned. Only the move to
// closing can yield true.
bool Dispatcher::DispatchAndCollect(RunCtl& rc, const task::Project& p, const task::Task& t) {
  Loop l{rc, p, t, rc.Snapshot().ID, {}};
  while (!rc.ctx.Done()) {
    l.threads.Reap();
    int64_t running;
    {
      // Read before the listing. The other way round, a subtask could end in between, and an old
      // list with a count of zero would look like a blocked plan.
      std::lock_guard lock(rc.mu);
      running = rc.running;
    }
    auto listed = store::ListSubtasks(rec_.st, rc.ctx, l.run_id);
    if (!listed) return Stop(l, "store: " + listed.error().Text());
    std::vector<task::Subtask> list(listed->begin(), listed->end());
    auto scan = FailBlocked(list);
    if (!scan) return Stop(l, scan.error().Text());
    auto [candidate, pending] = *scan;
    Pass pass;
    if (!pending) {
      pass = FinishWhenIdle(l, running);
    } else if (candidate) {
      pass = ClaimOrWait(l, list, *candidate);
    } else if (running > 0) {
      Wait(rc);
    } else {
      // Subtasks are queued, none is ready and nothing runs, as when a waits for b and b waits for
      // a. No later pass could change that.
      l.threads.JoinAll();
      rec_.FailRun(rc, "no runnable tasks: dependency plan is blocked");
      return false;
    }
    if (pass) return *pass;
  }
  l.threads.JoinAll();
  rec_.CancelRun(rc, "cancelled");
  return false;
}

// Returns the index of the first ready subtask and whether any are still waiting. Failures are
// written into `list` as well, so dependants further down see them in the same pass.
Result<std::pair<std::optional<size_t>, bool>> Dispatcher::FailBlocked(std::vector<task::Subtask>& list) {
  std::optional<size_t> candidate;
  bool pending = false;
  for (size_t i = 0; i < list.size(); ++i) {
    task::Subtask& s = list[i];
    if (s.State != task::kSubQueued) continue;
    auto [ready, reason] = dependencyState(list, s);
    if (!reason.empty()) {
      s.State = std::string(task::kSubFailed);
      s.FailureKind = std::string(task::kFailOther);
      s.FailureMsg = reason;
      ZEK_TRY(store::SaveSubtask(rec_.st, Ctx(), s));
      rec_.Emit(kEventSubtask, s);
      continue;
    }
    pending = true;
    if (ready && !candidate) candidate = i;
  }
  return std::pair{candidate, pending};
}

Dispatcher::Pass Dispatcher::FinishWhenIdle(Loop& l, int64_t running) {
  RunCtl& rc = l.rc;
  if (running > 0) {
    rec_.Transition(rc, task::kRunCollecting);  // refused when already collecting
    Wait(rc);
    return std::nullopt;
  }
  // Joined before the claim lock is taken, so that waiting for threads doesn't hold up other
  // claims.
  l.threads.JoinAll();
  // Decided under the claim lock on a fresh list, so a subtask re-queued
  // meanwhile is dispatched, never left behind.
  std::unique_lock claims(claimMu);
  auto fresh = store::ListSubtasks(rec_.st, rc.ctx, l.run_id);
  if (!fresh) {
    claims.unlock();
    return Stop(l, "store: " + fresh.error().Text());
  }
  bool busy = false;
  for (const auto& s : *fresh) busy = busy || s.State == task::kSubQueued || s.State == task::kSubRunning;
  bool dispatching;
  {
    std::lock_guard lock(rc.mu);
    busy = busy || rc.running > 0;
    dispatching = rc.run.State == task::kRunDispatching;
  }
  if (busy) return std::nullopt;
  // The last worker may end before any pass saw it running, and then collecting has not been
  // entered yet. Going through it here keeps the order of states the same.
  if (dispatching) rec_.Transition(rc, task::kRunCollecting);
  return rec_.Transition(rc, task::kRunClosing);
}

Dispatcher::Pass Dispatcher::ClaimOrWait(Loop& l, std::vector<task::Subtask>& list, size_t candidate) {
  RunCtl& rc = l.rc;
  // Read again on each pass, so changed caps apply to a round under way. If a read fails, the last
  // known values stay in use.
  if (auto fresh = store::GetProject(rec_.st, rc.ctx, l.project.ID)) l.project = *fresh;
  if (auto fresh = store::GetTask(rec_.st, rc.ctx, l.task.ID)) l.task = *fresh;
  // Held from the gate computation until Claim has stored the subtask as running. Otherwise two
  // claims could count the same free place and together exceed the cap.
  std::unique_lock claims(claimMu);
  Gates g = ComputeGates(rec_.st, rec_.Catalog(), rc.ctx, l.project, l.task, l.run_id);
  rec_.Emit(kEventGate, g);
  bool paused;
  {
    std::lock_guard lock(rc.mu);
    paused = rc.paused;
  }
  if (paused || g.Concurrency.Closed) {
    claims.unlock();
    Wait(rc);
    return std::nullopt;
  }
  const task::Subtask& cand = list[candidate];
  std::string refusal = BudgetRefusal(g, l.project, l.task, cand);
  if (refusal.empty()) return Claim(l, claims, cand);
  // While other subtasks run, the amount used may still change, so the refusal becomes final only
  // when nothing runs.
  if (g.Concurrency.Used > 0) {
    claims.unlock();
    Wait(rc);
    return std::nullopt;
  }
  RefuseQueued(l, list, refusal, std::move(g));
  return std::nullopt;
}

// Expects `claims` to be locked, and unlocks it before Stop and before the thread starts. On the
// early return the caller's unique_lock releases it.
Dispatcher::Pass Dispatcher::Claim(Loop& l, std::unique_lock<std::mutex>& claims, task::Subtask cand) {
  RunCtl& rc = l.rc;
  // The list was read before the claim lock was taken, so the state is checked again under it.
  auto again = store::GetSubtask(rec_.st, rc.ctx, cand.ID);
  if (!again) {
    claims.unlock();
    return Stop(l, again.error().Text());
  }
  if (again->State != task::kSubQueued) return std::nullopt;  // cancelled meanwhile
  cand.State = std::string(task::kSubRunning);
  cand.Attempt += 1;
  // Stored before the thread starts, so after a restart RequeueRunning finds the subtask as
  // running.
  if (auto saved = store::SaveSubtask(rec_.st, Ctx(), cand); !saved) {
    claims.unlock();
    return Stop(l, "store: " + saved.error().Text());
  }
  WarnIsolation(rc.ctx, rc, cand);
  auto [sub_ctx, sub_cancel] = WithCancel(rc.ctx);
  auto sc = std::make_shared<SubCtl>();
  sc->cancel = std::move(sub_cancel);
  {
    std::lock_guard lock(rc.mu);
    // Entered and counted before the claim lock is released, so FinishWhenIdle can't find the
    // round idle in between.
    rc.subs[cand.ID] = sc;
    ++rc.running;
  }
  claims.unlock();
  rec_.Emit(kEventSubtask, cand);
  // Project, task and subtask are copied because the loop replaces its own on later passes. `rc`
  // is taken by reference and stays valid, as the loop joins its threads before returning.
  l.threads.Start(sc, [this, &rc, sc, ctx = sub_ctx, project = l.project, tsk = l.task, cand] {
    // Leaves the round's table, notifies `done`, ends the subtask's context
    // and wakes the loop, on every way out.
    struct Exit {
      RunCtl& rc;
      SubCtl& sc;
      const std::string& id;
      ~Exit() {
        {
          std::lock_guard lock(rc.mu);
          rc.subs.erase(id);
          --rc.running;
        }
        sc.done.Notify();
        sc.cancel();
        // Sent last, so the pass it wakes sees the lowered count and the notified `done`.
        rc.wake.Send();
      }
    } exit{rc, *sc, cand.ID};
    RunSubtask(rc, ctx, *sc, project, tsk, cand);
  });
  return std::nullopt;
}

// Fails all queued subtasks in the list, not just the refused candidate, so the next pass finds
// nothing pending and the round can finish.
void Dispatcher::RefuseQueued(Loop& l, std::vector<task::Subtask>& list, const std::string& refusal, Gates g) {
  RunCtl& rc = l.rc;
  task::Run r = rc.Snapshot();
  rec_.Note(rc.ctx, r, "预算闸关闭，停止派发：" + refusal);
  for (auto& s : list) {
    if (s.State != task::kSubQueued) continue;
    s.State = std::string(task::kSubFailed);
    s.FailureKind = std::string(task::kFailBudget);
    s.FailureMsg = "未派发：" + refusal;
    LogDropped(store::SaveSubtask(rec_.st, Ctx(), s), "orchestrator: budget-refused subtask " + s.ID);
    rec_.AddTrail(rc.ctx, s.TaskID, s.RunID, s.ID, SubtaskEntry(trail::kKindFailure, "预算闸关闭，未派发", s, s.Role));
    rec_.Emit(kEventSubtask, s);
  }
  // The gate may still count as open here: 9.5 used of 10 is below the cap, yet a candidate of 1
  // doesn't fit. The copy is marked closed for the event alone, and a refusal by the subtask cap
  // marks neither gate.
  if (text::HasPrefix(refusal, "工程")) g.Project.Closed = true;
  if (text::HasPrefix(refusal, "任务")) g.Task.Closed = true;
  rec_.Emit(kEventGate, g);
}

}  // namespace zek::orchestrator::detail
