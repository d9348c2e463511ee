/*
 * Answers the questions services ask before they act on a task: who may touch it, whether it
 * stands alone, which engine binding it runs on and how it looks on the page. The owner and
 * independence checks both rest on two store look-ups, the workflow of a task and the subtask a
 * task shows, where "not found" is a normal answer and other errors stop the check. Bindings go
 * from the task or its project to a default, and the view combines that result with the stored
 * counts and states. Nothing is kept between calls.
 */
#include "app/tasks.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "app/core.h"
#include "app/errors.h"
#include "base/text.h"
#include "management/agent.h"
#include "platform/rootfs.h"
#include "provider/catalog.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/workflows.h"

namespace zek::app {

// ---- the owner check

Person WorkbenchPerson(Core& c) {
  // Without an agent the person is nobody, who still passes OwnerAllows for a workflow with an
  // empty owner.
  auto agent = c.ManagementAgent();
  if (!agent) return {};
  // Id and sign-in state come from one snapshot, so they belong to the same moment; two separate
  // reads could mix two people.
  auto st = agent->Snapshot();
  return Person{std::move(st.personId), st.signedIn};
}

bool OwnerAllows(std::string_view owner, const Person& now) {
  // Owner "p-1" passes only while p-1 is the current person and signed in; an empty owner passes
  // only while nobody is known.
  return owner == now.ID && (owner.empty() || now.SignedIn);
}

namespace {

// The owner check of a task whose look-up of the subtask it shows gave
// `execution`.
Status OwnerGiven(Core& c, const Ctx& ctx, std::string_view task_id, const Result<task::Subtask>& execution) {
  std::string_view judged = task_id;
  if (execution) {
    // A view into the caller's execution, which must outlive this call. It is also why the result
    // is taken by reference and not moved in.
    judged = execution->TaskID;
  } else if (!Is(execution.error(), store::kNotFound)) {
    // Only "not found" may mean that the task shows no subtask. Passing over another failure would
    // judge the wrong task.
    return Fail(execution.error());
  }
  auto owner = store::WorkflowOwner(c.Store(), ctx, judged);
  if (!owner) {
    // An unknown task ends here too and passes, so a caller that needs the task to exist must read
    // it itself.
    if (Is(owner.error(), store::kNotFound)) return Ok();
    return Fail(owner.error());
  }
  if (!OwnerAllows(*owner, WorkbenchPerson(c))) return Fail(ErrOwner);
  return Ok();
}

}  // namespace

Status WorkbenchOwner(Core& c, const Ctx& ctx, std::string_view task_id) {
  return OwnerGiven(c, ctx, task_id, store::TaskExecution(c.Store(), ctx, task_id));
}

Status WorkbenchRunOwner(Core& c, const Ctx& ctx, std::string_view run_id) {
  auto run = ZEK_TRY(store::GetRun(c.Store(), ctx, run_id));
  return WorkbenchOwner(c, ctx, run.TaskID);
}

Status WorkbenchSubtaskOwner(Core& c, const Ctx& ctx, std::string_view subtask_id) {
  auto sub = ZEK_TRY(store::GetSubtask(c.Store(), ctx, subtask_id));
  // Judges the task that owns the subtask, not the visible task that shows it.
  return WorkbenchOwner(c, ctx, sub.TaskID);
}

// ---- independence

Status RequireIndependentTask(Core& c, const Ctx& ctx, std::string_view task_id) {
  store::Store& st = c.Store();
  // Both look-ups are turned round: finding something is the refusal, and "not found" is the way
  // on. The workflow comes first, so a task to which both apply is sent to the workbench.
  if (auto wf = store::WorkflowListInfo(st, ctx, task_id)) {
    return Fail(CodeError(kInvalidArgument, "P2_USE_WORKBENCH"));
  } else if (!Is(wf.error(), store::kNotFound)) {
    return Fail(wrap(wf.error()));
  }
  if (auto sub = store::TaskExecution(st, ctx, task_id)) {
    return Fail(CodeError(kInvalidArgument, std::string(kCollaborationTaskMessage)));
  } else if (!Is(sub.error(), store::kNotFound)) {
    return Fail(wrap(sub.error()));
  }
  return Ok();
}

// ---- bindings

namespace {

// Names only the states that rule an account out, so an account with any other health or sign-in
// state counts as usable.
bool Usable(const provider::Account& a) {
  return a.Health != "down" && a.Auth.State != provider::kAuthLoggedOut && a.Auth.State != provider::kAuthNoCLI;
}

}  // namespace

provider::Binding DefaultBinding(Core& c, const Ctx& ctx) {
  auto accounts = store::ListAccounts(c.Store(), ctx);
  if (!accounts) return {};
  std::optional<provider::Binding> first;
  for (const auto& a : *accounts) {
    // Skipped before its binding is asked for, so a pending account cannot become the fallback in
    // first either.
    if (a.Pending) continue;
    provider::Binding b = c.Catalog().DefaultBinding(a);
    if (b.Model.empty()) continue;
    if (Usable(a)) return b;
    // Remembers only the earliest model seen. With A down but with a model, B without a model and
    // C usable, the answer is C; without C it is A.
    if (!first) first = std::move(b);
  }
  return first.value_or(provider::Binding{});
}

namespace {

// The fallback is a function so that the accounts are read only when the candidate has no model.
// Inherited repeats the task's flag in all three outcomes, so it can be true together with
// Defaulted.
Effective EffectiveWith(const task::Project& p, const task::Task& t,
                        const std::function<provider::Binding()>& fallback) {
  provider::Binding candidate = t.Inherit ? p.MainEngine : t.Engine;
  if (!candidate.Model.empty()) return Effective{std::move(candidate), t.Inherit, false};
  provider::Binding def = fallback();
  if (!def.Model.empty()) return Effective{std::move(def), t.Inherit, true};
  return Effective{std::move(candidate), t.Inherit, false};
}

}  // namespace

Effective EffectiveOf(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t) {
  return EffectiveWith(p, t, [&] { return DefaultBinding(c, ctx); });
}

Status CheckBinding(const provider::Catalog& catalog, const provider::Binding& b) {
  if (auto st = b.Validate(); !st) return Fail(CodeError(kInvalidArgument, st.error().Text()));
  // Looked up after the form check and tested before use, since the vendor and speed checks below
  // read the model found.
  auto m = catalog.FindModel(b.Model);
  if (!m) return Fail(CodeError(kInvalidArgument, "unknown model: " + b.Model));
  if (m->Vendor != b.Vendor) return Fail(CodeError(kInvalidArgument, "model does not belong to vendor"));
  if (!m->SupportsSpeed(b.Speed)) return Fail(CodeError(kInvalidArgument, "speed not supported by model"));
  return Ok();
}

// ---- folders

Result<std::string> CleanDir(std::string_view path) {
  auto abs = platform::AbsPath(text::TrimSpace(path));
  if (!abs) return Fail(CodeError(kInvalidArgument, abs.error().Text()));
  const std::string& p = *abs;
  struct stat sb {};
  // A NUL would hand the system a shorter path than the one checked.
  if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &sb) != 0) {
    return Fail(CodeError(kNotFound, "directory not found: " + p));
  }
  // stat follows symbolic links, so a link to a directory is accepted.
  if (!S_ISDIR(sb.st_mode)) return Fail(CodeError(kInvalidArgument, "not a directory: " + p));
  return p;
}

