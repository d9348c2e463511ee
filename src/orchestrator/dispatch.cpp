// The dispatch phase of a round.
#include <fmt/format.h>

#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

void Impl::requeueInterrupted(const Ctx& ctx, RunCtl& rc) {
  task::Run r = rc.snapshot();
  auto subs = store::ListSubtasks(st, ctx, r.ID);
  if (!subs) return;
  int64_t n = 0;
  for (auto& s : *subs) {
    if (s.State != task::kSubRunning) continue;
    s.State = std::string(task::kSubQueued);
    (void)store::SaveSubtask(st, Ctx(), s);
    ++n;
  }
  if (n > 0) note(ctx, r, fmt::format("进程重启：{} 个运行中的子任务重新排队（同 ID）", n));
  std::lock_guard lock(rc.mu);
  rc.run.State = std::string(task::kRunDispatching);
}

bool Impl::dispatchAndCollect(RunCtl& rc, const task::Project&, const task::Task&) {
  rc.ctx.Wait();
  cancelRun(rc, "cancelled");
  return false;
}

}  // namespace zek::orchestrator::detail
