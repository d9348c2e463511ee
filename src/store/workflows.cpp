// Workbench workflows: one snapshot per task with a revision, changed only
// through MutateWorkflow, with the requests carried out and one event per
// revision; the task's state follows the workflow's.
#include "store/workflows.h"
#include "store/internal.h"
#include "task/task.h"

namespace zek::store {
namespace {

// The task state that shows a workflow state.
std::string_view MirroredTaskState(std::string_view state) {
  // Four states count as running and one as done; whatever else comes in, even a state not known
  // here, shows as stopped.
  if (state == workflow::kUnderstanding || state == workflow::kWorking || state == workflow::kApplying ||
      state == workflow::kDelivering) {
    return task::kRunning;
  }
  if (state == workflow::kCompleted) return task::kDone;
  return task::kStopped;
}

Result<workflow::Snapshot> DecodeSnapshot(std::string_view text) {
  auto s = json::Decode<workflow::Snapshot>(text);
  if (!s) return Fail(Errorf("{}: {}", kWorkflowUnreadable, s.error()));
  return s;
}

// Members of the stored snapshot by JSON path ('' when absent), read
// without decoding it; kWorkflowUnreadable when the text is no JSON.
Result<std::vector<std::string>> SnapshotMembers(Store& st, const Ctx& ctx, std::string_view task_id,
                                                 std::initializer_list<std::string_view> paths) {
  // Column 0 tells whether the text is JSON; the value of path i follows in column i + 1.
  std::string query = "SELECT json_valid(snapshot)";
  // The paths go into the SQL text unescaped, so pass literals only. SQLite's json_extract raises
  // an error on malformed text; the CASE avoids that, so the caller gets kWorkflowUnreadable
  // instead.
  for (auto p : paths)
    query += fmt::format(", CASE WHEN json_valid(snapshot) THEN COALESCE(json_extract(snapshot, '{}'), '') END", p);
  query += " FROM phase2_workflows WHERE task_id = ?";
  bool valid = false;
  std::vector<std::string> out;
  bool found = ZEK_TRY(DB(st).QueryRow(ctx, query, {task_id}, [&](const sql::Row& r) -> Status {
    valid = ZEK_TRY(r.GetInt(0)) != 0;
    // For invalid text the CASE yields NULL, so these columns are not read at all.
    for (size_t i = 0; valid && i < paths.size(); ++i) out.push_back(ZEK_TRY(r.GetText(static_cast<int>(i) + 1)));
    return Ok();
  }));
  // Must come before the validity check, since valid is also false when there was no row.
  if (!found) return Fail(kNotFound);
  if (!valid) return Fail(Errorf("{}: the stored snapshot is no valid JSON", kWorkflowUnreadable));
  return out;
}

}  // namespace

Result<workflow::Snapshot> Workflow(Store& st, const Ctx& ctx, std::string_view task_id) {
  std::string text = ZEK_TRY(GetOne<std::string>(DB(st), ctx, "SELECT snapshot FROM phase2_workflows WHERE task_id = ?",
                                                 {task_id}, [](const sql::Row& r) { return r.GetText(0); }));
  return DecodeSnapshot(text);
}

// The results come in the order of the paths, one for each. Only two members are taken out, so
// this works even for a snapshot whose other members would not decode.
Result<WorkflowInfo> WorkflowListInfo(Store& st, const Ctx& ctx, std::string_view task_id) {
  auto m = ZEK_TRY(SnapshotMembers(st, ctx, task_id, {"$.state", "$.scene"}));
  return WorkflowInfo{std::move(m[0]), std::move(m[1])};
}

Result<std::string> WorkflowState(Store& st, const Ctx& ctx, std::string_view task_id) {
  return ZEK_TRY(WorkflowListInfo(st, ctx, task_id)).State;
}

Result<std::string> WorkflowOwner(Store& st, const Ctx& ctx, std::string_view task_id) {
  return std::move(ZEK_TRY(SnapshotMembers(st, ctx, task_id, {"$.owner"}))[0]);
}

// Changes a workflow only if the caller has seen its latest revision. The snapshot, the request,
// the event and the task's state are written in one transaction: with revision 3 stored and
// expected, all of them move to 4 together. An error on the way returns before the commit.
Result<workflow::Snapshot> MutateWorkflow(Store& st, const Ctx& ctx, std::string_view task_id,
                                          int64_t expected_revision, std::string_view request_id, std::string_view kind,
                                          std::string_view fingerprint, const WorkflowStep& step) {
  if (request_id.empty() || request_id.size() > kMaxRequestIDBytes) return Fail(workflow::ErrInvalid);

  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  std::string stored;
  bool exists = ZEK_TRY(tx.QueryRow(ctx, "SELECT snapshot FROM phase2_workflows WHERE task_id = ?", {task_id},
                                    [&](const sql::Row& r) -> Status {
                                      stored = ZEK_TRY(r.GetText(0));
                                      return Ok();
                                    }));
  workflow::Snapshot s;
  if (!exists) {
    // With nothing stored, 0 is the only revision accepted; the step then gets a default snapshot
    // and its result becomes revision 1.
    if (expected_revision != 0) return Fail(kNotFound);
  } else {
    s = ZEK_TRY(DecodeSnapshot(stored));
    std::string seen;
    // Looked up before the revision is compared. A request sent again still expects revision 3
    // although its first run made it 4, and would otherwise be answered with a conflict.
    bool repeated =
        ZEK_TRY(tx.QueryRow(ctx, "SELECT fingerprint FROM phase2_commands WHERE task_id = ? AND request_id = ?",
                            {task_id, request_id}, [&](const sql::Row& r) -> Status {
                              seen = ZEK_TRY(r.GetText(0));
                              return Ok();
                            }));
    if (repeated) {
      // Carried out before: the snapshot as it stands now, nothing written.
      if (seen == fingerprint) return s;
      // The request id was already used for something else.
      return Fail(workflow::ErrConflict);
    }
    if (expected_revision != s.Revision) return Fail(workflow::ErrConflict);
  }

  ZEK_TRY(step(s));
  // The step may not move a snapshot to another task, and one that creates a workflow has to fill
  // in TaskID itself.
  if (s.TaskID != task_id) return Fail(workflow::ErrInvalid);
  // Set after the step, so a value the step put there does not count.
  s.Revision = expected_revision + 1;
  std::string text = json::Write(s);
  if (text.size() > kMaxSnapshotBytes) return Fail(workflow::ErrInvalid);

  // One time text for the snapshot, the event and the task, so the three rows agree.
  std::string ts = NowText();
  ZEK_TRY(tx.Exec(ctx,
                  "INSERT INTO phase2_workflows (task_id, revision, snapshot, updated_at) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT (task_id) DO UPDATE SET revision = excluded.revision, snapshot = excluded.snapshot, "
                  "updated_at = excluded.updated_at",
                  {task_id, s.Revision, text, ts}));
  // This row is what lets a later call with the same request id be recognised as a repeat.
  ZEK_TRY(tx.Exec(ctx, "INSERT INTO phase2_commands (task_id, request_id, fingerprint, revision) VALUES (?, ?, ?, ?)",
                  {task_id, request_id, fingerprint, s.Revision}));
  ZEK_TRY(tx.Exec(ctx, "INSERT INTO phase2_events (task_id, seq, kind, state, at) VALUES (?, ?, ?, ?, ?)",
                  {task_id, s.Revision, kind, s.State, ts}));
  // Part of the same transaction, so the task list cannot show a state that the workflow did not
  // reach.
  ZEK_TRY(tx.Exec(ctx, "UPDATE tasks SET state = ?, updated_at = ? WHERE id = ?",
                  {MirroredTaskState(s.State), ts, task_id}));
  ZEK_TRY(tx.Commit());
  return s;
}

// after is exclusive, so the last seq received is the next call's argument. For 450 events, calls
// with 0, 200 and 400 return 200, 200 and 50.
Result<json::List<WorkflowEvent>> WorkflowEvents(Store& st, const Ctx& ctx, std::string_view task_id, int64_t after) {
  auto out = json::List<WorkflowEvent>::Empty();
  ZEK_TRY(AppendAll(
      DB(st), ctx, "SELECT seq, kind, state, at FROM phase2_events WHERE task_id = ? AND seq > ? ORDER BY seq LIMIT ?",
      {task_id, after, kWorkflowEventPage},
      [](const sql::Row& r) -> Result<WorkflowEvent> {
        return WorkflowEvent{ZEK_TRY(r.GetInt(0)), ZEK_TRY(r.GetText(1)), ZEK_TRY(r.GetText(2)), ZEK_TRY(r.GetText(3))};
      },
      out));
  return out;
}

// The query sets no order, so callers must not rely on one.
Result<json::List<std::string>> WorkflowIDs(Store& st, const Ctx& ctx) {
  auto out = json::List<std::string>::Empty();
  ZEK_TRY(AppendAll(
      DB(st), ctx, "SELECT task_id FROM phase2_workflows", {}, [](const sql::Row& r) { return r.GetText(0); }, out));
  return out;
}

ZEK_JSON_CODEC_DEFINE(WorkflowAction)

ZEK_JSON_CODEC_DEFINE(WorkflowEvent)

}  // namespace zek::store
