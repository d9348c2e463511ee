// The write-once records of the accurate route: staged write proposals,
// arbitration answers and write commits. Each write inserts under a new key
// or does nothing, then compares with what the key holds: the first write
// wins for good, the same content again succeeds, other content is refused.
// The key's uniqueness alone decides between concurrent writers.
#include "store/writes.h"
#include "store/internal.h"

namespace zek::store {

// The list wins over the single base when both are set. The result has at least one element,
// because an empty list falls back to the single base.
std::vector<writegate::Snapshot> WriteProposal::Snapshots() const {
  if (!Bases.empty()) return {Bases.begin(), Bases.end()};
  return {Base};
}

// The insert's row count is not looked at, since a repeat with the same content inserts nothing
// and must still succeed. The row is read back instead, whoever wrote it, and compared as text.
// The comparison is byte for byte, so a stored payload with the same meaning but another JSON form
// is refused.
Status StageWriteProposal(Store& st, const Ctx& ctx, std::string_view subtask_id, int64_t attempt,
                          const store::WriteProposal& p) {
  std::string payload = json::Write(p);
  ZEK_TRY(DB(st).Exec(ctx,
                      "INSERT INTO m1_write_proposals (subtask_id, attempt, payload, created_at) VALUES (?, ?, ?, ?) "
                      "ON CONFLICT (subtask_id, attempt) DO NOTHING",
                      {subtask_id, attempt, payload, NowText()}));
  bool same = false;
  ZEK_TRY(DB(st).QueryRow(ctx, "SELECT payload FROM m1_write_proposals WHERE subtask_id = ? AND attempt = ?",
                          {subtask_id, attempt}, [&](const sql::Row& r) -> Status {
                            same = ZEK_TRY(r.GetText(0)) == payload;
                            return Ok();
                          }));
  if (!same) return Fail(kProposalImmutable);
  return Ok();
}

// The payload is decoded on each read, so text that does not fit the type gives the decoder's
// error.
Result<store::WriteProposal> GetWriteProposal(Store& st, const Ctx& ctx, std::string_view subtask_id, int64_t attempt) {
  std::string payload = ZEK_TRY(
      GetOne<std::string>(DB(st), ctx, "SELECT payload FROM m1_write_proposals WHERE subtask_id = ? AND attempt = ?",
                          {subtask_id, attempt}, [](const sql::Row& r) { return r.GetText(0); }));
  return json::Decode<store::WriteProposal>(payload);
}

// The key is the run alone, so a run has one arbitration answer. The input hash is part of the
// comparison: the same raw answer for a different input is refused as well.
Status SaveArbitration(Store& st, const Ctx& ctx, std::string_view run_id, std::string_view input_hash,
                       std::string_view raw) {
  ZEK_TRY(DB(st).Exec(ctx,
                      "INSERT INTO m1_arbitrations (run_id, input_hash, raw, created_at) VALUES (?, ?, ?, ?) "
                      "ON CONFLICT (run_id) DO NOTHING",
                      {run_id, input_hash, raw, NowText()}));
  ArbitrationRecord stored = ZEK_TRY(Arbitration(st, ctx, run_id));
  if (stored.InputHash != input_hash || stored.Raw != raw) return Fail(kArbitrationImmutable);
  return Ok();
}

Result<ArbitrationRecord> Arbitration(Store& st, const Ctx& ctx, std::string_view run_id) {
  return GetOne<ArbitrationRecord>(DB(st), ctx, "SELECT input_hash, raw FROM m1_arbitrations WHERE run_id = ?",
                                   {run_id}, [](const sql::Row& r) -> Result<ArbitrationRecord> {
                                     return ArbitrationRecord{ZEK_TRY(r.GetText(0)), ZEK_TRY(r.GetText(1))};
                                   });
}

// Records a commit before it is marked as applied; MarkWriteApplied needs the row made here.
Status PrepareWriteCommit(Store& st, const Ctx& ctx, std::string_view run_id, std::string_view group_key,
                          const store::WriteCommit& c) {
  std::string payload = json::Write(c);
  ZEK_TRY(
      DB(st).Exec(ctx,
                  "INSERT INTO m1_write_commits (run_id, group_key, payload, state, updated_at) VALUES (?, ?, ?, ?, ?) "
                  "ON CONFLICT (run_id, group_key) DO NOTHING",
                  {run_id, group_key, payload, kCommitPrepared, NowText()}));
  // The stored record is compared in its canonical form: the state takes no
  // part, so preparing an applied commit again succeeds.
  StoredCommit stored = ZEK_TRY(GetWriteCommit(st, ctx, run_id, group_key));
  // The stored payload has been decoded and is written again here, so spacing or member order in
  // the stored text makes no difference, unlike in StageWriteProposal. A payload that cannot be
  // decoded has already failed in the read above with its own error.
  if (json::Write(stored.Commit) != payload) return Fail(kCommitImmutable);
  return Ok();
}

// The state is a column beside the payload, which lets a commit become applied without its
// write-once content being touched.
Result<StoredCommit> GetWriteCommit(Store& st, const Ctx& ctx, std::string_view run_id, std::string_view group_key) {
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments of the pair.
  auto [payload, state] = ZEK_TRY((GetOne<std::pair<std::string, std::string>>(
      DB(st), ctx, "SELECT payload, state FROM m1_write_commits WHERE run_id = ? AND group_key = ?",
      {run_id, group_key}, [](const sql::Row& r) -> Result<std::pair<std::string, std::string>> {
        return std::pair{ZEK_TRY(r.GetText(0)), ZEK_TRY(r.GetText(1))};
      })));
  return StoredCommit{ZEK_TRY(json::Decode<store::WriteCommit>(payload)), std::move(state)};
}

// The old state is not checked, so marking an applied commit again succeeds and only renews its
// time. The payload stays as prepared.
Status MarkWriteApplied(Store& st, const Ctx& ctx, std::string_view run_id, std::string_view group_key) {
  int64_t changed = ZEK_TRY(DB(st).Exec(ctx,
                                        "UPDATE m1_write_commits SET state = ?, updated_at = ? "
                                        "WHERE run_id = ? AND group_key = ?",
                                        {kCommitApplied, NowText(), run_id, group_key}));
  // Run and group key together name at most one row, so any other count means that no such commit
  // was prepared.
  if (changed != 1) return Fail(kNotFound);
  return Ok();
}

ZEK_JSON_CODEC_DEFINE(WriteCommit)
ZEK_JSON_CODEC_DEFINE(WriteProposal)

ZEK_JSON_CODEC_DEFINE(StoredCommit)
ZEK_JSON_CODEC_DEFINE(ArbitrationRecord)

}  // namespace zek::store
