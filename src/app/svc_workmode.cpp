// WorkModeService: a project's work mode ("M0" chat, "M1" orchestrated
// rounds) with the route, concurrency and budget caps of its rounds, and a
// task's own route and budget cap inside an M1 project. A change of mode or
// of a task's effective route leaves an audit row and a "switch" entry in the
// trail of every task it affects.
//
// Set holds the core's workbench lock from reading the project to storing
// the change: no chat send, round start or workbench start slips between
// its busy test and the switch. SetTaskRoute holds it across the
// independence check and the save, like every task change.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "app/core.h"
#include "app/errors.h"
#include "app/rounds.h"
#include "app/service.h"
#include "app/tasks.h"
#include "app/workbench_service.h"
#include "base/log.h"
#include "orchestrator/orchestrator.h"
#include "store/accounts.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/trail_ledger.h"
#include "task/task.h"
#include "trail/trail.h"
#include "verify/verify.h"

namespace zek::app {

namespace {

// BuildView fills this for both Get and Set. JsonFields fixes the order of the members in the
// answer, and the tests compare that text exactly, so reordering the tuple is visible outside.
struct WorkModeView {
  std::string DecisionRuntime;
  json::List<std::string> WritePaths = json::List<std::string>::Empty();
  // Set when the write scope could not be worked out. WritePaths is then empty as well, so only
  // this flag tells a failed policy from a project without paths.
  bool WritePolicyInvalid = false;
  std::string ProjectID;
  task::WorkMode Mode;
  task::Route RouteDefault;
  int64_t Concurrency = 0;
  double BudgetCap = 0;
  double SubtaskCap = 0;
  // Tasks in the running state, plus one when the orchestrator has an active run in the project.
  // It can therefore exceed AffectedTasks: two running tasks and an active run give 3 of 2.
  int64_t RunningTasks = 0;
  int64_t AffectedTasks = 0;
  bool M1Available = true;
  json::List<verify::Warning> Isolation = json::List<verify::Warning>::Empty();

  static constexpr auto JsonFields() {
    return std::tuple{json::F("decisionRuntime", &WorkModeView::DecisionRuntime),
                      json::F("writePaths", &WorkModeView::WritePaths),
                      json::F("writePolicyInvalid", &WorkModeView::WritePolicyInvalid),
                      json::F("projectId", &WorkModeView::ProjectID),
                      json::F("mode", &WorkModeView::Mode),
                      json::F("routeDefault", &WorkModeView::RouteDefault),
                      json::F("concurrency", &WorkModeView::Concurrency),
                      json::F("budgetCap", &WorkModeView::BudgetCap),
                      json::F("subtaskCap", &WorkModeView::SubtaskCap),
                      json::F("runningTasks", &WorkModeView::RunningTasks),
                      json::F("affectedTasks", &WorkModeView::AffectedTasks),
                      json::F("m1Available", &WorkModeView::M1Available),
                      json::F("isolation", &WorkModeView::Isolation)};
  }
};

// RouteView fills this by position. Route and Default have the same type, so swapping their order
// here would still compile and exchange the two in the answer.
struct TaskRouteView {
  std::string TaskID;
  task::Route Route;
  bool Inherited = false;
  task::Route Default;
  double BudgetCap = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &TaskRouteView::TaskID), json::F("route", &TaskRouteView::Route),
                      json::F("inherited", &TaskRouteView::Inherited), json::F("default", &TaskRouteView::Default),
                      json::F("budgetCap", &TaskRouteView::BudgetCap)};
  }
};

// Works from the project the caller has read and does not read it again. Only a failed task count
// fails the view; unreadable accounts or a broken write policy just leave their part empty or
// flagged.
Result<WorkModeView> BuildView(Core& c, const Ctx& ctx, const task::Project& p) {
  WorkModeView v;
  auto counts = ZEK_TRY(store::CountTasksByState(c.Store(), ctx, p.ID));
  for (const auto& [state, n] : counts) {
    // Tasks count here whatever their state: one running and one stopped task give 2 affected and
    // 1 running.
    v.AffectedTasks += n;
    if (state == task::kRunning) v.RunningTasks += n;
  }
  // A run counts even when no task is in the running state, so that Set refuses to switch the mode
  // under active rounds.
  if (c.Orch().HasActiveRunInProject(ctx, p.ID)) ++v.RunningTasks;

  std::vector<std::string> vendors;
  if (auto accounts = store::ListAccounts(c.Store(), ctx)) {
    // One entry per account, so a vendor can repeat. IsolationWarnings still gives one warning per
    // vendor: openai, openai, anthropic come back as openai, anthropic.
    for (const auto& a : *accounts) vendors.push_back(a.Vendor);
  }
  v.Isolation = c.Verify().IsolationWarnings(vendors);

  if (auto paths = M1WriteScope(c, ctx, p)) {
    v.WritePaths = json::List<std::string>(paths->begin(), paths->end());
  } else {
    v.WritePolicyInvalid = true;
  }
  v.DecisionRuntime = TesslyStatus(c);

  v.ProjectID = p.ID;
  v.Mode = p.WorkMode;
  v.RouteDefault = p.RouteDefault;
  v.Concurrency = p.Concurrency;
  v.BudgetCap = p.BudgetCap;
  v.SubtaskCap = p.SubtaskCap;
  return v;
}

