// Tasks as the core sees them, for every service that works on one:
//   - which engine binding a task's next call runs on (EffectiveOf, with the
//     default binding as its fallback);
//   - whether the ordinary task operations may drive a task
//     (RequireIndependentTask: not a workbench task, not the visible task
//     of a round's subtask);
//   - who may see and change a task that carries a workbench workflow (the
//     owner check: WorkbenchOwner and its forms by round and subtask id);
//   - the catalogue check of a binding and the folder check of a path that
//     the project and task services apply to their input;
//   - TaskView, a task as the page shows it.
// All are safe for concurrent use and take no lock of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/catalog.h"
#include "provider/provider.h"
#include "task/rounds.h"
#include "task/task.h"

namespace zek::app {

class Core;

// ---- the owner check

// The owner check's refusal: the task's workbench workflow belongs to
// someone other than the person the management agent knows now. Services
// that pass it to the page unchanged mark it with bare() (errors.h).
inline const Sentinel ErrOwner{"P2_OWNER"};

// The person the management agent knows now: its person id ("" for nobody,
// also without an agent) and whether that person is signed in.
struct Person {
  std::string ID;
  bool SignedIn = false;
};
Person WorkbenchPerson(Core& c);

// Whether a workflow owned by `owner` is open to `now`: the owner must be
// the current person, and a named owner must also be signed in.
bool OwnerAllows(std::string_view owner, const Person& now);

// Whether the caller may see and change the task. The task judged is the
// task that owns the round of the subtask whose visible task this is, else
// the task itself; a judged task without workflow passes; otherwise
// OwnerAllows decides (ErrOwner). Store failures other than a missing
// subtask or workflow come back as they are.
Status WorkbenchOwner(Core& c, const Ctx& ctx, std::string_view task_id);
// The owner check of a round's task; an unknown round gives the store's
// not-found error as it comes.
Status WorkbenchRunOwner(Core& c, const Ctx& ctx, std::string_view run_id);
// The owner check of a subtask's task; an unknown subtask gives the store's
// not-found error as it comes.
Status WorkbenchSubtaskOwner(Core& c, const Ctx& ctx, std::string_view subtask_id);

// ---- independence

// The message of a collaboration task's refusal.
inline constexpr std::string_view kCollaborationTaskMessage =
    "This task belongs to a collaboration plan. Use its orchestration controls or create a new project task.";

// Refuses a task driven by the workbench ("ZEK_INVALID_ARGUMENT:
// P2_USE_WORKBENCH") or shown by a round's subtask ("ZEK_INVALID_ARGUMENT:
// This task belongs to a collaboration plan. …"); other store failures come
// back converted with wrap. Does not test that the task exists. Callers
// that act on the outcome hold the core's workbench lock around the check
// and their change.
Status RequireIndependentTask(Core& c, const Ctx& ctx, std::string_view task_id);

// ---- bindings

// The binding a task's next engine call uses, worked out afresh each time.
struct Effective {
  provider::Binding Binding;
  bool Inherited = false;  // the task's inherit flag
  bool Defaulted = false;  // Binding is the default binding, not the task's or the project's own
};

// The project's main engine when the task inherits, else the task's own;
// when that has no model, the default binding if it has one; else that
// model-less candidate (callers treat a binding that fails Validate as no
// engine).
Effective EffectiveOf(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t);

// The first usable account's default binding, in stored account order:
// pending accounts are skipped, as are accounts without a usable model; an
// account is usable when its health is not "down" and its sign-in state is
// neither "logged_out" nor "no_cli". Without a usable account, the first
// account that gave a model; else (also when the accounts cannot be read)
// the empty binding.
provider::Binding DefaultBinding(Core& c, const Ctx& ctx);

// The catalogue check of a binding (all refusals "ZEK_INVALID_ARGUMENT"):
// its form (known vendor and speed, a model), the model known to the user
// models or the catalogue ("unknown model: <id>"), of the binding's vendor
// ("model does not belong to vendor") and offering its speed ("speed not
// supported by model"). The account is not looked at.
Status CheckBinding(const provider::Catalog& catalog, const provider::Binding& b);

// ---- folders

// The folder check of a path given by the user: trimmed of white space,
// made absolute against the working folder and cleaned (no trailing "/"),
// then it must exist ("ZEK_NOT_FOUND: directory not found: <path>") and be a
// directory ("ZEK_INVALID_ARGUMENT: not a directory: <path>"). The cleaned
// absolute path on success.
Result<std::string> CleanDir(std::string_view path);

// The label of a checked folder: its last element, or the whole path when
// that is empty, "/" or ".".
std::string DirLabel(std::string_view path);

// ---- the task as the page sees it

// Written as one JSON object: workflowState and workflowScene (left out when
// empty), collaboration (left out when absent), the task's own members at
// the same level, then effective, inherited, defaulted and messages.
struct TaskView {
  std::string WorkflowState;                   // the state of the task's workbench workflow
  std::string WorkflowScene;                   // its scene
  std::optional<task::Subtask> Collaboration;  // the subtask whose visible task this is
  task::Task Task;
  provider::Binding Effective;
  bool Inherited = false;
  bool Defaulted = false;
  int64_t Messages = 0;  // stored messages of the task
};
void JsonWrite(json::Writer& w, const TaskView& v);

// The view of a task of the project. The message count, the workflow and
// the collaboration are read as they can be: a failed read leaves them
// empty.
TaskView TaskViewOf(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t);
// The same with the default binding taken from `fallback`, called only when
// the task's candidate has no model (a list asks for it once).
TaskView TaskViewOf(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t,
                    const std::function<provider::Binding()>& fallback);
// The owner check of the task (its failure as WorkbenchOwner gives it), then
// its view; the subtask the task shows is read once for both (a list's
// form).
Result<TaskView> OwnedTaskView(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t,
                               const std::function<provider::Binding()>& fallback);

}  // namespace zek::app
