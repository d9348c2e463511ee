// The conversation of each task: append-only messages numbered 1, 2, 3, ...
#include <algorithm>
#include <cstdint>

#include "base/format.h"
#include "store/internal.h"
#include "store/messages.h"

namespace zek::store {

// The caller's Seq and CreatedAt are overwritten; the returned copy holds the stored values.
// Encoding happens before the lock is taken, so other appends wait for the database work alone.
Result<context::Message> AppendMessage(Store& st, const Ctx& ctx, context::Message m) {
  if (m.TaskID.empty()) return Fail(kMessageWithoutTask);
  if (m.ID.empty()) m.ID = Store::NewID();
  // A null list becomes an empty one here, so the column holds [] and the caller gets back a list
  // that is not null.
  if (m.Blocks.IsNull()) m.Blocks.SetEmpty();
  std::string blocks = json::Write(m.Blocks);
  std::string origin = json::Write(m.Origin);
  std::string usage = json::Write(m.Usage);
  std::string ts = NowText();

  // Held until the function returns, past the commit: reading the maximum and inserting must be
  // one step. Otherwise two appends could both see 4 and both take 5.
  std::lock_guard seq(SequenceLock(st));
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  // MAX is NULL for a task without messages; COALESCE makes it 0, so numbering starts at 1.
  int64_t next =
      ZEK_TRY(QueryInt(tx, ctx, "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE task_id = ?", {m.TaskID}));
  ZEK_TRY(tx.Exec(ctx,
                  "INSERT INTO messages (id, task_id, seq, role, blocks, origin, usage, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {m.ID, m.TaskID, next, m.Role, blocks, origin, usage, ts}));
  ZEK_TRY(tx.Commit());
  m.Seq = next;
  // Parsed back from the stored text, so the result equals what ListMessages reads later.
  m.CreatedAt = ParseTimeText(ts);
  return m;
}

namespace {

// The order fixes the indexes 0 to 7 in ReadMessage; change both together.
constexpr std::string_view kMessageCols = "id, task_id, seq, role, blocks, origin, usage, created_at";

Result<context::Message> ReadMessage(const sql::Row& r) {
  context::Message m;
  m.ID = ZEK_TRY(r.GetText(0));
  m.TaskID = ZEK_TRY(r.GetText(1));
  m.Seq = ZEK_TRY(r.GetInt(2));
  m.Role = ZEK_TRY(r.GetText(3));
  // A column that does not decode leaves its field empty.
  if (!json::Read(r.TextView(4), m.Blocks)) m.Blocks = {};
  if (!json::Read(r.TextView(5), m.Origin)) m.Origin = {};
  if (!json::Read(r.TextView(6), m.Usage)) m.Usage = {};
  m.CreatedAt = ParseTimeText(ZEK_TRY(r.GetText(7)));
  return m;
}

}  // namespace

Result<json::List<context::Message>> ListMessages(Store& st, const Ctx& ctx, std::string_view task_id) {
  auto out = json::List<context::Message>::Empty();
  ZEK_TRY(DB(st).Query(ctx, fmt::format("SELECT {} FROM messages WHERE task_id = ? ORDER BY seq", kMessageCols),
                       {task_id}, [&](const sql::Row& r) -> Status {
                         out.push_back(ZEK_TRY(ReadMessage(r)));
                         return Ok();
                       }));
  return out;
}

Result<json::List<context::Message>> ListMessagesBefore(Store& st, const Ctx& ctx, std::string_view task_id,
                                                        int64_t before, int64_t limit) {
  auto out = json::List<context::Message>::Empty();
  if (before <= 0) before = INT64_MAX;
  // DESC with LIMIT picks the highest numbers below the bound: with 1 to 5 stored, before 4 and
  // limit 2 give 3, 2, which the reverse turns into 2, 3.
  ZEK_TRY(DB(st).Query(
      ctx, fmt::format("SELECT {} FROM messages WHERE task_id = ? AND seq < ? ORDER BY seq DESC LIMIT ?", kMessageCols),
      {task_id, before, limit}, [&](const sql::Row& r) -> Status {
        out.push_back(ZEK_TRY(ReadMessage(r)));
        return Ok();
      }));
  std::reverse(out.begin(), out.end());
  return out;
}

Result<int64_t> CountMessages(Store& st, const Ctx& ctx, std::string_view task_id) {
  return QueryInt(DB(st), ctx, "SELECT COUNT(*) FROM messages WHERE task_id = ?", {task_id});
}

}  // namespace zek::store