// A "switch" entry of the task's trail, written by the user's change.
trail::Entry SwitchEntry(std::string task_id, std::string conclusion) {
  trail::Entry e;
  e.TaskID = std::move(task_id);
  e.Kind = std::string(trail::kKindSwitch);
  e.Conclusion = std::move(conclusion);
  e.Origin.Role = "user";
  return e;
}

// Takes no workbench lock, so its counts may be outdated once the caller sees them. Set therefore
// counts again under the lock instead of relying on an earlier view.
Result<WorkModeView> Get(Core& c, const Ctx& ctx, std::string project_id) {
  auto p = ZEK_TRY(store::GetProject(c.Store(), ctx, project_id));
  return BuildView(c, ctx, p);
}

// An empty route and a concurrency below 1 mean "keep the stored value", but the caps have no such
// form: they are passed on as given, so a caller changing only the route must send the current
// caps too.
Result<WorkModeView> Set(Core& c, const Ctx& ctx, std::string project_id, std::string mode, std::string route,
                         int64_t concurrency, double budget_cap, double subtask_cap, bool confirm) {
  store::Store& st = c.Store();
  // Declared outside the locked block because the audit row and the trail entries, written after
  // the lock is released, still need the old mode and the count.
  task::WorkMode old_mode;
  int64_t affected = 0;
  {
    std::lock_guard l(c.Workbench().Mu());
    auto p = ZEK_TRY(store::GetProject(st, ctx, project_id));
    // Blanks are filled in before validation, so the check sees the settings that will be stored.
    // With 2 stored, concurrency 0 or -3 becomes 2, while 9 goes on to the check and is refused.
    if (route.empty()) route = p.RouteDefault;
    if (concurrency < 1) concurrency = p.Concurrency;
    if (auto ok = task::ValidateWorkModeSettings(mode, route, concurrency); !ok) {
      return Fail(CodeError(kInvalidArgument, ok.error().Text()));
    }
    if (budget_cap < 0 || subtask_cap < 0) return Fail(CodeError(kInvalidArgument, "budget caps must be >= 0"));
    // Built before the change and used only for its two counts. If it fails, Set returns with
    // nothing stored.
    auto before = ZEK_TRY(BuildView(c, ctx, p));
    old_mode = p.WorkMode;
    affected = before.AffectedTasks;
    // Storing the same mode again skips both tests, so route, concurrency and caps can be changed
    // without confirmation while tasks run.
    if (mode != old_mode) {
      // Comes before the confirmation test: confirm=true cannot override running work, and nobody
      // is asked to confirm a switch that would be refused anyway.
      if (before.RunningTasks > 0) {
        return Fail(CodeError(
            kBusy, fmt::format("{} task(s) running; wait or cancel before switching work mode", before.RunningTasks)));
      }
      if (!confirm) {
        return Fail(CodeError(kNeedConfirm,
                              fmt::format("switching work mode affects {} task(s); confirm=true required", affected)));
      }
    }
    // A failure returns from here, so the audit row and the trail entries below are written only
    // for a change that was stored.
    ZEK_TRY(store::SetProjectWorkMode(st, ctx, project_id, mode, route, concurrency, budget_cap, subtask_cap));
  }

  // The change is stored: a failed audit row or trail entry never undoes it.
  if (mode != old_mode) {
    LogDropped(
        st.Audit(ctx, "project.work_mode", project_id,
                 fmt::format("{} → {} route={} conc={} affected={}", old_mode, mode, route, concurrency, affected)),
        "workmode: audit project.work_mode");
    if (auto tasks = store::ListTasks(st, ctx, project_id)) {
      for (const auto& t : *tasks) {
        // The entry is stored without a trail event, unlike in SetTaskRoute.
        LogDropped(store::AppendTrail(
                       st, ctx, SwitchEntry(t.ID, fmt::format("作业模式切换：{} → {}（工程级，D12）", old_mode, mode))),
                   "workmode: trail the work mode switch");
      }
    }
  }

  // Read again so that the answer shows what is stored. The lock is gone by now, so a later change
  // by another call may show too, and an error from here on does not mean that the settings were
  // not stored.
  auto p = ZEK_TRY(store::GetProject(st, ctx, project_id));
  auto view = ZEK_TRY(BuildView(c, ctx, p));
  // Tests the mode asked for, not whether it changed, so setting M1 twice leaves two rows.
  if (mode == task::kM1 && !view.Isolation.empty()) {
    std::string vendors;
    for (const auto& w : view.Isolation) {
      if (!vendors.empty()) vendors += ',';
      vendors += w.Vendor;
    }
    // A note only: nothing is blocked, and a failure to write it neither.
    LogDropped(st.Audit(ctx, "workmode.isolation_warning", project_id,
                        "M1 enabled; vendors without V-15 PASS: " + vendors + " (not blocked, D17)"),
               "workmode: audit workmode.isolation_warning");
  }
  return view;
}

