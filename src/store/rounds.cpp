// Rounds of work mode M1 and their subtasks: the rounds, the subtasks with
// the visible tasks that show them in the project's task list, every raw
// output per attempt, and the reservations of running subtasks.
#include <fmt/format.h>

#include "base/format.h"
#include "store/internal.h"
#include "store/projects.h"
#include "store/rounds.h"

namespace zek::store {
namespace {

// The order is a contract with ScanRun, which reads by position: id is 0 and updated_at is 11. A
// column added in the middle shifts every index after it.
constexpr std::string_view kRunCols =
    "id, task_id, seq, state, route, paused, prompt, plan, summary, failure, created_at, updated_at";
// Used for reading and for the INSERT in CreateSubtasks. A change here must be matched in
// ScanSubtask's indexes 0 to 26, in the 27 placeholders and in the order of the values bound
// there.
constexpr std::string_view kSubtaskCols =
    "id, run_id, task_id, seq, title, input, expected, budget_cap, timeout_sec, verify_cmd, group_key, role, "
    "vendor, model, speed, account_id, channel, state, attempt, failure_kind, failure_msg, created_at, updated_at, "
    "visible_task_id, depends_on, write_path, write_paths";

// Turns one row selected with kRunCols into a record; the first column that fails to read ends the
// scan with its error.
Result<task::Run> ScanRun(const sql::Row& r) {
  task::Run run;
  run.ID = ZEK_TRY(r.GetText(0));
  run.TaskID = ZEK_TRY(r.GetText(1));
  run.Seq = ZEK_TRY(r.GetInt(2));
  run.State = ZEK_TRY(r.GetText(3));
  run.Route = ZEK_TRY(r.GetText(4));
  // Stored as an integer; only 1 reads as paused.
  run.Paused = ZEK_TRY(r.GetInt(5)) == 1;
  run.Prompt = ZEK_TRY(r.GetText(6));
  run.Plan = ZEK_TRY(r.GetText(7));
  run.Summary = ZEK_TRY(r.GetText(8));
  run.Failure = ZEK_TRY(r.GetText(9));
  run.CreatedAt = ParseTimeText(ZEK_TRY(r.GetText(10)));
  run.UpdatedAt = ParseTimeText(ZEK_TRY(r.GetText(11)));
  return run;
}

// A JSON array of texts; null reads as the empty list, anything else that is
// not such an array fails the read with the decoder's own error.
Result<json::List<std::string>> DecodeTexts(std::string_view text) {
  auto list = json::Decode<json::List<std::string>>(text);
  if (!list) return Fail(list.error());
  if (list->IsNull()) list->SetEmpty();
  return std::move(*list);
}

// Expects a row selected with kSubtaskCols. The two list columns hold JSON text, so a malformed
// one fails the whole subtask, and with it a listing that contains it.
Result<task::Subtask> ScanSubtask(const sql::Row& r) {
  task::Subtask s;
  s.ID = ZEK_TRY(r.GetText(0));
  s.RunID = ZEK_TRY(r.GetText(1));
  s.TaskID = ZEK_TRY(r.GetText(2));
  s.Seq = ZEK_TRY(r.GetInt(3));
  s.Title = ZEK_TRY(r.GetText(4));
  s.Input = ZEK_TRY(r.GetText(5));
  s.Expected = ZEK_TRY(r.GetText(6));
  s.BudgetCap = ZEK_TRY(r.GetReal(7));
  s.TimeoutSec = ZEK_TRY(r.GetInt(8));
  s.VerifyCmd = ZEK_TRY(r.GetText(9));
  s.GroupKey = ZEK_TRY(r.GetText(10));
  s.Role = ZEK_TRY(r.GetText(11));
  s.Binding.Vendor = ZEK_TRY(r.GetText(12));
  s.Binding.Model = ZEK_TRY(r.GetText(13));
  s.Binding.Speed = ZEK_TRY(r.GetText(14));
  s.Binding.AccountID = ZEK_TRY(r.GetText(15));
  s.Channel = ZEK_TRY(r.GetText(16));
  s.State = ZEK_TRY(r.GetText(17));
  s.Attempt = ZEK_TRY(r.GetInt(18));
  s.FailureKind = ZEK_TRY(r.GetText(19));
  s.FailureMsg = ZEK_TRY(r.GetText(20));
  s.CreatedAt = ParseTimeText(ZEK_TRY(r.GetText(21)));
  s.UpdatedAt = ParseTimeText(ZEK_TRY(r.GetText(22)));
  s.VisibleTaskID = ZEK_TRY(r.GetText(23));
  s.DependsOn = ZEK_TRY(DecodeTexts(ZEK_TRY(r.GetText(24))));
  s.WritePath = ZEK_TRY(r.GetText(25));
  s.WritePaths = ZEK_TRY(DecodeTexts(ZEK_TRY(r.GetText(26))));
  return s;
}

// The visible task follows its subtask: running while it runs, done when it
// is done, stopped otherwise.
std::string_view VisibleState(std::string_view subtask_state) {
  // A queued subtask, for example, shows as stopped, which is also the state CreateSubtasks gives
  // the new visible task.
  if (subtask_state == task::kSubRunning) return task::kRunning;
  if (subtask_state == task::kSubDone) return task::kDone;
  return task::kStopped;
}

}  // namespace

// ---------------------------------------------------------------- rounds

Result<task::Run> CreateRun(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view route,
                            std::string_view prompt) {
  // Checked first, so a bad route fails before the database is touched.
  task::Route checked = ZEK_TRY(task::ParseRoute(route));
  // The record is dropped; the call is there to fail for an unknown task before a round is
  // numbered.
  ZEK_TRY(GetTask(st, ctx, task_id));
  task::Run run;
  run.ID = Store::NewID();
  run.TaskID = std::string(task_id);
  run.Route = std::move(checked);
  run.Prompt = std::string(prompt);
  run.State = std::string(task::kRunIdle);
  // One text serves both time columns, and the returned times are parsed from it, so they equal
  // what GetRun reads later.
  std::string ts = NowText();

  // Taken before the transaction and held until after the commit. Without it two callers could
  // read the same highest seq and give two rounds the same number.
  std::lock_guard seq(SequenceLock(st));
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  // MAX is NULL for a task without rounds, and COALESCE turns that into 0, so the first round gets
  // 1. After rounds 1 to 3 the next is 4.
  run.Seq =
      ZEK_TRY(QueryInt(tx, ctx, "SELECT COALESCE(MAX(seq), 0) + 1 FROM orch_runs WHERE task_id = ?", {run.TaskID}));
  ZEK_TRY(tx.Exec(ctx,
                  "INSERT INTO orch_runs (id, task_id, seq, state, route, paused, prompt, plan, summary, failure, "
                  "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, ?, '', '', '', ?, ?)",
                  {run.ID, run.TaskID, run.Seq, run.State, run.Route, run.Prompt, ts, ts}));
  ZEK_TRY(tx.Commit());
  run.CreatedAt = run.UpdatedAt = ParseTimeText(ts);
  return run;
}

Result<task::Run> GetRun(Store& st, const Ctx& ctx, std::string_view id) {
  return GetOne<task::Run>(DB(st), ctx, fmt::format("SELECT {} FROM orch_runs WHERE id = ?", kRunCols), {id}, ScanRun);
}

Result<json::List<task::Run>> ListRuns(Store& st, const Ctx& ctx, std::string_view task_id) {
  auto out = json::List<task::Run>::Empty();
  ZEK_TRY(AppendAll(DB(st), ctx, fmt::format("SELECT {} FROM orch_runs WHERE task_id = ? ORDER BY seq", kRunCols),
                    {task_id}, ScanRun, out));
  return out;
}

// Relies on seq and not on created_at, so rounds stored with equal times still have a definite
// last one.
Result<task::Run> LatestRun(Store& st, const Ctx& ctx, std::string_view task_id) {
  return GetOne<task::Run>(
      DB(st), ctx, fmt::format("SELECT {} FROM orch_runs WHERE task_id = ? ORDER BY seq DESC LIMIT 1", kRunCols),
      {task_id}, ScanRun);
}

// Covers all tasks and projects, and includes idle rounds. The closing states are spelled out in
// the statement, so a new closing state has to be added here too.
Result<json::List<task::Run>> ActiveRuns(Store& st, const Ctx& ctx) {
  auto out = json::List<task::Run>::Empty();
  ZEK_TRY(AppendAll(DB(st), ctx,
                    fmt::format("SELECT {} FROM orch_runs WHERE state NOT IN ('done', 'failed', 'cancelled') "
                                "ORDER BY created_at",
                                kRunCols),
                    {}, ScanRun, out));
  return out;
}

// The task, seq, prompt and creation time of a round cannot be changed this way. The new update
// time goes only to the database; the caller's record keeps its old one. An unknown id matches no
// row, which NotFoundUnless turns into a failure.
Status SaveRun(Store& st, const Ctx& ctx, const task::Run& r) {
  return NotFoundUnless(
      ZEK_TRY(DB(st).Exec(ctx,
                          "UPDATE orch_runs SET state = ?, route = ?, paused = ?, plan = ?, "
                          "summary = ?, failure = ?, updated_at = ? WHERE id = ?",
                          {r.State, r.Route, r.Paused, r.Plan, r.Summary, r.Failure, NowText(), r.ID})));
}

// ---------------------------------------------------------------- subtasks

Result<json::List<task::Subtask>> CreateSubtasks(Store& st, const Ctx& ctx, std::string_view run_id,
                                                 std::vector<task::Subtask> items) {
  // The round supplies the owning task and the route, and that task supplies the project for the
  // visible tasks. Both are read before the lock is taken.
  task::Run run = ZEK_TRY(GetRun(st, ctx, run_id));
  task::Task owner = ZEK_TRY(GetTask(st, ctx, run.TaskID));

  // The same lock as in CreateRun: it keeps the highest seq read below valid until the new rows
  // are committed.
  std::lock_guard seq(SequenceLock(st));
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  // The last used number, not the next one; the loop adds j + 1. With 3 stored subtasks, two items
  // get 4 and 5; in an empty round they get 1 and 2.
  int64_t base = ZEK_TRY(QueryInt(tx, ctx, "SELECT COALESCE(MAX(seq), 0) FROM subtasks WHERE run_id = ?", {run.ID}));
  std::string ts = NowText();
  Time created = ParseTimeText(ts);
  auto out = json::List<task::Subtask>::Empty();
  for (size_t j = 0; j < items.size(); ++j) {
    task::Subtask& s = items[j];
    // A bad item ends the call without a commit, so the rows already inserted for earlier items
    // are not kept either.
    if (auto missing = s.Missing(); !missing.empty()) {
      return Fail(NewError("store: subtask {} missing {}", Quote(s.Title), FormatList(missing)));
    }
    // An id or role set by the caller is kept; only empty ones are filled in.
    if (s.ID.empty()) s.ID = Store::NewID();
    if (s.Role.empty()) s.Role = std::string(task::kRoleWorker);
    // From here on the caller's values are overwritten: round, task, number, state and visible
    // task are decided by this call alone.
    s.RunID = run.ID;
    s.TaskID = run.TaskID;
    s.Seq = base + static_cast<int64_t>(j) + 1;
    s.State = std::string(task::kSubQueued);
    s.VisibleTaskID = Store::NewID();
    // Here the record is changed too, so the returned list is empty and not null. WritePaths is
    // left alone: if absent it is returned as null, though ScanSubtask later reads it as an empty
    // list.
    if (s.DependsOn.IsNull()) s.DependsOn.SetEmpty();
    std::string depends_on = json::Write(s.DependsOn);
    std::string write_paths = json::Write(s.WritePaths);  // an absent list stays null

    // The visible task goes into the owner's project but does not inherit its engine: inherit is 0
    // and it carries the subtask's own binding and cap. The round's route becomes its override.
    ZEK_TRY(tx.Exec(ctx,
                    "INSERT INTO tasks (id, project_id, title, state, inherit, vendor, model, speed, account_id, "
                    "route_override, budget_cap, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {s.VisibleTaskID, owner.ProjectID, s.Title, task::kStopped, s.Binding.Vendor, s.Binding.Model,
                     s.Binding.Speed, s.Binding.AccountID, run.Route, s.BudgetCap, ts, ts}));
    // Values are bound in the order of kSubtaskCols. Attempt and the failure fields are stored as
    // the caller passed them, while both times come from ts.
    ZEK_TRY(tx.Exec(ctx,
                    fmt::format("INSERT INTO subtasks ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                kSubtaskCols),
                    {s.ID,
                     s.RunID,
                     s.TaskID,
                     s.Seq,
                     s.Title,
                     s.Input,
                     s.Expected,
                     s.BudgetCap,
                     s.TimeoutSec,
                     s.VerifyCmd,
                     s.GroupKey,
                     s.Role,
                     s.Binding.Vendor,
                     s.Binding.Model,
                     s.Binding.Speed,
                     s.Binding.AccountID,
                     s.Channel,
                     s.State,
                     s.Attempt,
                     s.FailureKind,
                     s.FailureMsg,
                     ts,
                     ts,
                     s.VisibleTaskID,
                     depends_on,
                     s.WritePath,
                     write_paths}));
    // Set after the inserts, so each returned subtask carries the time that was stored. The move
    // empties the item, which is not used again.
    s.CreatedAt = s.UpdatedAt = created;
    out.push_back(std::move(s));
  }
  // One commit covers every pair of subtask and visible task. With no items it commits nothing new
  // and the result is an empty list.
  ZEK_TRY(tx.Commit());
  return out;
}

Result<task::Subtask> GetSubtask(Store& st, const Ctx& ctx, std::string_view id) {
  return GetOne<task::Subtask>(DB(st), ctx, fmt::format("SELECT {} FROM subtasks WHERE id = ?", kSubtaskCols), {id},
                               ScanSubtask);
}

// An unknown round id is not an error here: it matches no rows and gives an empty list.
Result<json::List<task::Subtask>> ListSubtasks(Store& st, const Ctx& ctx, std::string_view run_id) {
  auto out = json::List<task::Subtask>::Empty();
  ZEK_TRY(AppendAll(DB(st), ctx, fmt::format("SELECT {} FROM subtasks WHERE run_id = ? ORDER BY seq", kSubtaskCols),
                    {run_id}, ScanSubtask, out));
  return out;
}

// Title, input, dependencies, budget cap and the other planning fields are not written, so changes
// to them in the record are not saved.
Status SaveSubtask(Store& st, const Ctx& ctx, const task::Subtask& s) {
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  // An unknown id stops here, before any visible task is touched.
  ZEK_TRY(
      NotFoundUnless(ZEK_TRY(tx.Exec(ctx,
                                     "UPDATE subtasks SET vendor = ?, model = ?, speed = ?, account_id = ?, "
                                     "channel = ?, state = ?, attempt = ?, failure_kind = ?, failure_msg = ?, "
                                     "updated_at = ? WHERE id = ?",
                                     {s.Binding.Vendor, s.Binding.Model, s.Binding.Speed, s.Binding.AccountID,
                                      s.Channel, s.State, s.Attempt, s.FailureKind, s.FailureMsg, NowText(), s.ID}))));
  // The link is read from the stored row and not from the record, so a stale or empty
  // VisibleTaskID in the caller's copy cannot send the update to the wrong task.
  std::string visible;
  ZEK_TRY(
      tx.QueryRow(ctx, "SELECT visible_task_id FROM subtasks WHERE id = ?", {s.ID}, [&](const sql::Row& r) -> Status {
        visible = ZEK_TRY(r.GetText(0));
        return Ok();
      }));
  // Rounds stored before visible tasks existed have none to mirror onto.
  if (!visible.empty()) {
    // The row count is not checked, unlike above: if the visible task has been deleted, this
    // matches nothing and the subtask is still saved.
    ZEK_TRY(tx.Exec(ctx,
                    "UPDATE tasks SET state = ?, vendor = ?, model = ?, speed = ?, account_id = ?, updated_at = ? "
                    "WHERE id = ?",
                    {VisibleState(s.State), s.Binding.Vendor, s.Binding.Model, s.Binding.Speed, s.Binding.AccountID,
                     NowText(), visible}));
  }
  return tx.Commit();
}

Status PutSubtaskOutput(Store& st, const Ctx& ctx, std::string_view subtask_id, int64_t attempt, std::string_view raw) {
  std::string ts = NowText();
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  // An existing row for this attempt is left as it is, so the read that follows finds either the
  // new text or the one filed first.
  ZEK_TRY(tx.Exec(ctx,
                  "INSERT INTO m1_output_versions (subtask_id, attempt, raw, created_at) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT (subtask_id, attempt) DO NOTHING",
                  {subtask_id, attempt, raw, ts}));
  // Whether the filed text equals the given one. If attempt 1 holds "A", filing "A" again passes
  // and filing "B" does not.
  bool same = false;
  ZEK_TRY(tx.QueryRow(ctx, "SELECT raw FROM m1_output_versions WHERE subtask_id = ? AND attempt = ?",
                      {subtask_id, attempt}, [&](const sql::Row& r) -> Status {
                        same = ZEK_TRY(r.GetText(0)) == raw;
                        return Ok();
                      }));
  // Must come before the archive is written: a refused text leaves the subtask's latest output
  // untouched.
  if (!same) return Fail(kOutputImmutable);
  // There is one archive row per subtask, and the last call wins, not the highest attempt. Filing
  // attempt 1 again with its own text after attempt 2 makes attempt 1 the archived output.
  ZEK_TRY(tx.Exec(ctx,
                  "INSERT INTO subtask_outputs (subtask_id, attempt, raw, archived, created_at) VALUES (?, ?, ?, 1, ?) "
                  "ON CONFLICT (subtask_id) DO UPDATE SET attempt = excluded.attempt, raw = excluded.raw, "
                  "created_at = excluded.created_at",
                  {subtask_id, attempt, raw, ts}));
  return tx.Commit();
}

// Follows the link that CreateSubtasks stores, from the visible task back to its subtask. The id
// of the task that owns the round does not match here.
Result<task::Subtask> TaskExecution(Store& st, const Ctx& ctx, std::string_view task_id) {
  // Subtasks of rounds stored before visible tasks existed carry an empty
  // visible task id: an empty id names no visible task.
  if (task_id.empty()) return Fail(kNotFound);
  return GetOne<task::Subtask>(DB(st), ctx,
                               fmt::format("SELECT {} FROM subtasks WHERE visible_task_id = ?", kSubtaskCols),
                               {task_id}, ScanSubtask);
}

Result<ArchivedOutput> SubtaskOutput(Store& st, const Ctx& ctx, std::string_view subtask_id) {
  return GetOne<ArchivedOutput>(DB(st), ctx, "SELECT raw, attempt FROM subtask_outputs WHERE subtask_id = ?",
                                {subtask_id}, [](const sql::Row& r) -> Result<ArchivedOutput> {
                                  // Filled by position: the selected columns must stay in the
                                  // order of the fields, raw and then attempt.
                                  return ArchivedOutput{ZEK_TRY(r.GetText(0)), ZEK_TRY(r.GetInt(1))};
                                });
}

Result<M1Reservation> M1Reservations(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view task_id) {
  M1Reservation out;
  // An aggregate without GROUP BY gives one row even when nothing runs, and TOTAL then yields 0.0
  // where SUM would yield NULL. With running caps of 2 and 3, the second in a round of task_id,
  // the result is Running 2, Project 5, Task 3. The join uses the owning task, not the visible
  // one, and a task_id from another project gives Task 0.
  ZEK_TRY(DB(st).QueryRow(ctx,
                          "SELECT COUNT(*), TOTAL(s.budget_cap), "
                          "TOTAL(CASE WHEN s.task_id = ? THEN s.budget_cap ELSE 0 END) "
                          "FROM subtasks s JOIN tasks t ON t.id = s.task_id "
                          "WHERE s.state = 'running' AND t.project_id = ?",
                          {task_id, project_id}, [&](const sql::Row& r) -> Status {
                            out.Running = ZEK_TRY(r.GetInt(0));
                            out.Project = ZEK_TRY(r.GetReal(1));
                            out.Task = ZEK_TRY(r.GetReal(2));
                            return Ok();
                          }));
  return out;
}

// Belongs to the ZEK_JSON_CODEC declarations inside the two structs; a struct that gains such a
// declaration needs its line here.
ZEK_JSON_CODEC_DEFINE(ArchivedOutput)
ZEK_JSON_CODEC_DEFINE(M1Reservation)

}  // namespace zek::store
