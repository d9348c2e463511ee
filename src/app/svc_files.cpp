// FileService: the trees, documents and exports of a project's folders,
// the folder picker and opening outside the program. Paths from the page
// are relative to one folder of the project, held open by localfs, and
// every file is opened beneath it without following a link; files belong
// to projects, so no owner check is asked.
#include <string>
#include <vector>

#include "app/core.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/refs.h"
#include "app/service.h"
#include "base/log.h"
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

Result<localfs::Root> heldRoot(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id) {
  std::string dir = ZEK_TRY(root(c, ctx, project_id, dir_id));
  return localfs::Root::Open(dir);
}

// The trees the page shows: items of depth 0 to 5, at most 2,000 entries
// per call (a "more" entry where a listing stops, which TreeMore opens).
constexpr int kTreeDepth = 6;
constexpr size_t kTreeEntries = 2000;

Result<json::List<DirTree>> Trees(Core& c, const Ctx& ctx, std::string project_id) {
  auto dirs = ZEK_TRY(store::ListProjectDirs(c.Store(), ctx, project_id));
  auto out = json::List<DirTree>::Empty();
  for (auto& d : dirs) {
    DirTree t{std::move(d), json::List<localfs::Entry>::Empty(), ""};
    if (auto entries = localfs::ListTree(t.Dir.Path, kTreeDepth, kTreeEntries)) {
      t.Entries = json::List<localfs::Entry>(std::move(*entries));
    } else {
      t.Error = wrap(entries.error()).As<CoreError>()->Code;
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<localfs::Doc> Read(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id, std::string rel) {
  auto doc = ZEK_TRY(ZEK_TRY(heldRoot(c, ctx, project_id, dir_id)).ReadText(rel));
  doc.Path = std::move(rel);
  return doc;
}

namespace {

// The entries of a tree after its "more" entry for `folder` and `from`.
Result<json::List<localfs::Entry>> TreeMore(Core& c, const Ctx& ctx, std::string project_id, std::string dir_id,
                                            std::string folder, int64_t from) {
  auto held = ZEK_TRY(heldRoot(c, ctx, project_id, dir_id));
  return json::List<localfs::Entry>(ZEK_TRY(held.List(folder, from, kTreeDepth, kTreeEntries)));
}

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
  auto held = ZEK_TRY(heldRoot(c, ctx, project_id, dir_id));
  return held.SaveText(rel, content, eol == "\r\n" ? "\r\n" : "\n", bom, expected);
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
  auto held = ZEK_TRY(heldRoot(c, ctx, project_id, dir_id));
  std::string kind = text::ToLower(format);
  if (kind.starts_with('.')) kind.erase(0, 1);
  if (kind != "html") return Fail(CodeError(kInvalidArgument, "unsupported export format: " + kind));
  std::string target = WithExtension(rel, kind);
  if (!overwrite && ZEK_TRY(held.Exists(target))) return Fail(CodeError(kFileConflict, target + " already exists"));
  ZEK_TRY(held.SaveText(target, content, "\n", false, ""));
  LogDropped(c.Store().Audit(ctx, "file.export", project_id, target), "files: audit file.export");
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
  std::string dir = ZEK_TRY(root(c, ctx, project_id, dir_id));
  return OpenOutside(c, ZEK_TRY(localfs::Resolve(dir, rel)));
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
  s.Method("TreeMore", TreeMore);
}

}  // namespace zek::app
