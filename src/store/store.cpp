#include "store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/codec.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/oserror.h"
#include "store/fsutil.h"
#include "store/internal.h"
#include "store/migrate.h"

namespace zek::store {

std::string TimeText(Time t) { return t.FormatStore(); }
Time ParseTimeText(std::string_view s) { return Time::ParseStoreOrZero(s); }

namespace {

// Damage is reported with the copy made before the last upgrade, when
// there is one: the user's way back.
Error Damaged(const std::string& path, std::string_view detail) {
  std::string note;
  const std::string copy = path + ".preupgrade";
  struct stat st {};
  if (::stat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    note = "; the copy made before the last upgrade is " + copy;
  }
  return Errorf("{}: {}: {}{}", kDamaged, path, detail, note);
}

// Removes the group's and others' rights from a file or folder of ours.
Status MakePrivate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(platform::PathError("stat", path, errno));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return Ok();
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return Fail(platform::PathError("chmod", path, errno));
  return Ok();
}

// The database file as it is found: created when missing, refused when it
// is a link, not a regular file, or empty; made private otherwise.
Status PrepareFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(platform::PathError("lstat", path, errno));
    return CreateIfMissing(path, 0600);
  }
  if (S_ISLNK(st.st_mode)) return Fail(Errorf("store: open {}: the database is a symbolic link", path));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("store: open {}: {}", path, platform::kNotRegular));
  if (st.st_size == 0) return Fail(Damaged(path, "the file is empty"));
  for (const char* suffix : {"", "-wal", "-shm"}) ZEK_TRY(MakePrivate(path + suffix));
  return Ok();
}

// The size and time of the file and its log: any write changes one.
std::string FilesState(const std::string& path) {
  auto part = [](const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::string("-");
    return fmt::format("{}@{}.{:09}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  return part(path) + " " + part(path + "-wal");
}

// What the record of a good database holds: its schema version and the
// files' state.
std::string CheckedState(int64_t version, std::string_view files) {
  return fmt::format("schema {} files {}", version, files);
}

// Runs "PRAGMA quick_check" unless the database was closed in a good state
// and the files are still as it left them (`seen`: their state now).
Status CheckDamage(sql::Pool& pool, const std::string& path, const std::string& seen) {
  const Ctx ctx = Ctx::Background();
  if (auto recorded = ReadFile(path + std::string(kCheckedSuffix)); recorded && *recorded == seen) return Ok();
  std::string first;
  auto st = pool.QueryRow(ctx, "PRAGMA quick_check", {}, [&](const sql::Row& r) -> Status {
    first = r.Text(0);
    return Ok();
  });
  if (!st) return Fail(sql::IsDamaged(st.error()) ? Damaged(path, "quick_check: " + st.error().Text()) : st.error());
  if (first != "ok") return Fail(Damaged(path, "quick_check: " + first));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // The data folder holds conversations, protected keys and the audit log:
  // only its owner may enter it or read the database.
  const std::string dir = DirOf(path);
  ZEK_TRY(MakeDirs(dir, 0700));
  ZEK_TRY(MakePrivate(dir));
  ZEK_TRY(PrepareFile(path));
  const std::string files = FilesState(path);
  auto opened = sql::Pool::Open(path);
  if (!opened) return Fail(sql::IsDamaged(opened.error()) ? Damaged(path, opened.error().Text()) : opened.error());
  std::unique_ptr<sql::Pool> pool = std::move(*opened);
  auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
    LogDropped(pool->Close(), "store: close after a failed open");
    return Fail(std::move(e));
  };
  // A new database (version 0) has nothing to check yet.
  auto version = QueryInt(*pool, Ctx::Background(), "PRAGMA user_version", {});
  if (!version) return fail(sql::IsDamaged(version.error()) ? Damaged(path, version.error().Text()) : version.error());
  if (*version > 0) {
    if (auto st = CheckDamage(*pool, path, CheckedState(*version, files)); !st) {
      return fail(st.error());
    }
  }
  // From here on the record is stale: only the next good close makes one.
  RemoveQuiet(path + std::string(kCheckedSuffix));
  auto migrations = LoadMigrations();
  if (!migrations) return fail(migrations.error());
  if (auto st = Migrate(*pool, *migrations); !st) return fail(st.error());
  return std::unique_ptr<Store>(new Store(path, std::move(pool)));
}

Store::Store(std::string path, std::unique_ptr<sql::Pool> db) : path_(std::move(path)), db_(std::move(db)) {}

Store::~Store() { LogDropped(Close(), "store: close"); }

sql::Pool& DB(Store& st) { return *st.db_; }
std::mutex& SequenceLock(Store& st) { return st.seq_mu_; }
std::string NowText() { return TimeText(Time::Now()); }

Status Store::Close() {
  if (closed_.exchange(true)) return db_->Close();
  // The database passed its check when it opened and was changed only
  // through SQLite since: the files as this close leaves them (the log
  // checkpointed and removed) are what the next opening compares.
  auto version = QueryInt(*db_, Ctx::Background(), "PRAGMA user_version", {});
  ZEK_TRY(db_->Close());
  if (version) {
    // Without the record the next opening runs the check again.
    LogDropped(
        platform::WriteFileAtomic(path_ + std::string(kCheckedSuffix), CheckedState(*version, FilesState(path_)), 0600),
        "store: record the checked state");
  }
  return Ok();
}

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

ZEK_JSON_CODEC_DEFINE(SnapshotMeta)

ZEK_JSON_CODEC_DEFINE(AuditRow)

}  // namespace zek::store
