// ProjectService: lists and creates projects, adds and removes their
// folders and sets their main engine. Every folder added or removed leaves
// an audit row; nothing else here writes one.
#include <string>

#include "app/core.h"
#include "app/errors.h"
#include "app/service.h"
#include "app/tasks.h"
#include "base/log.h"
#include "base/text.h"
#include "store/projects.h"
#include "store/store.h"
#include "task/task.h"

namespace zek::app {

namespace {

// A null list from the store is turned into an empty one, so a page without projects reads "[]"
// and not "null".
Result<json::List<task::Project>> List(Core& c, const Ctx& ctx) {
  auto projects = ZEK_TRY(store::ListProjects(c.Store(), ctx));
  if (projects.IsNull()) projects.SetEmpty();
  return projects;
}

// Name, folder and settings are checked before the store is called, so a refusal here creates
// nothing. The main engine is not checked against the catalogue, as SetMainEngine does; an empty
// one is accepted.
Result<task::Project> CreateWithMode(Core& c, const Ctx& ctx, std::string name, std::string root,
                                     provider::Binding main, std::string mode, std::string route, int64_t concurrency) {
  std::string trimmed(text::TrimSpace(name));
  if (trimmed.empty()) return Fail(CodeError(kInvalidArgument, "project name is empty"));
  std::string dir(text::TrimSpace(root));
  // A blank root means a project without folders and must skip CleanDir, which would take it for
  // the working folder.
  if (!dir.empty()) dir = ZEK_TRY(CleanDir(dir));
  if (auto st = task::ValidateWorkModeSettings(mode, route, concurrency); !st) {
    return Fail(CodeError(kInvalidArgument, st.error().Text()));
  }
  return store::CreateProjectWithMode(c.Store(), ctx, trimmed, dir, main, mode, route, concurrency);
}

Result<task::ProjectDir> AddDir(Core& c, const Ctx& ctx, std::string project_id, std::string path) {
  // A blank path would otherwise name the program's working folder.
  if (text::IsBlank(path)) return Fail(CodeError(kInvalidArgument, "directory path is empty"));
  // The store compares cleaned paths, so "/w/app/" and " /w/app" are found to be the same folder.
  std::string dir = ZEK_TRY(CleanDir(path));
  auto added = store::AddProjectDir(c.Store(), ctx, project_id, dir, DirLabel(dir));
  if (!added) {
    // Only the duplicate is reworded for the page, with the cleaned path. Other errors, such as an
    // unknown project, pass as they are.
    if (Is(added.error(), store::kDirAlreadyAdded)) {
      return Fail(CodeError(kInvalidArgument, "directory already added: " + dir));
    }
    return Fail(added.error());
  }
  // The folder is already stored, so a failed audit is only logged and does not turn the answer
  // into an error.
  LogDropped(c.Store().Audit(ctx, "project.dir_add", project_id, dir), "projects: audit project.dir_add");
  return added;
}

Status RemoveDir(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id) {
  // Read before the removal, because the audit row needs the path and the record is gone
  // afterwards. The lookup takes both ids, so a folder of another project is not found.
  auto dir = ZEK_TRY(store::GetProjectDir(c.Store(), ctx, project_id, dir_id));
  ZEK_TRY(store::RemoveProjectDir(c.Store(), ctx, project_id, dir_id));
  LogDropped(c.Store().Audit(ctx, "project.dir_remove", project_id, dir.Path), "projects: audit project.dir_remove");
  return Ok();
}

Result<task::Project> SetMainEngine(Core& c, const Ctx& ctx, std::string project_id, provider::Binding b) {
  // Runs before the save, so a refused binding leaves the old one in place.
  ZEK_TRY(CheckBinding(c.Catalog(), b));
  ZEK_TRY(store::SetProjectMainEngine(c.Store(), ctx, project_id, b));
  return store::GetProject(c.Store(), ctx, project_id);
}

}  // namespace

void RegisterProjectService(ServiceBuilder& s) {
  s.Method("List", List);
  s.Method("CreateWithMode", CreateWithMode);
  s.Method("Create", [](Core& c, const Ctx& ctx, std::string name, std::string root, provider::Binding main) {
    return CreateWithMode(c, ctx, std::move(name), std::move(root), std::move(main), std::string(task::kM0),
                          std::string(task::kRouteEco), 2);
  });
  s.Method("AddDir", AddDir);
  s.Method("RemoveDir", RemoveDir);
  s.Method("SetMainEngine", SetMainEngine);
}

}  // namespace zek::app
