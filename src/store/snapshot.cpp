#include <mutex>

#include "base/format.h"
#include "store/fsutil.h"
#include "store/internal.h"
#include "store/store.h"

namespace zek::store {
namespace {

// Snapshots share temporary names beside their destination: one at a time
// in this process.
std::mutex& SnapshotMu() {
  static std::mutex mu;
  return mu;
}

// Checks a copy: its size, "PRAGMA integrity_check" and, when expect >= 0,
// its schema version; on a separate read-only connection.
Status VerifySnapshotFile(const Ctx& ctx, const std::string& path, int64_t expect, SnapshotMeta& meta) {
  auto size = FileSize(path);
  if (!size) return Fail(Errorf("{}: {}", kSnapshotVerification, size.error()));
  meta.Bytes = *size;
  auto conn = sql::Conn::Open(path, sql::Conn::OpenOptions{.read_only = true, .create = false});
  if (!conn) return Fail(Errorf("{}: {}", kSnapshotVerification, conn.error()));
  auto integrity = [&]() -> Status {
    ZEK_TRY((*conn)->Exec(ctx, "PRAGMA query_only = 1"));
    ZEK_TRY((*conn)->QueryRow(ctx, "PRAGMA integrity_check", {}, [&](const sql::Row& r) -> Status {
      meta.Integrity = ZEK_TRY(r.GetText(0));
      return Ok();
    }));
    return Ok();
  }();
  if (!integrity) return Fail(Errorf("{}: integrity_check: {}", kSnapshotVerification, integrity.error()));
  if (meta.Integrity != "ok") {
    return Fail(Errorf("{}: integrity_check reported {}", kSnapshotVerification, Quote(meta.Integrity)));
  }
  auto version = (*conn)->QueryRow(ctx, "PRAGMA user_version", {}, [&](const sql::Row& r) -> Status {
    meta.SchemaVersion = ZEK_TRY(r.GetInt(0));
    return Ok();
  });
  if (!version) return Fail(Errorf("{}: user_version: {}", kSnapshotVerification, version.error()));
  if (expect >= 0 && meta.SchemaVersion != expect) {
    return Fail(Errorf("{}: schema version {} != {}", kSnapshotVerification, meta.SchemaVersion, expect));
  }
  return Ok();
}

}  // namespace

Result<SnapshotMeta> Store::Snapshot(const Ctx& ctx, const std::string& dest, std::string_view app_version) {
  std::lock_guard serial(SnapshotMu());
  ZEK_TRY(MakeDirs(DirOf(dest), 0700));
  const std::string tmp = dest + ".tmp";
  RemoveQuiet(tmp);
  RemoveQuiet(tmp + "-journal");
  int64_t live = ZEK_TRY(SchemaVersion(ctx));

  // The copy is made into an empty file created private beforehand, so it
  // never exists with wider rights.
  if (auto st = CreateIfMissing(tmp, 0600); !st) {
    RemoveQuiet(tmp);
    return Fail(st.error());
  }
  if (auto r = db_->Exec(ctx, "VACUUM INTO ?", {sql::PlainPath(tmp)}); !r) {
    RemoveQuiet(tmp);
    return Fail(Errorf("store: vacuum into failed: {}", r.error()));
  }
  SnapshotMeta meta;
  if (auto st = VerifySnapshotFile(ctx, tmp, live, meta); !st) {
    RemoveQuiet(tmp);
    return Fail(st.error());
  }
  meta.CreatedAt = Time::Now();
  meta.AppVersion = std::string(app_version);
  meta.Source = path_;

  // The copy takes its place only once its metadata file is written, just
  // before that file takes its own.
  const std::string meta_path = dest + ".meta.json";
  std::string meta_text;  // one member or element per line, no final line break
  json::Indent(meta_text, json::Write(meta), "  ");
  auto st = platform::WriteFileAtomic(
      meta_path, meta_text, 0644, {.TempPath = meta_path + ".tmp", .BeforeRename = [&] { return Rename(tmp, dest); }});
  if (!st) {
    RemoveQuiet(tmp);
    return Fail(st.error());
  }
  return meta;
}

Result<SnapshotMeta> InspectSnapshot(const Ctx& ctx, const std::string& path, SnapshotMeta* measured) {
  SnapshotMeta meta;
  auto fail = [&](Error e) -> Result<SnapshotMeta> {
    if (measured != nullptr) *measured = meta;
    return Fail(std::move(e));
  };
  if (auto st = VerifySnapshotFile(ctx, path, -1, meta); !st) return fail(st.error());
  if (auto text = ReadFile(path + ".meta.json")) {
    SnapshotMeta rec;
    if (json::Read(*text, rec)) {
      meta.CreatedAt = rec.CreatedAt;
      meta.AppVersion = rec.AppVersion;
      meta.Source = rec.Source;
      if (rec.Bytes != meta.Bytes || rec.SchemaVersion != meta.SchemaVersion) {
        return fail(Errorf("{}: meta mismatch (recorded bytes={} schema={}, actual bytes={} schema={})",
                           kSnapshotVerification, rec.Bytes, rec.SchemaVersion, meta.Bytes, meta.SchemaVersion));
      }
    }
  }
  int64_t latest = Store::LatestSchemaVersion();
  if (meta.SchemaVersion > latest) {
    return fail(
        Errorf("{}: snapshot schema {}, this build knows up to {}", kSnapshotNewer, meta.SchemaVersion, latest));
  }
  if (measured != nullptr) *measured = meta;
  return meta;
}

}  // namespace zek::store
