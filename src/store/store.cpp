#include "store/store.h"

#include "base/codec.h"
#include "store/fsutil.h"
#include "store/internal.h"
#include "store/migrate.h"

namespace zek::store {

std::string TimeText(Time t) { return t.FormatStore(); }
Time ParseTimeText(std::string_view s) { return Time::ParseStoreOrZero(s); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // The data folder holds conversations, protected keys and the audit log:
  // only its owner may enter it or read the database.
  ZEK_TRY(MakeDirs(DirOf(path), 0700));
  ZEK_TRY(CreateIfMissing(path, 0600));
  std::unique_ptr<sql::Pool> pool = ZEK_TRY(sql::Pool::Open(path));
  auto migrations = LoadMigrations();
  if (!migrations) {
    (void)pool->Close();
    return Fail(migrations.error());
  }
  if (auto st = Migrate(*pool, *migrations); !st) {
    (void)pool->Close();
    return Fail(st.error());
  }
  return std::unique_ptr<Store>(new Store(path, std::move(pool)));
}

Store::Store(std::string path, std::unique_ptr<sql::Pool> db) : path_(std::move(path)), db_(std::move(db)) {}

Store::~Store() { (void)Close(); }

sql::Pool& DB(Store& st) { return *st.db_; }
std::mutex& SequenceLock(Store& st) { return st.seq_mu_; }
std::string NowText() { return TimeText(Time::Now()); }

Status Store::Close() { return db_->Close(); }

Result<int64_t> Store::SchemaVersion(const Ctx& ctx) { return QueryInt(*db_, ctx, "PRAGMA user_version", {}); }

int64_t Store::LatestSchemaVersion() {
  auto m = LoadMigrations();
  if (!m || m->empty()) return 0;
  return m->back().version;
}

Time Store::Now() { return Time::Now(); }
std::string Store::NewID() { return NewUUIDv7(); }

Result<std::string> Store::GetSetting(const Ctx& ctx, std::string_view key, std::string_view def) {
  std::string value;
  bool found =
      ZEK_TRY(db_->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", {key}, [&](const sql::Row& r) -> Status {
        value = ZEK_TRY(r.GetText(0));
        return Ok();
      }));
  if (!found) return std::string(def);
  return value;
}

Status Store::SetSetting(const Ctx& ctx, std::string_view key, std::string_view value) {
  ZEK_TRY(db_->Exec(ctx,
                    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                    {key, value, NowText()}));
  return Ok();
}

Status Store::Audit(const Ctx& ctx, std::string_view event, std::string_view subject, std::string_view detail) {
  ZEK_TRY(db_->Exec(ctx, "INSERT INTO audit (at, event, subject, detail) VALUES (?, ?, ?, ?)",
                    {NowText(), event, subject, detail}));
  return Ok();
}

Result<json::List<AuditRow>> Store::RecentAudit(const Ctx& ctx, int64_t limit) {
  if (limit < 1 || limit > 1000) limit = 200;
  auto out = json::List<AuditRow>::Empty();
  ZEK_TRY(db_->Query(ctx, "SELECT at, event, subject, detail FROM audit ORDER BY id DESC LIMIT ?", {limit},
                     [&](const sql::Row& r) -> Status {
                       AuditRow a;
                       a.At = ZEK_TRY(r.GetText(0));
                       a.Event = ZEK_TRY(r.GetText(1));
                       a.Subject = ZEK_TRY(r.GetText(2));
                       a.Detail = ZEK_TRY(r.GetText(3));
                       out.push_back(std::move(a));
                       return Ok();
                     }));
  return out;
}

}  // namespace zek::store
