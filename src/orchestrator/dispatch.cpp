// The dispatch phase: the loop that fails subtasks whose upstream can no
// longer complete, claims one ready subtask per pass under the concurrency
// and budget gates, runs it on a thread of its own, and moves the round on
// to "collecting" and "closing" once nothing is queued or running; and the
// re-queueing of subtasks a restart interrupted.
#include <fmt/format.h>

#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {
constexpr auto kWakeEvery = std::chrono::seconds(2);
}  // namespace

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

void SubThreads::JoinAll() {
  wg_.Wait();
  std::vector<std::pair<std::shared_ptr<SubCtl>, std::thread>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (auto& [sc, t] : all) t.join();
}

void Impl::requeueInterrupted(const Ctx& ctx, RunCtl& rc) {
  task::Run r = rc.snapshot();
  auto subs = store::ListSubtasks(st, ctx, r.ID);
  if (!subs) return;
  int64_t n = 0;
  for (auto& s : *subs) {
    if (s.State != task::kSubRunning) continue;
    s.State = std::string(task::kSubQueued);
    LogDropped(store::SaveSubtask(st, Ctx(), s), "orchestrator: requeue subtask " + s.ID);
    ++n;
  }
  if (n > 0) note(ctx, r, fmt::format("进程重启：{} 个运行中的子任务重新排队（同 ID）", n));
  std::lock_guard lock(rc.mu);
  rc.run.State = std::string(task::kRunDispatching);
}

std::string Impl::budgetRefusal(const Gates& g, const task::Project& p, const task::Task& t,
                                const task::Subtask& cand) {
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

bool Impl::dispatchAndCollect(RunCtl& rc, const task::Project& p0, const task::Task& t0) {
  task::Project project = p0;
  task::Task tsk = t0;
  const std::string run_id = rc.snapshot().ID;
  SubThreads threads;
  // A failure of the store while the round's context has ended is the
  // round's cancellation, not a store failure.
  auto fail = [&](const std::string& reason) {
    threads.JoinAll();
    if (rc.ctx.Done()) {
      cancelRun(rc, "cancelled");
    } else {
      failRun(rc, reason);
    }
    return false;
  };
  auto wait = [&] { rc.wake.Wait(rc.ctx, kWakeEvery); };

  while (!rc.ctx.Done()) {
    threads.Reap();
    int64_t running;
    {
      std::lock_guard lock(rc.mu);
      running = rc.running;
    }
    auto listed = store::ListSubtasks(st, rc.ctx, run_id);
    if (!listed) return fail("store: " + listed.error().Text());
    std::vector<task::Subtask> list(listed->begin(), listed->end());

    // Fail what can never run; find the first ready subtask.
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
        if (auto saved = store::SaveSubtask(st, Ctx(), s); !saved) return fail(saved.error().Text());
        emit(kEventSubtask, s);
        continue;
      }
      pending = true;
      if (ready && !candidate) candidate = i;
    }

    if (!pending) {
      if (running > 0) {
        transition(rc, task::kRunCollecting);  // refused when already collecting
        wait();
        continue;
      }
      threads.JoinAll();
      // Decided under the dispatch lock on a fresh list, so a subtask
      // re-queued meanwhile is dispatched, never left behind.
      std::unique_lock dispatch(dispatchMu);
      auto fresh = store::ListSubtasks(st, rc.ctx, run_id);
      if (!fresh) {
        dispatch.unlock();
        return fail("store: " + fresh.error().Text());
      }
      bool busy = false;
      for (const auto& s : *fresh) busy = busy || s.State == task::kSubQueued || s.State == task::kSubRunning;
      {
        std::lock_guard lock(rc.mu);
        busy = busy || rc.running > 0;
      }
      if (busy) continue;
      bool dispatching;
      {
        std::lock_guard lock(rc.mu);
        dispatching = rc.run.State == task::kRunDispatching;
      }
      if (dispatching) transition(rc, task::kRunCollecting);
      return transition(rc, task::kRunClosing);
    }

    if (!candidate) {
      if (running > 0) {
        wait();
        continue;
      }
      threads.JoinAll();
      failRun(rc, "no runnable tasks: dependency plan is blocked");
      return false;
    }

    if (auto fresh = store::GetProject(st, rc.ctx, project.ID)) project = *fresh;
    if (auto fresh = store::GetTask(st, rc.ctx, tsk.ID)) tsk = *fresh;
    std::unique_lock dispatch(dispatchMu);
    Gates g = gates(rc.ctx, project, tsk, run_id);
    emit(kEventGate, g);
    bool paused;
    {
      std::lock_guard lock(rc.mu);
      paused = rc.paused;
    }
    if (paused || g.Concurrency.Closed) {
      dispatch.unlock();
      wait();
      continue;
    }
    task::Subtask cand = list[*candidate];
    std::string refusal = budgetRefusal(g, project, tsk, cand);
    if (refusal.empty()) {
      auto again = store::GetSubtask(st, rc.ctx, cand.ID);
      if (!again) {
        dispatch.unlock();
        return fail(again.error().Text());
      }
      if (again->State != task::kSubQueued) continue;  // cancelled meanwhile
      cand.State = std::string(task::kSubRunning);
      cand.Attempt += 1;
      if (auto saved = store::SaveSubtask(st, Ctx(), cand); !saved) {
        dispatch.unlock();
        return fail("store: " + saved.error().Text());
      }
      warnIsolation(rc.ctx, rc, cand);
      auto [sub_ctx, sub_cancel] = WithCancel(rc.ctx);
      auto sc = std::make_shared<SubCtl>();
      sc->cancel = std::move(sub_cancel);
      {
        std::lock_guard lock(rc.mu);
        rc.subs[cand.ID] = sc;
        ++rc.running;
      }
      dispatch.unlock();
      emit(kEventSubtask, cand);
      threads.Start(sc, [this, &rc, sc, ctx = sub_ctx, project, tsk, cand] {
        // Leaves the round's table, closes `done`, ends the subtask's
        // context and wakes the loop, on every way out.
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
            rc.wake.Send();
          }
        } exit{rc, *sc, cand.ID};
        runSubtask(rc, ctx, *sc, project, tsk, cand);
      });
      continue;
    }
    if (g.Concurrency.Used > 0) {
      dispatch.unlock();
      wait();
      continue;
    }
    task::Run r = rc.snapshot();
    note(rc.ctx, r, "预算闸关闭，停止派发：" + refusal);
    for (auto& s : list) {
      if (s.State != task::kSubQueued) continue;
      s.State = std::string(task::kSubFailed);
      s.FailureKind = std::string(task::kFailBudget);
      s.FailureMsg = "未派发：" + refusal;
      LogDropped(store::SaveSubtask(st, Ctx(), s), "orchestrator: budget-refused subtask " + s.ID);
      addTrail(rc.ctx, s.TaskID, s.RunID, s.ID, subtaskEntry(trail::kKindFailure, "预算闸关闭，未派发", s, s.Role));
      emit(kEventSubtask, s);
    }
    if (text::HasPrefix(refusal, "工程")) g.Project.Closed = true;
    if (text::HasPrefix(refusal, "任务")) g.Task.Closed = true;
    emit(kEventGate, g);
  }
  threads.JoinAll();
  cancelRun(rc, "cancelled");
  return false;
}

}  // namespace zek::orchestrator::detail
