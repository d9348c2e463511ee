// TaskService: lists, creates, moves through states, re-binds and deletes
// tasks, answering each as a TaskView. Workbench and collaboration tasks are
// refused by every change; the list and Get hide what the owner check
// refuses, whose answer reaches the page unchanged.
//
// A change (state, engine, inheritance, deletion) runs its independence
// check, the read, the change and the save under the core's workbench lock:
// two changes of one task cannot undo each other, and a workbench start
// cannot slip between the check and the save.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/chat.h"
#include "app/core.h"
#include "app/errors.h"
#include "app/service.h"
#include "app/tasks.h"
#include "app/workbench_service.h"
#include "base/log.h"
#include "base/text.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/workflows.h"
#include "task/task.h"

namespace zek::app {

namespace {

inline constexpr std::string_view kOwnsVisibleTasks =
    "This task owns visible collaboration tasks. Archive it to preserve their plan and evidence.";

Result<json::List<TaskView>> List(Core& c, const Ctx& ctx, std::string project_id) {
  store::Store& st = c.Store();
  auto p = ZEK_TRY(store::GetProject(st, ctx, project_id));
  auto tasks = ZEK_TRY(store::ListTasks(st, ctx, project_id));
  // The default binding is read at most once for the whole list.
  std::optional<provider::Binding> def;
  std::function<provider::Binding()> fallback = [&] {
    if (!def) def = DefaultBinding(c, ctx);
    return *def;
  };
  auto views = json::List<TaskView>::Empty();
  views.reserve(tasks.size());
  for (const auto& t : tasks) {
    auto view = OwnedTaskView(c, ctx, p, t, fallback);
    if (!view) {
      if (Is(view.error(), ErrOwner)) continue;
      // Listed without its workflow, so that opening it shows the error;
      // nothing of it opens.
      if (Is(view.error(), store::kWorkflowUnreadable)) {
        views.push_back(TaskViewOf(c, ctx, p, t, fallback));
        continue;
      }
      return Fail(bare(view.error()));
    }
    views.push_back(std::move(*view));
  }
  return views;
}

Result<TaskView> Get(Core& c, const Ctx& ctx, std::string_view id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, id)));
  auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, id));
  auto p = ZEK_TRY(store::GetProject(c.Store(), ctx, t.ProjectID));
  return TaskViewOf(c, ctx, p, t);
}

Result<TaskView> Create(Core& c, const Ctx& ctx, std::string project_id, std::string title) {
  std::string trimmed(text::TrimSpace(title));
  if (trimmed.empty()) return Fail(CodeError(kInvalidArgument, "task title is empty"));
  auto t = ZEK_TRY(store::CreateTask(c.Store(), ctx, project_id, trimmed));
  return Get(c, ctx, t.ID);
}

// Under the workbench lock: the independence check, then the task read,
// changed by `change` and saved.
template <typename F>
Status ChangeTask(Core& c, const Ctx& ctx, std::string_view id, F change) {
  std::lock_guard l(c.Workbench().Mu());
  ZEK_TRY(RequireIndependentTask(c, ctx, id));
  ZEK_TRY(change());
  return Ok();
}

Result<TaskView> Transition(Core& c, const Ctx& ctx, std::string id, std::string state) {
  ZEK_TRY(ChangeTask(c, ctx, id, [&]() -> Status {
    auto to = task::ParseState(state);
    if (!to) return Fail(CodeError(kInvalidArgument, to.error().Text()));
    auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, id));
    ZEK_TRY(t.Apply(*to, c.Now()));
    ZEK_TRY(store::SaveTask(c.Store(), ctx, t));
    // A stopped task's chat turn stops with it.
    if (*to == task::kStopped) c.Chat().StopLeadCall(id);
    return Ok();
  }));
  return Get(c, ctx, id);
}

Result<TaskView> SwitchEngine(Core& c, const Ctx& ctx, std::string id, provider::Binding b) {
  ZEK_TRY(ChangeTask(c, ctx, id, [&]() -> Status {
    ZEK_TRY(CheckBinding(c.Catalog(), b));
    auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, id));
    ZEK_TRY(t.SwitchEngine(b, c.Now()));
    ZEK_TRY(store::SaveTask(c.Store(), ctx, t));
    LogDropped(c.Store().Audit(ctx, "task.switch_engine", id, b.Model + "/" + b.Speed + "/" + b.AccountID),
               "tasks: audit task.switch_engine");
    return Ok();
  }));
  return Get(c, ctx, id);
}

Result<TaskView> RestoreInherit(Core& c, const Ctx& ctx, std::string id) {
  ZEK_TRY(ChangeTask(c, ctx, id, [&]() -> Status {
    auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, id));
    t.RestoreInherit(c.Now());
    return store::SaveTask(c.Store(), ctx, t);
  }));
  return Get(c, ctx, id);
}

Status Delete(Core& c, const Ctx& ctx, std::string id, bool confirmed) {
  return ChangeTask(c, ctx, id, [&]() -> Status {
    if (!confirmed) return Fail(CodeError(kInvalidArgument, "delete requires explicit confirmation"));
    auto runs = ZEK_TRY(store::ListRuns(c.Store(), ctx, id));
    for (const auto& r : runs) {
      auto subtasks = ZEK_TRY(store::ListSubtasks(c.Store(), ctx, r.ID));
      for (const auto& s : subtasks) {
        if (!s.VisibleTaskID.empty()) return Fail(CodeError(kInvalidArgument, std::string(kOwnsVisibleTasks)));
      }
    }
    return store::DeleteTask(c.Store(), ctx, id);
  });
}

}  // namespace

void RegisterTaskService(ServiceBuilder& s) {
  s.Method("List", List);
  s.Method("Get", [](Core& c, const Ctx& ctx, std::string id) { return Get(c, ctx, id); });
  s.Method("Create", Create);
  s.Method("Transition", Transition);
  s.Method("SwitchEngine", SwitchEngine);
  s.Method("RestoreInherit", RestoreInherit);
  s.Method("Delete", Delete);
}

}  // namespace zek::app
