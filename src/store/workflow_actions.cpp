// The actions of a workbench workflow: side effects (model calls, renders,
// checks, sends, rounds) started at most once per action id, with a cap on
// the number of model calls of a task.
#include "store/internal.h"
#include "store/workflows.h"

namespace zek::store {
namespace {

// ScanAction reads these six by position. BeginWorkflowAction selects the fingerprint right after
// them as column 6, so a column added here moves that index as well.
constexpr std::string_view kActionCols = "action_id, kind, state, receipt, started_at, finished_at";

Result<WorkflowAction> ScanAction(const sql::Row& r) {
  WorkflowAction a;
  a.ID = ZEK_TRY(r.GetText(0));
  a.Kind = ZEK_TRY(r.GetText(1));
  a.State = ZEK_TRY(r.GetText(2));
  a.Receipt = ZEK_TRY(r.GetText(3));
  a.Started = ZEK_TRY(r.GetText(4));
  a.Finished = ZEK_TRY(r.GetText(5));
  return a;
}

}  // namespace

// Look-up, cap and insert share one transaction, and the row is committed before the caller is
// told Started = true. A side effect therefore has its stored row before it begins.
Result<ActionStart> BeginWorkflowAction(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view action_id,
                                        std::string_view kind, std::string_view fingerprint, int64_t limit) {
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  WorkflowAction known;
  std::string known_fingerprint;
  bool found = ZEK_TRY(tx.QueryRow(
      ctx, fmt::format("SELECT {}, fingerprint FROM phase2_actions WHERE task_id = ? AND action_id = ?", kActionCols),
      {task_id, action_id}, [&](const sql::Row& r) -> Status {
        known = ZEK_TRY(ScanAction(r));
        known_fingerprint = ZEK_TRY(r.GetText(6));
        return Ok();
      }));
  if (found) {
    // Whatever its state, a known action is never started again.
    if (known_fingerprint != fingerprint) {
      // The same id with another fingerprint is a different request under a used id. The error
      // carries the stored action, so the caller can see what holds the id.
      return Fail(Error::Typed(known, std::string(workflow::ErrConflict.Text()), workflow::ErrConflict));
    }
    return ActionStart{std::move(known), false};
  }
  if (kind == kActionModel) {
    // Counts model actions in any state, failed ones too. With a limit of 3, two stored calls let
    // a third start and three refuse the next. Asking again for a known action returned above, so
    // it is never refused by the cap.
    int64_t calls = ZEK_TRY(QueryInt(tx, ctx, "SELECT COUNT(*) FROM phase2_actions WHERE task_id = ? AND kind = ?",
                                     {task_id, kActionModel}));
    if (calls >= limit) return Fail(kCallLimit);
  }
  // The INSERT leaves out receipt and finished_at, which the table fills by itself; "{}" and ""
  // are what the caller gets to see.
  WorkflowAction a{std::string(action_id), std::string(kind), std::string(kActionRunning), "{}", NowText(), ""};
  ZEK_TRY(tx.Exec(ctx,
                  "INSERT INTO phase2_actions (task_id, action_id, fingerprint, kind, state, started_at) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  {task_id, a.ID, fingerprint, a.Kind, a.State, a.Started}));
  ZEK_TRY(tx.Commit());
  return ActionStart{std::move(a), true};
}

Status detail::FinishWorkflowAction(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view action_id,
                                    std::string_view state, std::string receipt) {
  // Measured in bytes; exactly 1048576 still passes.
  if (receipt.size() > kMaxReceiptBytes) return Fail(workflow::ErrInvalid);
  // The state filter lets an action be finished from running or unknown only, so a recorded
  // outcome is not overwritten.
  int64_t changed = ZEK_TRY(DB(st).Exec(ctx,
                                        "UPDATE phase2_actions SET state = ?, receipt = ?, finished_at = ? "
                                        "WHERE task_id = ? AND action_id = ? AND state IN ('running', 'unknown')",
                                        {state, receipt, NowText(), task_id, action_id}));
  // No such action and an action already finished look the same here: both change no row and give
  // ErrConflict.
  if (changed != 1) return Fail(workflow::ErrConflict);
  return Ok();
}

Result<json::List<WorkflowAction>> WorkflowActions(Store& st, const Ctx& ctx, std::string_view task_id) {
  auto out = json::List<WorkflowAction>::Empty();
  ZEK_TRY(AppendAll(DB(st), ctx,
                    fmt::format("SELECT {} FROM phase2_actions WHERE task_id = ? ORDER BY started_at", kActionCols),
                    {task_id}, ScanAction, out));
  return out;
}

}  // namespace zek::store
