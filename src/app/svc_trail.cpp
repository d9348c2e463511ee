// TrailService and LedgerService: a task's evidence trail, the raw output
// of a subtask, the task's delivery document, and the cost roll-ups of a
// task or a project. Each asks the owner check before it shows anything of
// a task and passes its answer (a refusal, or a round or subtask not found)
// to the page unchanged.
#include <map>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/delivery.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/service.h"
#include "app/tasks.h"
#include "base/log.h"
#include "localfs/localfs.h"
#include "store/messages.h"
#include "store/notes.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/trail_ledger.h"

namespace zek::app {

namespace {

// A subtask's archived raw output.
struct RawOutput {
  std::string SubtaskID;
  int64_t Attempt = 0;
  std::string Raw;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("subtaskId", &RawOutput::SubtaskID), json::F("attempt", &RawOutput::Attempt),
                      json::F("raw", &RawOutput::Raw)};
  }
};

// The delivery document and where it was written (nothing when the project
// has no folder).
struct Deliverable {
  std::string Path;
  std::string Rel;
  std::string DirID;
  int64_t Bytes = 0;
  std::string Markdown;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Deliverable::Path), json::F("rel", &Deliverable::Rel),
                      json::F("dirId", &Deliverable::DirID), json::F("bytes", &Deliverable::Bytes),
                      json::F("markdown", &Deliverable::Markdown)};
  }
};

Result<json::List<trail::Entry>> List(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto entries = ZEK_TRY(store::ListTrail(c.Store(), ctx, task_id));
  if (entries.IsNull()) entries.SetEmpty();
  return entries;
}

Status MarkMilestone(Core& c, const Ctx& ctx, std::string entry_id, bool on) {
  auto entry = ZEK_TRY(store::GetTrail(c.Store(), ctx, entry_id));
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, entry.TaskID)));
  return store::SetTrailMilestone(c.Store(), ctx, entry_id, on);
}

Result<std::string> ExportMD(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, task_id));
  auto entries = ZEK_TRY(store::ListTrail(c.Store(), ctx, task_id));
  return trail::ExportMD(t.Title, entries);
}

Result<RawOutput> Raw(Core& c, const Ctx& ctx, std::string subtask_id) {
  ZEK_TRY(bare(WorkbenchSubtaskOwner(c, ctx, subtask_id)));
  auto out = ZEK_TRY(store::SubtaskOutput(c.Store(), ctx, subtask_id));
  return RawOutput{std::move(subtask_id), out.Attempt, std::move(out.Raw)};
}

Result<Deliverable> ExportTask(Core& c, const Ctx& ctx, std::string task_id, std::string dir_id) {
  store::Store& st = c.Store();
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto t = ZEK_TRY(store::GetTask(st, ctx, task_id));
  auto p = ZEK_TRY(store::GetProject(st, ctx, t.ProjectID));

  // What cannot be read is left out of the document.
  DeliveryInput in{t.Title, p.Name, "", {}, {}, {}};
  if (auto m = store::ListMessages(st, ctx, task_id)) in.Messages = std::move(*m);
  if (auto e = store::ListTrail(st, ctx, task_id)) in.Trail = std::move(*e);
  if (auto n = store::GetNote(st, ctx, task_id)) in.Note = std::move(n->Text);
  if (auto l = store::ListLedgerByTask(st, ctx, task_id)) in.Ledger = std::move(*l);
  Deliverable out;
  out.Markdown = DeliveryDocument(in, c.Now());
  out.Bytes = static_cast<int64_t>(out.Markdown.size());

  if (dir_id.empty()) {
    if (p.Dirs.empty()) return out;  // the page shows the document instead
    dir_id = p.Dirs.front().ID;
  }
  auto dir = store::GetProjectDir(st, ctx, p.ID, dir_id);
  if (!dir) return Fail(CodeError(kProjectNoRoot, "directory is not part of this project"));
  std::string name = DeliveryFileName(t.Title, c.Now());
  // Written beneath the held folder: a planted link of that name cannot
  // lead the write out of the project.
  auto held = ZEK_TRY(localfs::Root::Open(dir->Path));
  ZEK_TRY(held.SaveText(name, out.Markdown, "\n", false, ""));
  std::string path = held.Join(name);
  LogDropped(st.Audit(ctx, "task.export", task_id, name), "trail: audit task.export");
  c.EmitJSON("files:changed", p.ID);
  out.Path = std::move(path);
  out.Rel = std::move(name);
  out.DirID = std::move(dir_id);
  return out;
}

Result<ledger::Breakdown> Breakdown(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, task_id));
  auto p = ZEK_TRY(store::GetProject(c.Store(), ctx, t.ProjectID));
  auto lines = ZEK_TRY(store::ListLedgerByTask(c.Store(), ctx, task_id));
  return ledger::Rollup(c.Catalog(), task_id, lines, EffectiveOf(c, ctx, p, t).Binding.Model);
}

Result<ledger::Breakdown> ProjectTotals(Core& c, const Ctx& ctx, std::string project_id) {
  auto lines = ZEK_TRY(store::ListLedgerByProject(c.Store(), ctx, project_id));
  std::map<std::string, bool> visible;  // by task id
  std::vector<ledger::Entry> shown;
  for (auto& e : lines) {
    auto [it, fresh] = visible.try_emplace(e.TaskID, true);
    if (fresh) {
      if (auto owner = WorkbenchOwner(c, ctx, e.TaskID); !owner) {
        if (!Is(owner.error(), ErrOwner)) return Fail(bare(owner.error()));
        it->second = false;
      }
    }
    if (it->second) shown.push_back(std::move(e));
  }
  return ledger::Rollup(c.Catalog(), project_id, shown);
}

}  // namespace

void RegisterTrailService(ServiceBuilder& s) {
  s.Method("List", List);
  s.Method("MarkMilestone", MarkMilestone);
  s.Method("ExportMD", ExportMD);
  s.Method("Raw", Raw);
  s.Method("ExportTask", ExportTask);
}

void RegisterLedgerService(ServiceBuilder& s) {
  s.Method("Breakdown", Breakdown);
  s.Method("ProjectTotals", ProjectTotals);
}

}  // namespace zek::app