// Inherited means that the task has no override, not that the routes agree: an override "acc" over
// a default "acc" gives inherited=false.
TaskRouteView RouteView(const task::Project& p, const task::Task& t) {
  return TaskRouteView{t.ID, task::EffectiveRoute(p, t), t.RouteOverride.empty(), p.RouteDefault, t.BudgetCap};
}

Result<TaskRouteView> GetTaskRoute(Core& c, const Ctx& ctx, std::string_view task_id) {
  // Comes before the task is read, so someone other than the workflow's owner learns nothing about
  // it. An unknown id has no workflow and passes; GetTask then reports it as not found.
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, task_id));
  auto p = ZEK_TRY(store::GetProject(c.Store(), ctx, t.ProjectID));
  return RouteView(p, t);
}

// An empty route removes the override. The cap is replaced in each successful call, also when the
// route stays the same.
Result<TaskRouteView> SetTaskRoute(Core& c, const Ctx& ctx, std::string task_id, std::string route, double budget_cap) {
  store::Store& st = c.Store();
  task::Route old_route, new_route;
  bool inherits = false;
  {
    std::lock_guard l(c.Workbench().Mu());
    ZEK_TRY(RequireIndependentTask(c, ctx, task_id));
    // Read inside the lock because the whole task is saved back below; a copy read earlier could
    // overwrite a change made in between.
    auto t = ZEK_TRY(store::GetTask(st, ctx, task_id));
    auto p = ZEK_TRY(store::GetProject(st, ctx, t.ProjectID));
    if (p.WorkMode != task::kM1) return Fail(CodeError(kNotM1, "routes apply to M1 projects only"));
    if (budget_cap < 0) return Fail(CodeError(kInvalidArgument, "budget cap must be >= 0"));
    // Must be worked out before t is changed, or the comparison with new_route would never find a
    // difference.
    old_route = task::EffectiveRoute(p, t);
    if (route.empty()) {
      t.ClearRouteOverride(c.Now());
    } else if (auto ok = t.SetRouteOverride(route, c.Now()); !ok) {
      // Only the local copy has been touched so far, so a refused route leaves the stored task
      // with its old route and cap.
      return Fail(CodeError(kInvalidArgument, ok.error().Text()));
    }
    t.BudgetCap = budget_cap;
    ZEK_TRY(store::SaveTask(st, ctx, t));
    new_route = task::EffectiveRoute(p, t);
    inherits = t.RouteOverride.empty();
  }

  // The route is stored: a failed audit row or trail entry never undoes it.
  if (new_route != old_route) {
    LogDropped(
        st.Audit(ctx, "task.route", task_id, fmt::format("{} → {} inherited={}", old_route, new_route, inherits)),
        "workmode: audit task.route");
    auto entry = store::AppendTrail(
        st, ctx,
        SwitchEntry(task_id, fmt::format("路线切换：{} → {}（后续子任务按新路线派发与计预算，FR-I-012）", old_route,
                                         new_route)));
    // Sends the entry AppendTrail returned, and only when it was stored, so the page never hears
    // of an entry that is not in the trail.
    if (entry) c.EmitJSON(orchestrator::kEventTrail, *entry);
  }
  return GetTaskRoute(c, ctx, task_id);
}

}  // namespace

void RegisterWorkModeService(ServiceBuilder& s) {
  s.Method("Get", Get);
  s.Method("Set", Set);
  // The lambda takes the id as a std::string, which keeps the text alive while GetTaskRoute works
  // on a view of it.
  s.Method("GetTaskRoute", [](Core& c, const Ctx& ctx, std::string id) { return GetTaskRoute(c, ctx, id); });
  s.Method("SetTaskRoute", SetTaskRoute);
}

}  // namespace zek::app
