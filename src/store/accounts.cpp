// Vendor accounts (with the protected key kept apart from the record) and
// user models.
#include <unordered_set>

#include "base/text.h"
#include "store/accounts.h"
#include "store/internal.h"

namespace zek::store {
namespace {

// ScanAccount reads these columns by position, from id at 0 to pending at 18, so a change here
// needs the same change there. secret_enc is left out on purpose of the record: only AccountSecret
// reads it.
constexpr std::string_view kAccountCols =
    "id, name, vendor, channel, plan, health, meter, sort_order, sample, auth_state, auth_detail, auth_checked_at, "
    "auth_verified, secret_hint, default_model, default_speed, disabled_models, identity, pending";
// Positions 0 to 8 are read by ScanModel; alias is the column behind Model::Name.
constexpr std::string_view kModelCols =
    "id, account_id, vendor, alias, model_id, speeds, sort_order, context_k, price_note";

// A column that cannot be read as its type fails the whole row, while unreadable JSON in meter or
// disabled_models falls back to a default and the account still loads.
Result<provider::Account> ScanAccount(const sql::Row& r) {
  provider::Account a;
  a.ID = ZEK_TRY(r.GetText(0));
  a.Name = ZEK_TRY(r.GetText(1));
  a.Vendor = ZEK_TRY(r.GetText(2));
  a.Channel = ZEK_TRY(r.GetText(3));
  a.Plan = ZEK_TRY(r.GetText(4));
  a.Health = ZEK_TRY(r.GetText(5));
  std::string meter = ZEK_TRY(r.GetText(6));
  if (!json::Read(meter, a.Meter)) a.Meter = {};
  if (a.Meter.Kind.empty()) a.Meter.Kind = "unknown";
  a.Order = ZEK_TRY(r.GetInt(7));
  // Only a stored 1 means true; a 2 reads as false, here and for the verified and pending flags.
  a.Sample = ZEK_TRY(r.GetInt(8)) == 1;
  a.Auth.State = ZEK_TRY(r.GetText(9));
  if (a.Auth.State.empty()) a.Auth.State = std::string(provider::kAuthUnknown);
  a.Auth.Detail = ZEK_TRY(r.GetText(10));
  a.Auth.CheckedAt = ZEK_TRY(r.GetText(11));
  a.Auth.Verified = ZEK_TRY(r.GetInt(12)) == 1;
  a.SecretHint = ZEK_TRY(r.GetText(13));
  a.DefaultModel = ZEK_TRY(r.GetText(14));
  a.DefaultSpeed = ZEK_TRY(r.GetText(15));
  std::string disabled = ZEK_TRY(r.GetText(16));
  if (!json::Read(disabled, a.DisabledModels)) a.DisabledModels = {};
  // Always a list, so the record serialises it as an array.
  if (a.DisabledModels.IsNull()) a.DisabledModels.SetEmpty();
  a.Identity = ZEK_TRY(r.GetText(17));
  a.Pending = ZEK_TRY(r.GetInt(18)) == 1;
  return a;
}

Result<provider::Model> ScanModel(const sql::Row& r) {
  provider::Model m;
  m.ID = ZEK_TRY(r.GetText(0));
  m.AccountID = ZEK_TRY(r.GetText(1));
  m.Vendor = ZEK_TRY(r.GetText(2));
  m.Name = ZEK_TRY(r.GetText(3));
  m.ModelID = ZEK_TRY(r.GetText(4));
  std::string speeds = ZEK_TRY(r.GetText(5));
  // Unreadable JSON and an empty list both become the standard speed, so a model read from the
  // store has at least one speed.
  if (!json::Read(speeds, m.Speeds) || m.Speeds.empty()) m.Speeds = {std::string(provider::kSpeedStd)};
  m.Order = ZEK_TRY(r.GetInt(6));
  m.ContextK = ZEK_TRY(r.GetInt(7));
  m.PriceNote = ZEK_TRY(r.GetText(8));
  m.Custom = true;
  return m;
}

}  // namespace

// created_at and id break ties between equal sort_order values, which keeps the order stable.
// Reorder sorts the same way, so unlisted accounts keep the sequence seen here.
Result<json::List<provider::Account>> ListAccounts(Store& st, const Ctx& ctx) {
  json::List<provider::Account> out;  // null when there is no row
  ZEK_TRY(AppendAll(DB(st), ctx,
                    fmt::format("SELECT {} FROM accounts ORDER BY sort_order, created_at, id", kAccountCols), {},
                    ScanAccount, out));
  return out;
}

Result<provider::Account> GetAccount(Store& st, const Ctx& ctx, std::string_view id) {
  return GetOne<provider::Account>(DB(st), ctx, fmt::format("SELECT {} FROM accounts WHERE id = ?", kAccountCols), {id},
                                   ScanAccount);
}

// Validates first, then fills the id and defaults, then inserts or updates by id in one statement.
// The update list omits secret_enc, secret_hint and created_at, so a full rewrite of a record
// keeps its key. The returned record has the filled values, but its SecretHint is whatever the
// caller passed, not what is stored.
Result<provider::Account> UpsertAccount(Store& st, const Ctx& ctx, provider::Account a) {
  ZEK_TRY(provider::ParseVendor(a.Vendor));
  ZEK_TRY(provider::ParseChannel(a.Channel));
  if (a.Channel == provider::kChannelSub && !provider::SupportsSubscription(a.Vendor)) {
    return Fail(NewError("store: vendor {} has no subscription channel", a.Vendor));
  }
  if (a.ID.empty()) a.ID = Store::NewID();
  if (a.Health.empty()) a.Health = "unknown";
  if (a.Meter.Kind.empty()) a.Meter.Kind = "unknown";
  if (a.Auth.State.empty()) a.Auth.State = std::string(provider::kAuthUnknown);
  // A null list would be written as "null"; the column is meant to hold an array, "[]" when
  // nothing is disabled.
  if (a.DisabledModels.IsNull()) a.DisabledModels.SetEmpty();
  std::string meter = json::Write(a.Meter);
  std::string disabled = json::Write(a.DisabledModels);
  // A new row gets this one time as both created_at and updated_at; an existing row takes only
  // updated_at.
  std::string ts = NowText();
  ZEK_TRY(DB(st).Exec(
      ctx,
      "INSERT INTO accounts (id, name, vendor, channel, plan, health, meter, sort_order, sample, auth_state, "
      "auth_detail, auth_checked_at, auth_verified, default_model, default_speed, disabled_models, identity, pending, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, vendor = excluded.vendor, channel = excluded.channel, "
      "plan = excluded.plan, health = excluded.health, meter = excluded.meter, sort_order = excluded.sort_order, "
      "sample = excluded.sample, auth_state = excluded.auth_state, auth_detail = excluded.auth_detail, "
      "auth_checked_at = excluded.auth_checked_at, auth_verified = excluded.auth_verified, "
      "default_model = excluded.default_model, default_speed = excluded.default_speed, "
      "disabled_models = excluded.disabled_models, identity = excluded.identity, pending = excluded.pending, "
      "updated_at = excluded.updated_at",
      {a.ID,
       a.Name,
       a.Vendor,
       a.Channel,
       a.Plan,
       a.Health,
       meter,
       a.Order,
       a.Sample,
       a.Auth.State,
       a.Auth.Detail,
       a.Auth.CheckedAt,
       a.Auth.Verified,
       a.DefaultModel,
       a.DefaultSpeed,
       disabled,
       a.Identity,
       a.Pending,
       ts,
       ts}));
  return a;
}

// Vendor and channel are conditions, not new values: if either differs from the row, no row
// matches, the count is 0 and the caller gets kNotFound with nothing changed.
Status UpdateAccountDetails(Store& st, const Ctx& ctx, std::string_view id, std::string_view vendor,
                            std::string_view channel, std::string_view name, std::string_view plan, int64_t order) {
  int64_t n = ZEK_TRY(DB(st).Exec(ctx,
                                  "UPDATE accounts SET name = ?, plan = ?, sort_order = ?, updated_at = ? "
                                  "WHERE id = ? AND vendor = ? AND channel = ?",
                                  {name, plan, order, NowText(), id, vendor, channel}));
  return NotFoundUnless(n);
}

// Replaces all three settings together, so a caller changing one must pass the current values of
// the other two.
Status SetAccountModels(Store& st, const Ctx& ctx, std::string_view id, std::string_view default_model,
                        std::string_view default_speed, const std::vector<std::string>& disabled) {
  int64_t n = ZEK_TRY(DB(st).Exec(ctx,
                                  "UPDATE accounts SET default_model = ?, default_speed = ?, disabled_models = ?, "
                                  "updated_at = ? WHERE id = ?",
                                  {default_model, default_speed, json::Write(disabled), NowText(), id}));
  return NotFoundUnless(n);
}

// Clears pending in the same statement that writes the identity, so the account leaves
// PendingAccounts at the moment its sign-in details are stored.
Status FinishAccountLogin(Store& st, const Ctx& ctx, std::string_view id, std::string_view name, std::string_view plan,
                          std::string_view identity) {
  int64_t n = ZEK_TRY(
      DB(st).Exec(ctx, "UPDATE accounts SET name = ?, plan = ?, identity = ?, pending = 0, updated_at = ? WHERE id = ?",
                  {name, plan, identity, NowText(), id}));
  return NotFoundUnless(n);
}

Result<json::List<provider::Account>> PendingAccounts(Store& st, const Ctx& ctx) {
  json::List<provider::Account> out;  // null when there is no row
  ZEK_TRY(AppendAll(DB(st), ctx,
                    fmt::format("SELECT {} FROM accounts WHERE pending = 1 ORDER BY created_at", kAccountCols), {},
                    ScanAccount, out));
  return out;
}

Status SetAccountAuth(Store& st, const Ctx& ctx, std::string_view id, const provider::Auth& auth) {
  // Stores an empty state as unknown, matching what UpsertAccount writes and ScanAccount returns.
  std::string_view state = auth.State.empty() ? provider::kAuthUnknown : std::string_view(auth.State);
  int64_t n = ZEK_TRY(DB(st).Exec(ctx,
                                  "UPDATE accounts SET auth_state = ?, auth_detail = ?, auth_checked_at = ?, "
                                  "auth_verified = ?, updated_at = ? WHERE id = ?",
                                  {state, auth.Detail, auth.CheckedAt, auth.Verified, NowText(), id}));
  return NotFoundUnless(n);
}

// Key and hint change in one statement, so the hint always belongs to the stored key. The text is
// written as given; protecting it is the caller's job.
Status SetAccountSecret(Store& st, const Ctx& ctx, std::string_view id, std::string_view protected_text,
                        std::string_view hint) {
  int64_t n =
      ZEK_TRY(DB(st).Exec(ctx, "UPDATE accounts SET secret_enc = ?, secret_hint = ?, updated_at = ? WHERE id = ?",
                          {protected_text, hint, NowText(), id}));
  return NotFoundUnless(n);
}

// An account without a key gives an empty text, while an unknown id gives kNotFound, so callers
// can tell the two apart.
Result<std::string> AccountSecret(Store& st, const Ctx& ctx, std::string_view id) {
  return GetOne<std::string>(DB(st), ctx, "SELECT secret_enc FROM accounts WHERE id = ?", {id},
                             [](const sql::Row& r) { return r.GetText(0); });
}

namespace {

// Gives the listed ids the positions 0, 1, 2 and so on, then places the remaining rows behind them
// in their former sequence, all in one transaction. With a0 b1 c2 d3 and the list b, a the result
// is b0 a1 c2 d3. The table name goes straight into the SQL, so it must be a fixed name from the
// code, never input.
Status Reorder(Store& st, const Ctx& ctx, std::string_view table, const std::vector<std::string>& ids) {
  sql::Tx tx = ZEK_TRY(DB(st).Begin(ctx));
  std::string ts = NowText();
  const std::string set_listed = fmt::format("UPDATE {} SET sort_order = ?, updated_at = ? WHERE id = ?", table);
  std::unordered_set<std::string> listed;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The row count is ignored, so an unknown id is no error but still uses up its position: for
    // the list x, c with no row x, c gets 1.
    ZEK_TRY(tx.Exec(ctx, set_listed, {static_cast<int64_t>(i), ts, ids[i]}));
    listed.insert(ids[i]);
  }
  std::vector<std::string> rest;
  // The listed rows already have new positions here, which may equal those of unlisted rows. That
  // does no harm, because listed rows are skipped and the others keep their order among
  // themselves. Ids are gathered first and updated only once the query has finished.
  ZEK_TRY(tx.Query(ctx, fmt::format("SELECT id FROM {} ORDER BY sort_order, created_at, id", table), {},
                   [&](const sql::Row& r) -> Status {
                     std::string id = ZEK_TRY(r.GetText(0));
                     if (!listed.contains(id)) rest.push_back(std::move(id));
                     return Ok();
                   }));
  // Leaves updated_at alone, since these rows only move to make room.
  const std::string set_rest = fmt::format("UPDATE {} SET sort_order = ? WHERE id = ?", table);
  for (size_t k = 0; k < rest.size(); ++k) {
    // Counting from ids.size() puts the rest behind every listed position, even when the list has
    // unknown or repeated ids; such entries just leave gaps.
    ZEK_TRY(tx.Exec(ctx, set_rest, {static_cast<int64_t>(ids.size() + k), rest[k]}));
  }
  // An error in any step above returns before this, so a half-finished order is not committed.
  return tx.Commit();
}

}  // namespace

