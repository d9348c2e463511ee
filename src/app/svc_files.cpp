// FileService: the trees, documents and exports of a project's folders,
// the folder picker and opening outside the program. Paths from the page
// are relative to one folder of the project and resolved inside it by
// localfs; files belong to projects, so no owner check is asked.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/core.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/refs.h"
#include "app/service.h"
#include "base/text.h"
#include "localfs/localfs.h"
#include "store/projects.h"
#include "store/store.h"
#include "task/task.h"

namespace zek::app {

Result<std::string> root(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id) {
  if (dir_id.empty()) return Fail(CodeError(kProjectNoRoot, "no directory chosen"));
  auto dir = store::GetProjectDir(c.Store(), ctx, project_id, dir_id);
  if (!dir) {
    if (Is(dir.error(), store::kNotFound)) {
      return Fail(CodeError(kProjectNoRoot, "directory is not part of this project"));
    }
    return Fail(wrap(dir.error()));
  }
  return std::move(dir->Path);
}

// The depth of the trees the page shows (items of depth 0 to 5).
constexpr int kTreeDepth = 6;

Result<json::List<DirTree>> Trees(Core& c, const Ctx& ctx, std::string project_id) {
  auto dirs = ZEK_TRY(store::ListProjectDirs(c.Store(), ctx, project_id));
  auto out = json::List<DirTree>::Empty();
  for (auto& d : dirs) {
    DirTree t{std::move(d), json::List<localfs::Entry>::Empty(), ""};
    if (auto entries = localfs::ListTree(t.Dir.Path, kTreeDepth)) {
      t.Entries = json::List<localfs::Entry>(std::move(*entries));
    } else {
      t.Error = wrap(entries.error()).As<CoreError>()->Code;
    }
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// The absolute path of rel inside the project's folder.
Result<std::string> Locate(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id,
                           std::string_view rel) {
  std::string dir = ZEK_TRY(root(c, ctx, project_id, dir_id));
  return localfs::Resolve(dir, rel);
}

}  // namespace

Result<localfs::Doc> Read(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id, std::string rel) {
  std::string path = ZEK_TRY(Locate(c, ctx, project_id, dir_id, rel));
  auto doc = ZEK_TRY(localfs::ReadText(path));
  doc.Path = std::move(rel);
  return doc;
}

namespace {

Result<std::string> PickDirectory(Core& c, const Ctx&, std::string title) {
  const auto& pick = c.Shell().PickDir;
  if (!pick) return Fail(CodeError(kUnsupportedOnThisOS, "no directory picker attached"));
  auto chosen = pick(title);
  if (chosen) return std::move(*chosen);
  std::string lower = text::ToLower(chosen.error().Text());
  if (lower.find("not available") != std::string::npos) {
    return Fail(CodeError(kUnsupportedOnThisOS, chosen.error().Text()));
  }
  if (lower.find("cancel") != std::string::npos) return std::string();
  return Fail(chosen.error());
}

Result<std::string> Save(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id, std::string rel,
                         std::string content, std::string eol, bool bom, std::string expected) {
  std::string path = ZEK_TRY(Locate(c, ctx, project_id, dir_id, rel));
  return localfs::SaveText(path, content, eol == "\r\n" ? "\r\n" : "\n", bom, expected);
}

// rel with the extension of its last element replaced by "." + format.
std::string WithExtension(std::string_view rel, std::string_view format) {
  size_t sep = rel.find_last_of("/\\");
  size_t dot = rel.rfind('.');
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) rel = rel.substr(0, dot);
  return std::string(rel) + "." + std::string(format);
}

Result<std::string> Export(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id, std::string rel,
                           std::string format, std::string content, bool overwrite) {
  std::string dir = ZEK_TRY(root(c, ctx, project_id, dir_id));
  std::string kind = text::ToLower(format);
  if (kind.starts_with('.')) kind.erase(0, 1);
  if (kind != "html") return Fail(CodeError(kInvalidArgument, "unsupported export format: " + kind));
  std::string target = WithExtension(rel, kind);
  std::string path = ZEK_TRY(localfs::Resolve(dir, target));
  struct stat st;
  if (!overwrite && ::lstat(path.c_str(), &st) == 0) {
    return Fail(CodeError(kFileConflict, target + " already exists"));
  }
  ZEK_TRY(localfs::SaveText(path, content, "\n", false, ""));
  (void)c.Store().Audit(ctx, "file.export", project_id, target);
  return target;
}

// Opens the path with the desktop's program, unless the core is in test
// mode.
Status OpenOutside(Core& c, const std::string& path) {
  if (c.Shell().NoExternalOpen) {
    return Fail(CodeError(kUnsupportedOnThisOS, "external open disabled under ZEK_E2E"));
  }
  if (auto st = localfs::OpenExternal(path); !st) return Fail(CodeError(kUnsupportedOnThisOS, st.error().Text()));
  return Ok();
}

Status OpenDir(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id) {
  return OpenOutside(c, ZEK_TRY(root(c, ctx, project_id, dir_id)));
}

Status OpenExternal(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id, std::string rel) {
  return OpenOutside(c, ZEK_TRY(Locate(c, ctx, project_id, dir_id, rel)));
}

}  // namespace

void RegisterFileService(ServiceBuilder& s) {
  s.Method("Trees", Trees);
  s.Method("PickDirectory", PickDirectory);
  s.Method("Read", Read);
  s.Method("Save", Save);
  s.Method("Export", Export);
  s.Method("OpenDir", OpenDir);
  s.Method("OpenExternal", OpenExternal);
  s.Method("RefCandidates", RefCandidates);
  s.Method("FilterPreview", FilterPreview);
  s.Method("RefPreview", RefPreview);
}

}  // namespace zek::app
