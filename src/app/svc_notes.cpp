// NoteService and SnippetService: one free-text note per task (behind the
// owner check, whose answer reaches the page unchanged) and the reusable
// snippets of commands and prompts, global or of one project, most used
// first.
#include <algorithm>
#include <string>

#include "app/core.h"
#include "app/errors.h"
#include "app/service.h"
#include "app/tasks.h"
#include "base/log.h"
#include "base/text.h"
#include "store/notes.h"
#include "store/store.h"

namespace zek::app {

namespace {

// The longest note, in characters.
inline constexpr size_t kNoteMaxRunes = 100000;

Result<store::Note> GetNote(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  if (task_id.empty()) return Fail(CodeError(kInvalidArgument, "task is required"));
  return store::GetNote(c.Store(), ctx, task_id);
}

Result<store::Note> SaveNote(Core& c, const Ctx& ctx, std::string task_id, std::string text) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  if (task_id.empty()) return Fail(CodeError(kInvalidArgument, "task is required"));
  if (text::RuneCount(text) > kNoteMaxRunes) return Fail(CodeError(kInvalidArgument, "note is too long"));
  auto note = ZEK_TRY(store::SetNote(c.Store(), ctx, task_id, text));
  c.EmitJSON("notes:changed", task_id);
  return note;
}

Result<json::List<store::Snippet>> ListSnippets(Core& c, const Ctx& ctx, std::string project_id) {
  auto list = ZEK_TRY(store::ListSnippets(c.Store(), ctx, project_id));
  if (list.IsNull()) list.SetEmpty();
  // Global ones first; within a group the most used first, else as stored.
  std::stable_sort(list.begin(), list.end(), [](const store::Snippet& a, const store::Snippet& b) {
    bool ga = a.ProjectID.empty(), gb = b.ProjectID.empty();
    if (ga != gb) return ga;
    return a.Uses > b.Uses;
  });
  return list;
}

Result<store::Snippet> SaveSnippet(Core& c, const Ctx& ctx, store::Snippet s) {
  s.Title = std::string(text::TrimSpace(s.Title));
  s.Body.erase(s.Body.find_last_not_of("\r\n ") + 1);
  if (s.Title.empty() || text::IsBlank(s.Body)) {
    return Fail(CodeError(kInvalidArgument, "snippet needs a title and a body"));
  }
  auto saved = ZEK_TRY(store::SaveSnippet(c.Store(), ctx, std::move(s)));
  LogDropped(c.Store().Audit(ctx, "snippet.save", saved.ID, saved.Title), "notes: audit snippet.save");
  c.EmitJSON("snippets:changed", saved.ID);
  return saved;
}

Status DeleteSnippet(Core& c, const Ctx& ctx, std::string id) {
  ZEK_TRY(store::DeleteSnippet(c.Store(), ctx, id));
  LogDropped(c.Store().Audit(ctx, "snippet.delete", id, ""), "notes: audit snippet.delete");
  c.EmitJSON("snippets:changed", id);
  return Ok();
}

Status UseSnippet(Core& c, const Ctx& ctx, std::string id) { return store::UseSnippet(c.Store(), ctx, id); }

}  // namespace

void RegisterNoteService(ServiceBuilder& s) {
  s.Method("Get", GetNote);
  s.Method("Save", SaveNote);
}

void RegisterSnippetService(ServiceBuilder& s) {
  s.Method("List", ListSnippets);
  s.Method("Save", SaveSnippet);
  s.Method("Delete", DeleteSnippet);
  s.Method("Use", UseSnippet);
}

}  // namespace zek::app