Status ReorderAccounts(Store& st, const Ctx& ctx, const std::vector<std::string>& ids) {
  return Reorder(st, ctx, "accounts", ids);
}

// The account's models disappear with it, although no statement here names them.
Status DeleteAccount(Store& st, const Ctx& ctx, std::string_view id) {
  int64_t n = ZEK_TRY(DB(st).Exec(ctx, "DELETE FROM accounts WHERE id = ?", {id}));
  return NotFoundUnless(n);
}

Result<json::List<provider::Model>> ListModels(Store& st, const Ctx& ctx) {
  json::List<provider::Model> out;  // null when there is no row
  ZEK_TRY(AppendAll(DB(st), ctx,
                    fmt::format("SELECT {} FROM models ORDER BY account_id, sort_order, created_at, id", kModelCols),
                    {}, ScanModel, out));
  return out;
}

// Needs an existing account and copies the vendor from it, overriding the caller's. A missing
// account is reported with added context, yet the error still matches kNotFound.
Result<provider::Model> UpsertModel(Store& st, const Ctx& ctx, provider::Model m) {
  auto account = GetAccount(st, ctx, m.AccountID);
  if (!account) return Fail(Errorf("store: model account: {}", account.error()));
  m.Vendor = account->Vendor;
  // Trimming comes before the checks, so an id of blanks counts as missing and a blank name falls
  // back to the id: name "   " with id "  gemini-x  " stores gemini-x for both.
  m.Name = std::string(text::TrimSpace(m.Name));
  m.ModelID = std::string(text::TrimSpace(m.ModelID));
  if (m.ModelID.empty()) return Fail(kModelIDRequired);
  if (m.Name.empty()) m.Name = m.ModelID;
  // An empty list passes this loop untouched and then gets the standard speed; one bad entry
  // refuses the whole model before anything is written.
  for (const std::string& s : m.Speeds) ZEK_TRY(provider::ParseSpeed(s));
  if (m.Speeds.empty()) m.Speeds = {std::string(provider::kSpeedStd)};
  m.Custom = true;
  if (m.ID.empty()) m.ID = "um-" + Store::NewID();
  std::string ts = NowText();
  // A known id updates its row and may move the model to another account; created_at keeps its
  // first value.
  ZEK_TRY(DB(st).Exec(ctx,
                      "INSERT INTO models (id, account_id, vendor, alias, model_id, speeds, sort_order, context_k, "
                      "price_note, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, vendor = excluded.vendor, "
                      "alias = excluded.alias, model_id = excluded.model_id, speeds = excluded.speeds, "
                      "sort_order = excluded.sort_order, context_k = excluded.context_k, "
                      "price_note = excluded.price_note, updated_at = excluded.updated_at",
                      {m.ID, m.AccountID, m.Vendor, m.Name, m.ModelID, json::Write(m.Speeds), m.Order, m.ContextK,
                       m.PriceNote, ts, ts}));
  return m;
}

Status DeleteModel(Store& st, const Ctx& ctx, std::string_view id) {
  int64_t n = ZEK_TRY(DB(st).Exec(ctx, "DELETE FROM models WHERE id = ?", {id}));
  return NotFoundUnless(n);
}

// Positions run across the whole table, not per account. ListModels sorts by account first, so
// only the relative order within an account shows there.
Status ReorderModels(Store& st, const Ctx& ctx, const std::vector<std::string>& ids) {
  return Reorder(st, ctx, "models", ids);
}

}  // namespace zek::store