std::string DirLabel(std::string_view path) {
  // "/home/u/app" gives "app"; for "/" nothing follows the slash, so the whole path is returned.
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "/" || last == ".") return std::string(path);
  return std::string(last);
}

// ---- the task view

void JsonWrite(json::Writer& w, const TaskView& v) {
  // Each optional member brings its own trailing comma, which works because the task's members
  // always follow.
  w.Raw('{');
  if (!v.WorkflowState.empty()) {
    w.Raw("\"workflowState\":");
    w.String(v.WorkflowState);
    w.Raw(',');
  }
  if (!v.WorkflowScene.empty()) {
    w.Raw("\"workflowScene\":");
    w.String(v.WorkflowScene);
    w.Raw(',');
  }
  if (v.Collaboration) {
    w.Raw("\"collaboration\":");
    json::WriteValue(w, *v.Collaboration);
    w.Raw(',');
  }
  // The task's members, without its braces.
  std::string& out = w.Out();
  // Marks where the task's object starts in the writer's buffer, so that its braces can be cut
  // out. After "{", a task written as {"a":1} leaves {"a":1 and the next member adds its own
  // leading comma. This needs the task to be written as an object with at least one member.
  const size_t at = out.size();
  json::WriteValue(w, v.Task);
  out.erase(at, 1);
  out.pop_back();
  w.Raw(",\"effective\":");
  json::WriteValue(w, v.Effective);
  w.Raw(",\"inherited\":");
  w.Bool(v.Inherited);
  w.Raw(",\"defaulted\":");
  w.Bool(v.Defaulted);
  w.Raw(",\"messages\":");
  w.Int(v.Messages);
  w.Raw('}');
}

namespace {

TaskView ViewGiven(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t,
                   const std::function<provider::Binding()>& fallback, Result<task::Subtask> execution) {
  store::Store& st = c.Store();
  TaskView v;
  Effective e = EffectiveWith(p, t, fallback);
  v.Effective = std::move(e.Binding);
  v.Inherited = e.Inherited;
  v.Defaulted = e.Defaulted;
  if (auto n = store::CountMessages(st, ctx, t.ID)) v.Messages = *n;
  if (auto wf = store::WorkflowListInfo(st, ctx, t.ID)) {
    v.WorkflowState = std::move(wf->State);
    v.WorkflowScene = std::move(wf->Scene);
  }
  if (execution) v.Collaboration = std::move(*execution);
  v.Task = t;
  return v;
}

}  // namespace

TaskView TaskViewOf(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t,
                    const std::function<provider::Binding()>& fallback) {
  // No owner check here: a caller that shows the task to a person must have made it already.
  return ViewGiven(c, ctx, p, t, fallback, store::TaskExecution(c.Store(), ctx, t.ID));
}

Result<TaskView> OwnedTaskView(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t,
                               const std::function<provider::Binding()>& fallback) {
  auto execution = store::TaskExecution(c.Store(), ctx, t.ID);
  // Must come before the move below, because the check reads the subtask that ViewGiven then takes
  // over.
  ZEK_TRY(OwnerGiven(c, ctx, t.ID, execution));
  return ViewGiven(c, ctx, p, t, fallback, std::move(execution));
}

TaskView TaskViewOf(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t) {
  return TaskViewOf(c, ctx, p, t, [&] { return DefaultBinding(c, ctx); });
}

}  // namespace zek::app
