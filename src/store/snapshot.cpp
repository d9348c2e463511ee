#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/codec.h"
#include "base/format.h"
#include "platform/fd.h"
#include "platform/oserror.h"
#include "store/fsutil.h"
#include "store/internal.h"
#include "store/store.h"

namespace zek::store {
namespace {

// Every snapshot works on temporary files of its own beside the destination
// ("<dest>.tmp-<tag>", its journal, "<dest>.meta.json.tmp-<tag>"), so
// snapshots of several processes never meet on one name. A snapshot holds a
// flock on its temporary copy while it runs; the final moves, and the
// removal of what interrupted snapshots left, happen under a flock on the
// destination's folder, so one snapshot's copy and metadata arrive together
// and nothing in progress is removed. The metadata file is complete before
// the copy moves: one left behind by a snapshot killed between the two
// moves is put in place by the next settling (or snapshot).
constexpr std::string_view kTmpMark = ".tmp";

// An flock held for the value's life.
class Flock {
 public:
  static Result<Flock> On(const std::string& path, int open_flags) {
    Flock f;
    f.fd_.reset(::open(path.c_str(), open_flags | O_CLOEXEC));
    if (!f.fd_.valid()) return Fail(platform::PathError("open", path, errno));
    int rc;
    while ((rc = ::flock(f.fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return Fail(platform::PathError("flock", path, errno));
    return f;
  }
  // Takes the lock of an open file without waiting; false when it is held.
  static bool TryFd(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

 private:
  platform::OwnedFd fd_;
};

// Removes the temporary files of snapshots to dest that ended without
// finishing. The caller holds the folder's lock; a temporary copy whose
// own lock is held belongs to a snapshot still running, and so does its
// journal.
void RemoveLeftovers(const std::string& dest) {
  const std::string dir = DirOf(dest);
  const std::string base = dest.substr(dest.find_last_of('/') + 1);
  const std::string copy_prefix = base + std::string(kTmpMark);
  const std::string meta_prefix = base + ".meta.json" + std::string(kTmpMark);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with(copy_prefix) || n.starts_with(meta_prefix)) names.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    if (n.starts_with(copy_prefix) && !n.ends_with("-journal")) {
      platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid() && !Flock::TryFd(fd.get())) continue;  // running
      RemoveQuiet(path);
      RemoveQuiet(path + "-journal");
    } else if (n.starts_with(meta_prefix)) {
      RemoveQuiet(path);  // written and moved only under the folder's lock
    }
  }
}

std::atomic<void (*)(std::string_view)> g_snapshot_hook{nullptr};

// Puts in place the metadata of a snapshot to dest that was killed between
// its two moves: its copy took its place, its complete metadata file (written
// and synced before the copy moved) did not. The caller holds the folder's
// lock, so no metadata file found is still being written.
void AdoptMetadata(const std::string& dest) {
  const std::string dir = DirOf(dest);
  const std::string base = dest.substr(dest.find_last_of('/') + 1);
  const std::string meta_prefix = base + ".meta.json" + std::string(kTmpMark) + "-";
  auto size = FileSize(dest);
  if (!size) return;
  std::string adopt;
  Time newest;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (!n.starts_with(meta_prefix)) continue;
      const std::string tag(n.substr(meta_prefix.size()));
      struct stat st {};
      // A copy still beside it never moved: the pair in place is intact.
      if (::lstat((dest + std::string(kTmpMark) + "-" + tag).c_str(), &st) == 0) continue;
      const std::string path = dir + "/" + std::string(n);
      auto text = ReadFile(path);
      SnapshotMeta rec;
      if (!text || !json::Read(*text, rec) || rec.Bytes != *size || rec.CreatedAt.IsZero()) continue;
      if (adopt.empty() || newest < rec.CreatedAt) {
        adopt = path;
        newest = rec.CreatedAt;
      }
    }
    ::closedir(d);
  }
  if (adopt.empty()) return;
  if (::rename(adopt.c_str(), (dest + ".meta.json").c_str()) == 0) (void)platform::SyncDirPath(dir);
}

// A SQLite database file begins with these 16 bytes.
constexpr std::string_view kSQLiteHeader{"SQLite format 3\0", 16};

// Checks a copy: its size, "PRAGMA integrity_check" and, when expect >= 0,
// its schema version; on a separate read-only connection.
Status VerifySnapshotFile(const Ctx& ctx, const std::string& path, int64_t expect, SnapshotMeta& meta) {
  auto size = FileSize(path);
  if (!size) return Fail(Errorf("{}: {}", kSnapshotVerification, size.error()));
  meta.Bytes = *size;
  // SQLite takes an empty file (or a device that reads as one) for an
  // empty database: only a regular file with SQLite's header is a copy.
  {
    auto fd = platform::OpenRegular(path);
    if (!fd) return Fail(Errorf("{}: {}", kSnapshotVerification, fd.error()));
    auto head = platform::ReadUpTo(fd->get(), kSQLiteHeader.size(), path);
    if (!head) return Fail(Errorf("{}: {}", kSnapshotVerification, head.error()));
    if (*head != kSQLiteHeader) return Fail(Errorf("{}: {} is not a SQLite database", kSnapshotVerification, path));
  }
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
  ZEK_TRY(MakeDirs(DirOf(dest), 0700));
  const std::string dir = DirOf(dest);
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;
  int64_t live = ZEK_TRY(SchemaVersion(ctx));

  // The copy is made into an empty file created private beforehand, so it
  // never exists with wider rights. It is created and locked (which marks
  // it as in progress) under the folder's lock, so no other snapshot's
  // clean-up takes it for a leftover.
  const std::string tag = HexEncode(RandomBytes(8));
  const std::string tmp = dest + std::string(kTmpMark) + "-" + tag;
  platform::OwnedFd tmp_fd;
  {
    auto folder = ZEK_TRY(Flock::On(dir, kDirFlags));
    AdoptMetadata(dest);
    RemoveLeftovers(dest);
    tmp_fd.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!tmp_fd.valid()) return Fail(platform::PathError("open", tmp, errno));
    Flock::TryFd(tmp_fd.get());  // a new file of our own: nobody else holds it
  }
  auto remove_tmp = [&] {
    RemoveQuiet(tmp);
    RemoveQuiet(tmp + "-journal");
  };
  if (auto r = db_->Exec(ctx, "VACUUM INTO ?", {sql::PlainPath(tmp)}); !r) {
    remove_tmp();
    return Fail(Errorf("store: vacuum into failed: {}", r.error()));
  }
  SnapshotMeta meta;
  if (auto st = VerifySnapshotFile(ctx, tmp, live, meta); !st) {
    remove_tmp();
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
  auto folder = Flock::On(dir, kDirFlags);
  if (!folder) {
    remove_tmp();
    return Fail(folder.error());
  }
  auto st = platform::WriteFileAtomic(
      meta_path, meta_text, 0644,
      {.TempPath = meta_path + std::string(kTmpMark) + "-" + tag, .BeforeRename = [&]() -> Status {
         ZEK_TRY(Rename(tmp, dest));
         if (auto hook = g_snapshot_hook.load()) hook("copy:moved");
         return Ok();
       }});
  if (!st) {
    remove_tmp();
    return Fail(st.error());
  }
  RemoveQuiet(tmp + "-journal");
  return meta;
}

Status SettleSnapshot(const std::string& dest) {
  const std::string dir = DirOf(dest);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Ok();  // no folder, nothing left
  auto folder = ZEK_TRY(Flock::On(dir, O_RDONLY | O_DIRECTORY));
  AdoptMetadata(dest);
  RemoveLeftovers(dest);
  return Ok();
}

void SetSnapshotHookForTesting(void (*hook)(std::string_view point)) { g_snapshot_hook.store(hook); }

Result<SnapshotMeta> InspectSnapshot(const Ctx& ctx, const std::string& path) {
  SnapshotMeta meta;
  auto fail = [&](const Error& e) -> Result<SnapshotMeta> { return Fail(Error::Typed(meta, e.Text(), e)); };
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
  return meta;
}

}  // namespace zek::store
