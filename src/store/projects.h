// Projects, their folders and their tasks in the store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/provider.h"
#include "store/store.h"
#include "task/task.h"

namespace zek::store {

// A caller tells these failures apart with Is() on the returned error. AddProjectDir gives this
// one for an empty path.
inline const Sentinel kDirPathEmpty{"store: directory path is empty"};
// Paths are told apart by case: a second "/work/beta/" is refused, while "/WORK/beta/" is added as
// another folder.
inline const Sentinel kDirAlreadyAdded{"store: directory already added to this project"};
inline const Sentinel kProjectNameEmpty{"store: project name is empty"};
// Zero is accepted as a cap; -1 is refused.
inline const Sentinel kBudgetCapsNegative{"store: budget caps must be >= 0"};
inline const Sentinel kBadEgress{"store: bad egress value"};
inline const Sentinel kTaskTitleEmpty{"store: task title is empty"};

Result<json::List<task::Project>> ListProjects(Store& st, const Ctx& ctx);
Result<task::Project> GetProject(Store& st, const Ctx& ctx, std::string_view id);
Result<json::List<task::ProjectDir>> ListProjectDirs(Store& st, const Ctx& ctx, std::string_view project_id);
Result<task::ProjectDir> GetProjectDir(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view dir_id);
// An empty label is replaced by the last part of the path, so "/work/beta/" becomes "beta". The
// new folder's Order follows the last one.
Result<task::ProjectDir> AddProjectDir(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view path,
                                       std::string_view label);
// The folder must belong to the given project, otherwise kNotFound. Removing the first folder
// moves the project's RootPath to the next.
Status RemoveProjectDir(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view dir_id);
Result<task::Project> CreateProject(Store& st, const Ctx& ctx, std::string_view name, std::string_view root,
                                    const provider::Binding& main);
// An empty root creates a project without folders. Concurrency must lie in 1..8, and a refused
// call stores neither project nor folder.
Result<task::Project> CreateProjectWithMode(Store& st, const Ctx& ctx, std::string_view name, std::string_view root,
                                            const provider::Binding& main, std::string_view mode,
                                            std::string_view route, int64_t concurrency);
// Stricter than creation: an empty binding is accepted there but fails here with ErrUnknownVendor.
Status SetProjectMainEngine(Store& st, const Ctx& ctx, std::string_view id, const provider::Binding& main);
Status SetProjectWorkMode(Store& st, const Ctx& ctx, std::string_view id, std::string_view mode, std::string_view route,
                          int64_t concurrency, double budget_cap, double subtask_cap);
Status SetProjectEgress(Store& st, const Ctx& ctx, std::string_view id, std::string_view egress);
// States without tasks are absent.
Result<std::map<std::string, int64_t>> CountTasksByState(Store& st, const Ctx& ctx, std::string_view project_id);
Result<json::List<task::Task>> ListTasks(Store& st, const Ctx& ctx, std::string_view project_id);
Result<task::Task> GetTask(Store& st, const Ctx& ctx, std::string_view id);
// The title is checked before the project is looked up, so an empty title wins over an unknown
// project.
Result<task::Task> CreateTask(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view title);
// CreatedAt is not taken from the record; the stored value stays.
Status SaveTask(Store& st, const Ctx& ctx, const task::Task& t);
// Deletes the task with everything that hangs on it, and writes the
// "task.delete" audit row in the same transaction.
Status DeleteTask(Store& st, const Ctx& ctx, std::string_view id);

}  // namespace zek::store
