// Projects, their folders and their tasks.
#include <unordered_map>

#include "base/format.h"
#include "store/internal.h"
#include "store/projects.h"

namespace zek::store {
namespace {

// The scanners below read columns by position, so each list and its scanner must change together:
// egress is column 12 here and is read with GetText(12).
constexpr std::string_view kProjectCols =
    "id, name, root_path, main_vendor, main_model, main_speed, main_account_id, work_mode, route_default, "
    "concurrency, budget_cap, subtask_cap, egress, created_at, updated_at";
constexpr std::string_view kDirCols = "id, project_id, path, label, sort_order";
constexpr std::string_view kTaskCols =
    "id, project_id, title, state, inherit, vendor, model, speed, account_id, route_override, budget_cap, "
    "created_at, updated_at";

Result<task::Project> ScanProject(const sql::Row& r) {
  task::Project p;
  p.ID = ZEK_TRY(r.GetText(0));
  p.Name = ZEK_TRY(r.GetText(1));
  p.RootPath = ZEK_TRY(r.GetText(2));
  p.MainEngine.Vendor = ZEK_TRY(r.GetText(3));
  p.MainEngine.Model = ZEK_TRY(r.GetText(4));
  p.MainEngine.Speed = ZEK_TRY(r.GetText(5));
  p.MainEngine.AccountID = ZEK_TRY(r.GetText(6));
  p.WorkMode = ZEK_TRY(r.GetText(7));
  p.RouteDefault = ZEK_TRY(r.GetText(8));
  p.Concurrency = ZEK_TRY(r.GetInt(9));
  p.BudgetCap = ZEK_TRY(r.GetReal(10));
  p.SubtaskCap = ZEK_TRY(r.GetReal(11));
  std::string egress = ZEK_TRY(r.GetText(12));
  // A stored value that ParseEgress doesn't accept is read as kEgressAsk instead of failing the
  // whole read.
  p.Egress = task::ParseEgress(egress).value_or(std::string(task::kEgressAsk));
  p.CreatedAt = ParseTimeText(ZEK_TRY(r.GetText(13)));
  p.UpdatedAt = ParseTimeText(ZEK_TRY(r.GetText(14)));
  // The projects row knows nothing of folders; the list stays empty until a caller attaches them.
  p.Dirs = json::List<task::ProjectDir>::Empty();
  return p;
}

Result<task::ProjectDir> ScanDir(const sql::Row& r) {
  task::ProjectDir d;
  d.ID = ZEK_TRY(r.GetText(0));
  d.ProjectID = ZEK_TRY(r.GetText(1));
  d.Path = ZEK_TRY(r.GetText(2));
  d.Label = ZEK_TRY(r.GetText(3));
  d.Order = ZEK_TRY(r.GetInt(4));
  return d;
}

Result<task::Task> ScanTask(const sql::Row& r) {
  task::Task t;
  t.ID = ZEK_TRY(r.GetText(0));
  t.ProjectID = ZEK_TRY(r.GetText(1));
  t.Title = ZEK_TRY(r.GetText(2));
  t.State = ZEK_TRY(r.GetText(3));
  // The flag is stored as an integer, and only exactly 1 reads as true.
  t.Inherit = ZEK_TRY(r.GetInt(4)) == 1;
  t.Engine.Vendor = ZEK_TRY(r.GetText(5));
  t.Engine.Model = ZEK_TRY(r.GetText(6));
  t.Engine.Speed = ZEK_TRY(r.GetText(7));
  t.Engine.AccountID = ZEK_TRY(r.GetText(8));
  t.RouteOverride = ZEK_TRY(r.GetText(9));
  t.BudgetCap = ZEK_TRY(r.GetReal(10));
  t.CreatedAt = ParseTimeText(ZEK_TRY(r.GetText(11)));
  t.UpdatedAt = ParseTimeText(ZEK_TRY(r.GetText(12)));
  return t;
}

// A project's folders decide its root: the first folder's path.
void AttachDirs(task::Project& p, json::List<task::ProjectDir> dirs) {
  p.Dirs = std::move(dirs);
  // Without folders the root_path column read by ScanProject stands. With folders it is overridden
  // in memory only, so the lists passed in must already be sorted by sort_order.
  if (!p.Dirs.empty()) p.RootPath = p.Dirs.front().Path;
}

// The last element of a folder path: after the last "\" or "/", trailing
// separators ignored, a drive prefix ("C:") not counted.
std::string LastElement(std::string_view path) {
  // The prefix goes first so that a bare drive gives an empty label, not "C:". For "C:\work\app\"
  // this leaves "\work\app\", the loop below trims it to "\work\app", and the last separator at
  // index 5 gives "app".
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t i = path.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// An unknown project id isn't an error here: it gives an empty list. created_at and id break ties
// in sort_order, so the first folder, which decides the root, is stable between reads.
Result<json::List<task::ProjectDir>> DirsOf(Store& st, const Ctx& ctx, std::string_view project_id) {
  auto out = json::List<task::ProjectDir>::Empty();
  ZEK_TRY(AppendAll(
      DB(st), ctx,
      fmt::format("SELECT {} FROM project_dirs WHERE project_id = ? ORDER BY sort_order, created_at, id", kDirCols),
      {project_id}, ScanDir, out));
  return out;
}

}  // namespace

Result<json::List<task::Project>> ListProjects(Store& st, const Ctx& ctx) {
  auto out = json::List<task::Project>::Empty();
  ZEK_TRY(AppendAll(DB(st), ctx, fmt::format("SELECT {} FROM projects ORDER BY created_at, id", kProjectCols), {},
                    ScanProject, out));
  // All folders are read in one query and grouped by project, which avoids a query per project.
  // Rows arrive sorted within each project, and push_back keeps that order for AttachDirs.
  std::unordered_map<std::string, json::List<task::ProjectDir>> dirs;
  ZEK_TRY(DB(st).Query(
      ctx, fmt::format("SELECT {} FROM project_dirs ORDER BY project_id, sort_order, created_at, id", kDirCols), {},
      [&](const sql::Row& r) -> Status {
        task::ProjectDir d = ZEK_TRY(ScanDir(r));
        dirs[d.ProjectID].push_back(std::move(d));
        return Ok();
      }));
  for (task::Project& p : out) {
    // A project without an entry keeps its empty list and its stored root.
    auto it = dirs.find(p.ID);
    if (it != dirs.end()) AttachDirs(p, std::move(it->second));
  }
  return out;
}

Result<task::Project> GetProject(Store& st, const Ctx& ctx, std::string_view id) {
  task::Project p = ZEK_TRY(GetOne<task::Project>(
      DB(st), ctx, fmt::format("SELECT {} FROM projects WHERE id = ?", kProjectCols), {id}, ScanProject));
  // Reached only when the project row was found, so a missing project fails before its folders are
  // read.
  AttachDirs(p, ZEK_TRY(DirsOf(st, ctx, id)));
  return p;
}

Result<json::List<task::ProjectDir>> ListProjectDirs(Store& st, const Ctx& ctx, std::string_view project_id) {
  return DirsOf(st, ctx, project_id);
}

Result<task::ProjectDir> GetProjectDir(Store& st, const Ctx& ctx, std::string_view project_id,
                                       std::string_view dir_id) {
  // Both ids must match, so a folder can't be fetched through a project it doesn't belong to.
  return GetOne<task::ProjectDir>(DB(st), ctx,
                                  fmt::format("SELECT {} FROM project_dirs WHERE id = ? AND project_id = ?", kDirCols),
                                  {dir_id, project_id}, ScanDir);
}

Result<task::ProjectDir> AddProjectDir(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view path,
                                       std::string_view label) {
  // Called only for its failure: a missing project is reported before the path is looked at, and
  // no folder row is tried for it.
  ZEK_TRY(GetProject(st, ctx, project_id));
  if (path.empty()) return Fail(kDirPathEmpty);
  // The path is compared as given, with no normalising here: "/a/b" and "/a/b/" are different
  // texts. The same path may be used by another project.
  int64_t same = ZEK_TRY(
      QueryInt(DB(st), ctx, "SELECT COUNT(*) FROM project_dirs WHERE project_id = ? AND path = ?", {project_id, path}));
  if (same > 0) return Fail(kDirAlreadyAdded);
  // MAX over no rows is NULL, which becomes -1, so the first folder gets 0. With orders 0, 1 and 4
  // the next is 5: gaps left by removals aren't filled, and the new folder goes last.
  int64_t order = ZEK_TRY(QueryInt(
      DB(st), ctx, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM project_dirs WHERE project_id = ?", {project_id}));
  task::ProjectDir d;
  d.ID = "d-" + Store::NewID();
  d.ProjectID = std::string(project_id);
  d.Path = std::string(path);
  // A path made only of separators or a drive gives an empty label even here.
  d.Label = label.empty() ? LastElement(path) : std::string(label);
  d.Order = order;
  std::string ts = NowText();
  ZEK_TRY(DB(st).Exec(ctx,
                      "INSERT INTO project_dirs (id, project_id, path, label, sort_order, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {d.ID, d.ProjectID, d.Path, d.Label, d.Order, ts, ts}));
  return d;
}

Status RemoveProjectDir(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view dir_id) {
  // The remaining folders keep their sort_order. If the first one goes, the next becomes the root
  // on the following read; if none is left, the root_path column shows again.
  int64_t n =
      ZEK_TRY(DB(st).Exec(ctx, "DELETE FROM project_dirs WHERE id = ? AND project_id = ?", {dir_id, project_id}));
  return NotFoundUnless(n);
}

Result<task::Project> CreateProject(Store& st, const Ctx& ctx, std::string_view name, std::string_view root,
                                    const provider::Binding& main) {
  // Plain creation uses the M0 mode with the eco route and a concurrency of 2, and shares every
  // check with the full form.
  return CreateProjectWithMode(st, ctx, name, root, main, task::kM0, task::kRouteEco, 2);
}

Result<task::Project> CreateProjectWithMode(Store& st, const Ctx& ctx, std::string_view name, std::string_view root,
                                            const provider::Binding& main, std::string_view mode,
                                            std::string_view route, int64_t concurrency) {
  // All checks run before ids are made or the transaction begins, so a refused call writes
  // nothing.
  ZEK_TRY(task::ValidateWorkModeSettings(mode, route, concurrency));
  if (name.empty()) return Fail(kProjectNameEmpty);
  // A zero binding is accepted and means no main engine is set yet; any other must pass Validate.
  if (!main.IsZero()) ZEK_TRY(main.Validate());

  task::Project p;
  p.ID = Store::NewID();
  p.Name = std::string(name);
  p.RootPath = std::string(root);
  p.MainEngine = main;
  p.WorkMode = std::string(mode);
  p.RouteDefault = std::string(route);
  p.Concurrency = concurrency;
  // New projects start as allowed, unlike the kEgressAsk that ScanProject falls back to for
  // unreadable values.
  p.Egress = std::string(task::kEgressAllowed);
  p.Dirs = json::List<task::ProjectDir>::Empty();
  std::string ts = NowText();
  if (!root.empty()) {
    // The root also becomes the first folder, at order 0, so later reads derive the same root from
    // it and AddProjectDir continues at 1.
    p.Dirs.push_back(task::ProjectDir{"d-" + Store::NewID(), p.ID, p.RootPath, LastElement(root), 0});
  }

  // Project and folder rows are committed together, so no reader finds a project whose root folder
  // is still to come.
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  // The column order differs from kProjectCols: the times come before work_mode here. The value
  // list must follow this statement, not the constant.
  ZEK_TRY(tx.Exec(ctx,
                  "INSERT INTO projects (id, name, root_path, main_vendor, main_model, main_speed, main_account_id, "
                  "created_at, updated_at, work_mode, route_default, concurrency, budget_cap, subtask_cap, egress) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {p.ID, p.Name, p.RootPath, main.Vendor, main.Model, main.Speed, main.AccountID, ts, ts, p.WorkMode,
                   p.RouteDefault, p.Concurrency, 0.0, 0.0, p.Egress}));
  for (const task::ProjectDir& d : p.Dirs) {
    ZEK_TRY(tx.Exec(ctx,
                    "INSERT INTO project_dirs (id, project_id, path, label, sort_order, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {d.ID, d.ProjectID, d.Path, d.Label, d.Order, ts, ts}));
  }
  ZEK_TRY(tx.Commit());
  // The times are parsed back from the text that was stored, so the returned record matches a
  // later GetProject.
  p.CreatedAt = p.UpdatedAt = ParseTimeText(ts);
  return p;
}

Status SetProjectMainEngine(Store& st, const Ctx& ctx, std::string_view id, const provider::Binding& main) {
  // There is no exception for a zero binding as there is at creation: whatever is passed must
  // satisfy Validate.
  ZEK_TRY(main.Validate());
  int64_t n = ZEK_TRY(DB(st).Exec(ctx,
                                  "UPDATE projects SET main_vendor = ?, main_model = ?, main_speed = ?, "
                                  "main_account_id = ?, updated_at = ? WHERE id = ?",
                                  {main.Vendor, main.Model, main.Speed, main.AccountID, NowText(), id}));
  return NotFoundUnless(n);
}

Status SetProjectWorkMode(Store& st, const Ctx& ctx, std::string_view id, std::string_view mode, std::string_view route,
                          int64_t concurrency, double budget_cap, double subtask_cap) {
  ZEK_TRY(task::ValidateWorkModeSettings(mode, route, concurrency));
  // Zero is accepted for both caps, and it is also what a new project is stored with.
  if (budget_cap < 0 || subtask_cap < 0) return Fail(kBudgetCapsNegative);
  int64_t n = ZEK_TRY(DB(st).Exec(ctx,
                                  "UPDATE projects SET work_mode = ?, route_default = ?, concurrency = ?, "
                                  "budget_cap = ?, subtask_cap = ?, updated_at = ? WHERE id = ?",
                                  {mode, route, concurrency, budget_cap, subtask_cap, NowText(), id}));
  return NotFoundUnless(n);
}

Status SetProjectEgress(Store& st, const Ctx& ctx, std::string_view id, std::string_view egress) {
  // The value is matched against the three constants directly, not through ParseEgress, so only
  // their exact spelling is ever written here.
  if (egress != task::kEgressForbidden && egress != task::kEgressAsk && egress != task::kEgressAllowed) {
    return Fail(kBadEgress);
  }
  int64_t n =
      ZEK_TRY(DB(st).Exec(ctx, "UPDATE projects SET egress = ?, updated_at = ? WHERE id = ?", {egress, NowText(), id}));
  return NotFoundUnless(n);
}

// GROUP BY yields rows only for states that occur, so a state without tasks is missing from the
// map, not present with 0. An unknown project gives an empty map.
Result<std::map<std::string, int64_t>> CountTasksByState(Store& st, const Ctx& ctx, std::string_view project_id) {
  std::map<std::string, int64_t> out;
  ZEK_TRY(DB(st).Query(ctx, "SELECT state, COUNT(*) FROM tasks WHERE project_id = ? GROUP BY state", {project_id},
                       [&](const sql::Row& r) -> Status {
                         std::string state = ZEK_TRY(r.GetText(0));
                         out[state] = ZEK_TRY(r.GetInt(1));
                         return Ok();
                       }));
  return out;
}

Result<json::List<task::Task>> ListTasks(Store& st, const Ctx& ctx, std::string_view project_id) {
  auto out = json::List<task::Task>::Empty();
  ZEK_TRY(AppendAll(DB(st), ctx,
                    fmt::format("SELECT {} FROM tasks WHERE project_id = ? ORDER BY created_at, id", kTaskCols),
                    {project_id}, ScanTask, out));
  return out;
}

Result<task::Task> GetTask(Store& st, const Ctx& ctx, std::string_view id) {
  return GetOne<task::Task>(DB(st), ctx, fmt::format("SELECT {} FROM tasks WHERE id = ?", kTaskCols), {id}, ScanTask);
}

Result<task::Task> CreateTask(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view title) {
  if (title.empty()) return Fail(kTaskTitleEmpty);
  // Fails for a missing project before the insert is tried; the project itself isn't used.
  ZEK_TRY(GetProject(st, ctx, project_id));
  task::Task t;
  t.ID = Store::NewID();
  t.ProjectID = std::string(project_id);
  t.Title = std::string(title);
  t.State = std::string(task::kStopped);
  t.Inherit = true;
  // The engine is otherwise left empty, since the task starts by inheriting; only the speed gets a
  // value.
  t.Engine.Speed = std::string(provider::kSpeedStd);
  std::string ts = NowText();
  // Inherit, vendor, model, account, route override and cap are literals in the SQL, so they must
  // be kept in step with the record built above, which is returned without being read back.
  ZEK_TRY(DB(st).Exec(
      ctx,
      "INSERT INTO tasks (id, project_id, title, state, inherit, vendor, model, speed, account_id, "
      "route_override, budget_cap, created_at, updated_at) VALUES (?, ?, ?, ?, 1, '', '', ?, '', '', 0, ?, ?)",
      {t.ID, t.ProjectID, t.Title, t.State, t.Engine.Speed, ts, ts}));
  t.CreatedAt = t.UpdatedAt = ParseTimeText(ts);
  return t;
}

Status SaveTask(Store& st, const Ctx& ctx, const task::Task& t) {
  // project_id and created_at aren't in the SET, so a task can't be moved to another project this
  // way. Every other field is overwritten from t, so pass a fully loaded task, not a partial one.
  // The new updated_at reaches only the row; the caller's t keeps its old time.
  int64_t n =
      ZEK_TRY(DB(st).Exec(ctx,
                          "UPDATE tasks SET title = ?, state = ?, inherit = ?, vendor = ?, model = ?, speed = ?, "
                          "account_id = ?, route_override = ?, budget_cap = ?, updated_at = ? WHERE id = ?",
                          {t.Title, t.State, t.Inherit, t.Engine.Vendor, t.Engine.Model, t.Engine.Speed,
                           t.Engine.AccountID, t.RouteOverride, t.BudgetCap, NowText(), t.ID}));
  return NotFoundUnless(n);
}

Status DeleteTask(Store& st, const Ctx& ctx, std::string_view id) {
  // Read before the delete because the audit detail needs the project, title and state, which are
  // gone with the row. A missing task also ends here, before a transaction is opened.
  task::Task t = ZEK_TRY(GetTask(st, ctx, id));
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  int64_t n = ZEK_TRY(tx.Exec(ctx, "DELETE FROM tasks WHERE id = ?", {id}));
  ZEK_TRY(NotFoundUnless(n));  // deleted meanwhile: no audit row either
  // The audit row shares the transaction with the delete, so neither is committed without the
  // other. The title goes through Quote because it is free text inside a line of key=value pairs.
  ZEK_TRY(tx.Exec(ctx, "INSERT INTO audit (at, event, subject, detail) VALUES (?, ?, ?, ?)",
                  {NowText(), "task.delete", id,
                   fmt::format("project={} title={} state={}", t.ProjectID, Quote(t.Title), t.State)}));
  return tx.Commit();
}

}  // namespace zek::store
