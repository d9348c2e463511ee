// The local SQLite database of a data directory (zek.db): one Store per
// opened file, shared by every part of the program. Opening brings the
// schema up to date with the embedded migrations.
//
// Store is the handle: open and close, settings, the audit log and
// snapshots. Each other area has a header of its own whose operations are
// free functions taking the store first, then the caller's Ctx:
//   store/projects.h      projects, their folders and tasks
//   store/messages.h      conversation messages
//   store/accounts.h      accounts and user models
//   store/notes.h         task notes and snippets
//   store/rounds.h        rounds, subtasks, outputs and reservations
//   store/trail_ledger.h  the trail and the cost ledger
//   store/writes.h        write proposals, arbitrations and write commits
//   store/workflows.h     workbench workflows and their actions
// for example `store::GetTask(st, ctx, id)`.
//
// A Store is safe for concurrent use: any number of threads may call any of
// its operations at once; after Close every operation fails.
// A cancelled context ends the running statement with the context's error.
// A row that an operation looks up, updates or deletes by its key and does
// not find is reported as kNotFound (recognised with Is, also when wrapped).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zek::store {

namespace sql {
class Pool;
}  // namespace sql

inline const Sentinel kNotFound{"store: not found"};
// The database file is damaged (or empty): it is not used until the user
// restores or removes it.
inline const Sentinel kDamaged{"store: database is damaged"};
inline const Sentinel kSchemaNewer{"store: database schema is newer than this build"};
inline const Sentinel kMigrationModified{"store: applied migration was modified"};
inline const Sentinel kSnapshotVerification{"store: snapshot verification failed"};
inline const Sentinel kSnapshotNewer{"store: snapshot schema is newer than this build"};

// The time text of every time the store writes: UTC, RFC 3339, exactly
// nine fraction digits and "Z", so that text order is time order.
std::string TimeText(Time t);
// A stored time text; an unparsable text reads as the zero time.
Time ParseTimeText(std::string_view s);

// One row of the audit log.
struct AuditRow {
  std::string At;
  std::string Event;
  std::string Subject;
  std::string Detail;
  bool operator==(const AuditRow&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("at", &AuditRow::At), json::F("event", &AuditRow::Event),
                      json::F("subject", &AuditRow::Subject), json::F("detail", &AuditRow::Detail)};
  }
  ZEK_JSON_CODEC(AuditRow);
};

// What a snapshot copy holds; also its metadata file (D + ".meta.json").
struct SnapshotMeta {
  int64_t SchemaVersion = 0;
  Time CreatedAt;
  int64_t Bytes = 0;
  std::string Integrity;
  std::string AppVersion;
  std::string Source;
  bool operator==(const SnapshotMeta&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("schemaVersion", &SnapshotMeta::SchemaVersion),
                      json::F("createdAt", &SnapshotMeta::CreatedAt),
                      json::F("bytes", &SnapshotMeta::Bytes),
                      json::F("integrity", &SnapshotMeta::Integrity),
                      json::F("appVersion", &SnapshotMeta::AppVersion),
                      json::F("source", &SnapshotMeta::Source)};
  }
  ZEK_JSON_CODEC(SnapshotMeta);
};

// Settles what snapshots to dest that were cut short left beside it: the
// metadata of one killed between its copy's move and its own is put in
// place (the copy that moved is complete and verified); every other
// temporary file is removed, never one of a snapshot still running.
Status SettleSnapshot(const std::string& dest);

// Verifies an existing snapshot copy and compares it with its metadata file.
// A failure carries what was measured so far (As<SnapshotMeta>).
Result<SnapshotMeta> InspectSnapshot(const Ctx& ctx, const std::string& path);

class Store {
 public:
  // Creates the folder (0700), opens the file (created 0600) and applies the
  // missing migrations. An existing folder or file of ours that others may
  // read is made private first. Refused: a database file that is a
  // symbolic link or not a regular file, one that may only be read
  // (sql::kDatabaseReadOnly), and one that is empty or fails SQLite's
  // quick check (kDamaged; the check is skipped only when the schema
  // version and the files are as the last close of a good database left
  // them). On failure nothing stays open.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connections; the first close records beside the database
  // (PATH.checked) the state it leaves the files in.
  Status Close();
  // The path exactly as given to Open.
  const std::string& Path() const { return path_; }

  // "PRAGMA user_version".
  Result<int64_t> SchemaVersion(const Ctx& ctx);
  // The version of the last embedded migration; 0 when they fail to load.
  static int64_t LatestSchemaVersion();
  // The current instant in UTC.
  static Time Now();
  // A UUIDv7 text (v4 when the v7 source fails).
  static std::string NewID();

  // ---- settings and audit
  // The stored value, or `def` when the key has no row.
  Result<std::string> GetSetting(const Ctx& ctx, std::string_view key, std::string_view def);
  Status SetSetting(const Ctx& ctx, std::string_view key, std::string_view value);
  Status Audit(const Ctx& ctx, std::string_view event, std::string_view subject, std::string_view detail);
  // Newest first; a limit outside 1..1000 means 200.
  Result<json::List<AuditRow>> RecentAudit(const Ctx& ctx, int64_t limit);

  // ---- snapshots
  // A verified copy of the database at dest (0600) with its metadata file
  // beside it. Snapshots may run at once, also from several processes: each
  // works on temporary files of its own, and the last to finish leaves its
  // copy and metadata together.
  Result<SnapshotMeta> Snapshot(const Ctx& ctx, const std::string& dest, std::string_view app_version);

 private:
  Store(std::string path, std::unique_ptr<sql::Pool> db);
  // The areas reach the pool and the sequence lock through store/internal.h.
  friend sql::Pool& DB(Store& st);
  friend std::mutex& SequenceLock(Store& st);

  std::string path_;
  std::unique_ptr<sql::Pool> db_;
  std::atomic<bool> closed_{false};
  // The sequence lock: held around every read-then-insert that allocates a
  // sequence number. Taken before a transaction begins, released after it
  // ends; never taken while holding a transaction, never twice.
  std::mutex seq_mu_;
};

}  // namespace zek::store
