// Task notes and snippets.
#include "store/notes.h"
#include "base/text.h"
#include "store/internal.h"

namespace zek::store {

// Starts from an empty note that carries the task id; the callback overwrites it only when a row
// exists. A task without a note, or an unknown task id, therefore gives empty Text and UpdatedAt
// and no error.
Result<Note> GetNote(Store& st, const Ctx& ctx, std::string_view task_id) {
  Note n{std::string(task_id), "", ""};
  ZEK_TRY(DB(st).QueryRow(ctx, "SELECT text, updated_at FROM task_notes WHERE task_id = ?", {task_id},
                          [&](const sql::Row& r) -> Status {
                            n.Text = ZEK_TRY(r.GetText(0));
                            n.UpdatedAt = ZEK_TRY(r.GetText(1));
                            return Ok();
                          }));
  return n;
}

Result<Note> SetNote(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view text) {
  Note n{std::string(task_id), "", ""};
  // Blank text removes the row, and the record returned equals what GetNote then gives. The delete
  // count is ignored, so clearing a note that isn't there succeeds.
  if (text::IsBlank(text)) {
    ZEK_TRY(DB(st).Exec(ctx, "DELETE FROM task_notes WHERE task_id = ?", {task_id}));
    return n;
  }
  std::string ts = NowText();
  // The conflict clause keeps one row per task: a second save replaces text and time. The text is
  // stored untrimmed, and the same ts goes into the row and the returned note, so both agree.
  ZEK_TRY(DB(st).Exec(ctx,
                      "INSERT INTO task_notes (task_id, text, updated_at) VALUES (?, ?, ?) "
                      "ON CONFLICT(task_id) DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at",
                      {task_id, text, ts}));
  n.Text = std::string(text);
  n.UpdatedAt = ts;
  return n;
}

Result<json::List<Snippet>> ListSnippets(Store& st, const Ctx& ctx, std::string_view project_id) {
  auto out = json::List<Snippet>::Empty();
  // The empty project_id sorts before any other, so global snippets come first, then the project's
  // own. Passing "" makes both conditions the same and lists only the global ones.
  ZEK_TRY(DB(st).Query(ctx,
                       "SELECT id, title, body, project_id, ord, uses, created_at, updated_at FROM snippets "
                       "WHERE project_id = '' OR project_id = ? ORDER BY project_id, ord, created_at",
                       {project_id}, [&](const sql::Row& r) -> Status {
                         Snippet s;
                         s.ID = ZEK_TRY(r.GetText(0));
                         s.Title = ZEK_TRY(r.GetText(1));
                         s.Body = ZEK_TRY(r.GetText(2));
                         s.ProjectID = ZEK_TRY(r.GetText(3));
                         s.Order = ZEK_TRY(r.GetInt(4));
                         s.Uses = ZEK_TRY(r.GetInt(5));
                         s.CreatedAt = ZEK_TRY(r.GetText(6));
                         s.UpdatedAt = ZEK_TRY(r.GetText(7));
                         out.push_back(std::move(s));
                         return Ok();
                       }));
  return out;
}

Result<Snippet> SaveSnippet(Store& st, const Ctx& ctx, Snippet s) {
  if (text::IsBlank(s.Title) || text::IsBlank(s.Body)) return Fail(kSnippetIncomplete);
  std::string ts = NowText();
  // An ID means update, an empty one means insert.
  if (!s.ID.empty()) {
    // uses and created_at are left out of the SET, so an edit can't reset the counter. The
    // returned record still carries the caller's values for both.
    int64_t n = ZEK_TRY(DB(st).Exec(
        ctx, "UPDATE snippets SET title = ?, body = ?, project_id = ?, ord = ?, updated_at = ? WHERE id = ?",
        {s.Title, s.Body, s.ProjectID, s.Order, ts, s.ID}));
    if (n == 0) return Fail(kNotFound);
    s.UpdatedAt = ts;
    return s;
  }
  s.ID = "sn-" + Store::NewID();
  // Only here is the passed Uses stored.
  ZEK_TRY(DB(st).Exec(ctx,
                      "INSERT INTO snippets (id, title, body, project_id, ord, uses, created_at, updated_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      {s.ID, s.Title, s.Body, s.ProjectID, s.Order, s.Uses, ts, ts}));
  s.CreatedAt = s.UpdatedAt = ts;
  return s;
}

Status DeleteSnippet(Store& st, const Ctx& ctx, std::string_view id) {
  return NotFoundUnless(ZEK_TRY(DB(st).Exec(ctx, "DELETE FROM snippets WHERE id = ?", {id})));
}

Status UseSnippet(Store& st, const Ctx& ctx, std::string_view id) {
  // The increment happens inside SQL, so no count read earlier can overwrite a newer one.
  ZEK_TRY(DB(st).Exec(ctx, "UPDATE snippets SET uses = uses + 1, updated_at = ? WHERE id = ?", {NowText(), id}));
  return Ok();
}

ZEK_JSON_CODEC_DEFINE(Snippet)

ZEK_JSON_CODEC_DEFINE(Note)

}  // namespace zek::store
