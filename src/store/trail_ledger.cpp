// The trail of each task (append-only but for its milestone mark) and the
// cost ledger (one line per subtask however often it is charged).
#include <cmath>

#include <fmt/format.h>

#include "base/format.h"
#include "store/internal.h"
#include "store/trail_ledger.h"

namespace zek::store {
namespace {

// The order is a contract: ScanTrail reads these columns by position and AppendTrail binds its
// twelve values in the same order, so a new column means a change in both.
constexpr std::string_view kTrailCols =
    "id, task_id, run_id, subtask_id, seq, kind, conclusion, evidence, cost, origin, milestone, created_at";
// Positions 0 to 16 as ScanLedger reads them. The INSERT in RecordLedger uses this list too, but
// its UPDATE spells out its own columns and has to be extended separately.
constexpr std::string_view kLedgerCols =
    "id, project_id, task_id, run_id, subtask_id, role, route, vendor, model, account_id, channel, tokens_in, "
    "tokens_out, amount, currency, tier, created_at";

// A cost that holds a number JSON cannot carry is stored as the empty text,
// which reads back as an empty cost.
std::string CostJSON(const trail::Cost& c) {
  // One NaN or infinity drops the whole cost, finite members included.
  if (!std::isfinite(c.Amount) || !std::isfinite(c.Seconds)) return {};
  return json::Write(c);
}

// Decodes a JSON column into v; a column that does not decode leaves v
// empty.
template <typename T>
void DecodeOrEmpty(std::string_view text, T& v) {
  // Decoding goes into a fresh value, so text that fails halfway leaves no half-filled members in
  // v.
  T decoded{};
  if (json::Read(text, decoded)) {
    v = std::move(decoded);
  } else {
    v = T{};
  }
}

// A column that cannot be fetched with its expected type ends the scan with an error, while JSON
// text that does not decode only blanks its own field.
Result<trail::Entry> ScanTrail(const sql::Row& r) {
  trail::Entry e;
  e.ID = ZEK_TRY(r.GetText(0));
  e.TaskID = ZEK_TRY(r.GetText(1));
  e.RunID = ZEK_TRY(r.GetText(2));
  e.SubtaskID = ZEK_TRY(r.GetText(3));
  e.Seq = ZEK_TRY(r.GetInt(4));
  e.Kind = ZEK_TRY(r.GetText(5));
  e.Conclusion = ZEK_TRY(r.GetText(6));
  DecodeOrEmpty(ZEK_TRY(r.GetText(7)), e.Evidence);
  // Reached for the stored text 'null' as well as for a failed decode; readers get an empty list,
  // never a null one.
  if (e.Evidence.IsNull()) e.Evidence.SetEmpty();
  DecodeOrEmpty(ZEK_TRY(r.GetText(8)), e.Cost);
  DecodeOrEmpty(ZEK_TRY(r.GetText(9)), e.Origin);
  e.Milestone = ZEK_TRY(r.GetInt(10)) == 1;
  e.CreatedAt = ParseTimeText(ZEK_TRY(r.GetText(11)));
  return e;
}

// Binding.Speed has no column and keeps its default here.
Result<ledger::Entry> ScanLedger(const sql::Row& r) {
  ledger::Entry e;
  e.ID = ZEK_TRY(r.GetText(0));
  e.ProjectID = ZEK_TRY(r.GetText(1));
  e.TaskID = ZEK_TRY(r.GetText(2));
  e.RunID = ZEK_TRY(r.GetText(3));
  e.SubtaskID = ZEK_TRY(r.GetText(4));
  e.Role = ZEK_TRY(r.GetText(5));
  e.Route = ZEK_TRY(r.GetText(6));
  e.Binding.Vendor = ZEK_TRY(r.GetText(7));
  e.Binding.Model = ZEK_TRY(r.GetText(8));
  e.Binding.AccountID = ZEK_TRY(r.GetText(9));
  e.Channel = ZEK_TRY(r.GetText(10));
  e.TokensIn = ZEK_TRY(r.GetInt(11));
  e.TokensOut = ZEK_TRY(r.GetInt(12));
  e.Amount = ZEK_TRY(r.GetReal(13));
  e.Currency = ZEK_TRY(r.GetText(14));
  e.Tier = ZEK_TRY(r.GetText(15));
  e.CreatedAt = ParseTimeText(ZEK_TRY(r.GetText(16)));
  return e;
}

// The match is exact, so "Official" with a capital is refused.
bool KnownTier(std::string_view tier) {
  return tier == ledger::kTierOfficial || tier == ledger::kTierManual || tier == ledger::kTierLocalEst ||
         tier == ledger::kTierUnknown;
}

}  // namespace

// ---------------------------------------------------------------- trail

Result<trail::Entry> AppendTrail(Store& st, const Ctx& ctx, trail::Entry e) {
  // Only an empty task id is caught here; an id that names no task gets as far as the INSERT and
  // fails there on a constraint.
  if (e.TaskID.empty()) return Fail(kTrailWithoutTask);
  if (e.ID.empty()) e.ID = Store::NewID();
  if (e.Evidence.IsNull()) e.Evidence.SetEmpty();
  // The JSON is built before the lock is taken, so only the numbering and the insert run under it.
  std::string evidence = json::Write(e.Evidence);
  std::string cost = CostJSON(e.Cost);
  std::string origin = json::Write(e.Origin);
  // One time text serves both the column and the returned CreatedAt, so the two agree.
  std::string ts = NowText();

  // Declared before tx, so it is released only after the transaction object is gone, on error
  // returns too. Without it two appends could read the same MAX(seq).
  std::lock_guard seq(SequenceLock(st));
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  // With no rows MAX is NULL and COALESCE turns it into 0, so a task's first entry gets 1; after 1
  // and 2 comes 3. A Seq set by the caller is overwritten.
  e.Seq =
      ZEK_TRY(QueryInt(tx, ctx, "SELECT COALESCE(MAX(seq), 0) + 1 FROM trail_entries WHERE task_id = ?", {e.TaskID}));
  ZEK_TRY(tx.Exec(
      ctx, fmt::format("INSERT INTO trail_entries ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kTrailCols),
      {e.ID, e.TaskID, e.RunID, e.SubtaskID, e.Seq, e.Kind, e.Conclusion, evidence, cost, origin, e.Milestone, ts}));
  ZEK_TRY(tx.Commit());
  e.CreatedAt = ParseTimeText(ts);
  return e;
}

// A task without entries, or an unknown one, gives an empty list and no error. One row that
// ScanTrail refuses fails the whole list.
Result<json::List<trail::Entry>> ListTrail(Store& st, const Ctx& ctx, std::string_view task_id) {
  auto out = json::List<trail::Entry>::Empty();
  ZEK_TRY(AppendAll(DB(st), ctx, fmt::format("SELECT {} FROM trail_entries WHERE task_id = ? ORDER BY seq", kTrailCols),
                    {task_id}, ScanTrail, out));
  return out;
}

Result<trail::Entry> GetTrail(Store& st, const Ctx& ctx, std::string_view id) {
  return GetOne<trail::Entry>(DB(st), ctx, fmt::format("SELECT {} FROM trail_entries WHERE id = ?", kTrailCols), {id},
                              ScanTrail);
}

// An id that matches no row becomes kNotFound. Setting the mark to the value it already has
// succeeds, since SQLite counts matched rows as changed.
Status SetTrailMilestone(Store& st, const Ctx& ctx, std::string_view id, bool milestone) {
  return NotFoundUnless(
      ZEK_TRY(DB(st).Exec(ctx, "UPDATE trail_entries SET milestone = ? WHERE id = ?", {milestone, id})));
}

// ---------------------------------------------------------------- ledger

Result<ledger::Entry> RecordLedger(Store& st, const Ctx& ctx, ledger::Entry e) {
  // Checked before the tier, so an entry with both faults reports the missing owner.
  if (e.TaskID.empty() || e.ProjectID.empty()) return Fail(kLedgerWithoutOwner);
  if (!KnownTier(e.Tier)) return Fail(NewError("store: bad ledger tier {}", Quote(e.Tier)));
  // This also applies when a line is replaced: recording a subtask again without a role turns a
  // stored "verify" back into the worker role.
  if (e.Role.empty()) e.Role = std::string(ledger::kRoleWorker);
  if (e.ID.empty()) e.ID = Store::NewID();
  std::string ts = NowText();

  // The lock makes the look-up and the write one step: two recordings for
  // one subtask never both insert.
  std::lock_guard seq(SequenceLock(st));
  bool exists = false;
  // An entry without a subtask has nothing to be matched by, so it skips the look-up and is
  // inserted as a new line.
  if (!e.SubtaskID.empty()) {
    exists = ZEK_TRY(DB(st).QueryRow(ctx, "SELECT id FROM ledger_entries WHERE subtask_id = ?", {e.SubtaskID},
                                     [&](const sql::Row& r) -> Status {
                                       // The stored id takes the place of the generated or given
                                       // one, so the UPDATE hits that line and the caller gets its
                                       // lasting id.
                                       e.ID = ZEK_TRY(r.GetText(0));
                                       return Ok();
                                     }));
  }
  if (exists) {
    // The values replace the old ones and are not summed: 100 tokens and then 300 leave 300. The
    // project and task stay as first recorded, and the new created_at moves the line to the end of
    // the listing order.
    ZEK_TRY(
        DB(st).Exec(ctx,
                    "UPDATE ledger_entries SET run_id = ?, role = ?, route = ?, vendor = ?, model = ?, account_id = ?, "
                    "channel = ?, tokens_in = ?, tokens_out = ?, amount = ?, currency = ?, tier = ?, created_at = ? "
                    "WHERE id = ?",
                    {e.RunID, e.Role, e.Route, e.Binding.Vendor, e.Binding.Model, e.Binding.AccountID, e.Channel,
                     e.TokensIn, e.TokensOut, e.Amount, e.Currency, e.Tier, ts, e.ID}));
  } else {
    ZEK_TRY(DB(st).Exec(
        ctx,
        fmt::format("INSERT INTO ledger_entries ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?)",
                    kLedgerCols),
        {e.ID, e.ProjectID, e.TaskID, e.RunID, e.SubtaskID, e.Role, e.Route, e.Binding.Vendor, e.Binding.Model,
         e.Binding.AccountID, e.Channel, e.TokensIn, e.TokensOut, e.Amount, e.Currency, e.Tier, ts}));
  }
  e.CreatedAt = ParseTimeText(ts);
  return e;
}

namespace {

// A column name cannot be a bound parameter, so it is formatted into the SQL; pass only fixed
// names, as the two callers below do. The id is bound.
Result<json::List<ledger::Entry>> ListLedger(Store& st, const Ctx& ctx, std::string_view column, std::string_view id) {
  auto out = json::List<ledger::Entry>::Empty();
  ZEK_TRY(
      AppendAll(DB(st), ctx,
                fmt::format("SELECT {} FROM ledger_entries WHERE {} = ? ORDER BY created_at, id", kLedgerCols, column),
                {id}, ScanLedger, out));
  return out;
}

}  // namespace

// Filters on the ledger's own task_id column without touching the tasks table, so it still finds
// the lines of a deleted task.
Result<json::List<ledger::Entry>> ListLedgerByTask(Store& st, const Ctx& ctx, std::string_view task_id) {
  return ListLedger(st, ctx, "task_id", task_id);
}

Result<json::List<ledger::Entry>> ListLedgerByProject(Store& st, const Ctx& ctx, std::string_view project_id) {
  return ListLedger(st, ctx, "project_id", project_id);
}

}  // namespace zek::store
