/*
 * Applies a set of file changes as one step, with a journal on disk as the record to undo from.
 * ApplyBatch checks and sorts the items, saves a journal in the applying state, writes the files
 * one by one, flushes their folders and saves the journal again as committed; a failure on the way
 * leads into Rollback. RecoverBatch reads the journal after an interruption and verifies a
 * committed batch or rolls back an unfinished one. Both take the batch lock, while Rollback and
 * SaveJournal take none themselves. Item order matters: Attempted counts a prefix of the items,
 * and temporary names are built from item positions.
 */
#include "writegate/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "platform/rootfs.h"
#include "writegate/internal.h"

namespace zek::writegate {

using platform::OwnedFd;
using platform::PathError;

namespace {

// The largest journal SaveJournal writes: two texts per item, each byte of
// which may take six in JSON, and the rest.
constexpr size_t kMaxJournalBytes = kMaxFiles * 2 * kMaxFileBytes * 6 + (size_t{1} << 20);

// The batch lock: one for the whole process, held through every batch and
// every recovery, whatever their roots.
std::mutex g_batch_mu;

// The order is by bytes of the path, so "B.txt" comes before "a.txt". ApplyBatch relies on it when
// it compares a request with a stored journal: the same items given in another order still produce
// the same JSON.
void SortByPath(std::vector<BatchItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const BatchItem& a, const BatchItem& b) { return a.Base.Path < b.Base.Path; });
}

// Removes what an interrupted batch may have left: the temporary file of
// each item beside its target and the journal's temporary file.
void RemoveTemporaries(const Gate& g, const BatchJournal& j, const std::string& journal_path) {
  // The index k must be the one the writer passed to WriteTempName, so these names match only
  // while the journal keeps its item order.
  for (size_t k = 0; k < j.Items.size(); ++k) {
    const std::string& path = j.Items[k].Base.Path;
    if (!Check(g, path)) continue;
    auto [dir, name] = platform::SplitParent(path);
    auto dirfd = g.Inner().dir.OpenDir(dir, true);
    if (!dirfd) continue;
    // The results of both unlinks are ignored, because a batch that was not interrupted in
    // mid-write has no such files.
    std::string tmp = WriteTempName(j.ID, k);
    ::unlinkat(dirfd->get(), tmp.c_str(), 0);
  }
  ::unlink(JournalTempPath(journal_path, j.ID).c_str());
}

// Changes j in memory as well as on disk, so a receipt built from j afterwards shows the conflict
// even if the save failed. The result is a failure in either case.
Status SaveConflict(const Gate& g, const std::string& path, BatchJournal& j, Error err) {
  j.State = std::string(kStateRecoveryConflict);
  // The rollback's own error is the one reported.
  LogDropped(SaveJournal(path, j, g.Inner().hook), "write gate: record recovery conflict");
  return Fail(std::move(err));
}

}  // namespace

Result<std::vector<BatchItem>> Bind(const std::vector<Snapshot>& snapshots, const std::vector<Change>& changes) {
  if (snapshots.empty() || snapshots.size() > kMaxFiles || snapshots.size() != changes.size()) {
    return Fail(Error("proposal must cover exactly the authorized file snapshots"));
  }
  // Equal counts and the used flags together make the pairing one to one: if each of n changes
  // takes a different one of n snapshots, no snapshot is left without a change.
  std::map<std::string, size_t> by_path;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    const Snapshot& s = snapshots[i];
    ZEK_TRY(ValidatePath(s.Path));
    if (by_path.contains(s.Path)) return Fail(Error("duplicate snapshot"));
    // An absent file has no text to hash, so its snapshot must be empty. An existing empty file is
    // a different state: it carries the hash of empty text.
    bool ok = s.SHA256 == kAbsent ? s.Content.empty() : ContentHash(s.Content) == s.SHA256;
    if (!ok) return Fail(Error("snapshot content hash mismatch"));
    by_path[s.Path] = i;
  }
  std::vector<bool> used(snapshots.size());
  std::vector<BatchItem> items;
  for (const Change& c : changes) {
    auto it = by_path.find(c.Path);
    // BeforeSHA256 ties a change to the exact text it was made for, so a proposal based on older
    // text is refused even though its path is known.
    if (it == by_path.end() || used[it->second] || snapshots[it->second].SHA256 != c.BeforeSHA256) {
      return Fail(Error("unknown, duplicate or stale proposal file"));
    }
    used[it->second] = true;
    items.push_back(BatchItem{snapshots[it->second], c});
  }
  SortByPath(items);
  return items;
}

std::string ChangesHash(const std::vector<Change>& changes) {
  // For a single change only the text counts: the same text proposed for another path, or over
  // another base, has the same identity.
  if (changes.size() == 1) return ContentHash(changes[0].Content);
  std::vector<Change> sorted = changes;
  // The sort works on a copy and makes the identity independent of the order in which the changes
  // were given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Change& a, const Change& b) { return a.Path < b.Path; });
  return ContentHash(json::Write(sorted));
}

// The after hash and the size come from the planned text, not from the disk. Whether the files
// really hold that text is told by State alone.
BatchReceipt ReceiptOf(const BatchJournal& j) {
  BatchReceipt r;
  r.ID = j.ID;
  r.State = j.State;
  r.Files.SetEmpty();
  for (const BatchItem& it : j.Items) {
    r.Files.push_back(Receipt{it.Base.Path, it.Base.SHA256, ContentHash(it.Change.Content),
                              static_cast<int64_t>(it.Change.Content.size())});
  }
  return r;
}

// The name depends only on the journal's folder and the batch id, so recovery can find the file
// when there is no journal to read. Hashing the id gives a name of fixed length without slashes,
// whatever the id contains.
std::string JournalTempPath(const std::string& journal_path, std::string_view batch_id) {
  return platform::DirOf(journal_path) + "/.write-journal-" + Sha256Hex(batch_id).substr(0, 16);
}

Status SaveJournal(const std::string& path, const BatchJournal& j, const WriteHook& hook) {
  // This test comes before MakeDirs so that a relative path creates no folders under the working
  // directory.
  if (path.empty() || path.front() != '/') return Fail(Error("journal path must be absolute"));
  ZEK_TRY(platform::MakeDirs(platform::DirOf(path), 0700));
  std::string data = json::Write(j);
  ZEK_TRY(platform::WriteFileAtomic(path, data, 0600, {.TempPath = JournalTempPath(path, j.ID), .BeforeRename = [&] {
                                                         return RunHook(hook, "journal:before-move", path);
                                                       }}));
  // The new journal is already in place when this hook runs, so an error here does not mean that
  // the old journal still stands.
  return RunHook(hook, "journal:saved", path);
}

Result<BatchReceipt> BatchStatus(const std::string& journal_path, std::string_view id) {
  std::string data = ZEK_TRY(platform::ReadFile(journal_path, kMaxJournalBytes));
  BatchJournal j = ZEK_TRY(json::Decode<BatchJournal>(data));
  // Attempted may equal the number of items, which means that all were tried. The root is not
  // compared here, as there is no gate to compare it with.
  if (j.Version != 1 || j.ID != id || j.Items.empty() || j.Items.size() > kMaxFiles || j.Attempted < 0 ||
      j.Attempted > static_cast<int64_t>(j.Items.size())) {
    return Fail(Error("invalid batch journal"));
  }
  if (j.State != kStateApplying && j.State != kStateCommitted && j.State != kStateRolledBack &&
      j.State != kStateRecoveryConflict) {
    return Fail(Error("unknown batch state"));
  }
  return ReceiptOf(j);
}

// Calling Bind with one pair reuses its path, hash and before-hash checks; the gate then adds its
// own. It serves both a caller's items and items read back from a journal.
Status ValidateBatchItem(const Gate& g, const BatchItem& item) {
  ZEK_TRY(Bind({item.Base}, {item.Change}));
  return g.Validate(item.Base, item.Change);
}

// Undoes the first Attempted items and updates j in place. It takes no lock, so the caller must
// hold the batch lock. If a read fails the state stays as it was, and a later recovery can start
// again.
Status Rollback(const Gate& g, BatchJournal& j, const std::string& path) {
  if (j.Attempted < 0 || j.Attempted > static_cast<int64_t>(j.Items.size())) {
    return Fail(Error("invalid recovery journal"));
  }
  RemoveTemporaries(g, j, path);
  size_t n = static_cast<size_t>(j.Attempted);
  // This pass only reads. An outside edit that is already there is found before the first file is
  // restored, so it cannot stop the undo halfway.
  for (size_t i = 0; i < n; ++i) {
    const BatchItem& it = j.Items[i];
    Snapshot cur = ZEK_TRY(g.Read(it.Base.Path));
    // Both texts are accepted because a counted item may never have been written: the journal on
    // disk may say 3 although the process died during the first.
    if (cur.SHA256 != it.Base.SHA256 && cur.SHA256 != ContentHash(it.Change.Content)) {
      return SaveConflict(g, path, j, Errorf("external edit blocks rollback: {}", it.Base.Path));
    }
  }
  // The undo runs backwards. With n = 3 it visits 2, 1 and 0, and with n = 0 the test fails at
  // once, before k can be used after wrapping round.
  for (size_t k = n; k-- > 0;) {
    const BatchItem& it = j.Items[k];
    Snapshot cur = ZEK_TRY(g.Read(it.Base.Path));
    // Items that were never reached, and those restored by an earlier rollback that was itself
    // interrupted, need no work. This makes a repeated rollback possible.
    if (cur.SHA256 == it.Base.SHA256) continue;
    std::string written = ContentHash(it.Change.Content);
    // The file is read and compared again because it may have been edited since the first pass.
    if (cur.SHA256 != written) {
      return SaveConflict(g, path, j, Errorf("external edit during rollback: {}", it.Base.Path));
    }
    Status st;
    if (it.Base.SHA256 == kAbsent) {
      // The file's text is checked once more right before it goes.
      st = RemoveCreated(g, it.Base.Path, written);
    } else {
      // The roles are swapped for the undo: the text just read becomes the base and the original
      // text becomes the change.
      Snapshot now{it.Base.Path, cur.SHA256, cur.Content};
      Change back{it.Base.Path, cur.SHA256, it.Base.Content};
      // A background context is used so that the caller's cancellation, which may be what made the
      // batch fail, does not also stop the undo.
      auto r = Apply(g, Ctx::Background(), now, back, WriteTempName(j.ID, k));
      if (!r) st = Fail(r.error());
    }
    if (!st) return SaveConflict(g, path, j, st.error());
  }
  // The state changes only after every item is back. A crash before this save leaves the old state
  // on disk, and recovery runs the rollback again.
  j.State = std::string(kStateRolledBack);
  return SaveJournal(path, j, g.Inner().hook);
}

ApplyResult ApplyBatch(const Gate& g, const Ctx& ctx, const std::string& journal_path, std::string_view id,
                       const std::vector<BatchItem>& input) {
  std::lock_guard lock(g_batch_mu);
  // Gives the zero receipt along with the error. Paths that have settled or tried to settle the
  // batch return ReceiptOf instead, so the caller can see its state.
  auto fail = [](Error e) { return ApplyResult{BatchReceipt{}, std::move(e)}; };
  if (input.empty() || input.size() > kMaxFiles) return fail(Error("batch must contain 1 to 32 files"));
  std::vector<BatchItem> items = input;
  SortByPath(items);
  std::set<std::string> seen;
  for (const BatchItem& it : items) {
    if (Status st = ValidateBatchItem(g, it); !st) return fail(st.error());
    // Paths are compared in lower case, since "A.txt" and "a.txt" may be one file on some file
    // systems. Byte order need not put such names side by side, hence the set.
    if (!seen.insert(text::ToLower(it.Base.Path)).second) return fail(Error("duplicate batch target"));
  }
  BatchJournal j;
  j.Version = 1;
  j.ID = std::string(id);
  j.Root = g.Root();
  j.State = std::string(kStateApplying);
  j.Attempted = 0;
  j.Items = json::List<BatchItem>(items);

  // Once a journal exists it decides the outcome: this branch never writes the requested texts, it
  // only verifies or rolls back.
  auto existing = platform::ReadFile(journal_path, kMaxJournalBytes);
  if (existing) {
    auto stored = json::Decode<BatchJournal>(*existing);
    if (!stored) return fail(stored.error());
    // State and Attempted are left out of the comparison because they change as a batch runs.
    // Equal items also mean that the stored ones have passed the validation above.
    if (stored->Version != 1 || stored->ID != j.ID || stored->Root != j.Root ||
        json::Write(stored->Items) != json::Write(j.Items)) {
      return fail(Error("batch journal does not match requested changes"));
    }
    BatchJournal& s = *stored;
    RemoveTemporaries(g, s, journal_path);
    if (s.State == kStateCommitted) {
      for (const BatchItem& it : s.Items) {
        auto cur = g.Read(it.Base.Path);
        if (!cur) return fail(cur.error());
        if (cur->SHA256 != ContentHash(it.Change.Content)) {
          return fail(Error("committed file changed externally; no replay"));
        }
      }
      return {ReceiptOf(s), Error()};
    }
    if (s.State == kStateRolledBack) {
      return {ReceiptOf(s), Error("previous batch rolled back; start a new task round")};
    }
    if (s.State == kStateApplying || s.State == kStateRecoveryConflict) {
      Status st = Rollback(g, s, journal_path);
      if (!st) return {ReceiptOf(s), st.error()};
      // A successful rollback is still reported as an error, so that the caller does not take the
      // requested changes for applied.
      return {ReceiptOf(s), Error("interrupted batch was rolled back; start a new task round")};
    }
    return fail(Error("unknown recovery state"));
  }
  // Only a missing journal means a fresh start. One that exists but cannot be read may be the sole
  // record of an unfinished batch, so it is not overwritten.
  if (!platform::IsNotExist(existing.error())) return fail(existing.error());

  // All targets are compared before the first save, so a stale snapshot leaves neither a journal
  // nor a changed file.
  for (const BatchItem& it : items) {
    auto cur = g.Read(it.Base.Path);
    if (!cur) return fail(cur.error());
    if (cur->SHA256 != it.Base.SHA256) return fail(Errorf("batch conflict: {} changed since snapshot", it.Base.Path));
  }
  if (Error e = ctx.Err()) return fail(e);
  // The journal on disk counts every item as attempted before the first is
  // written: after a crash, rollback finds each item at its base or at its
  // new text (one not reached is at its base), so no save is needed between
  // the items. This run's own count stays exact for its own rollback.
  j.Attempted = static_cast<int64_t>(items.size());
  if (Status st = SaveJournal(journal_path, j, g.Inner().hook); !st) return fail(st.error());
  j.Attempted = 0;

  // The folders of the moves are flushed once, after the last move.
  PendingFolders moved;
  // Rollback has to run before ReceiptOf(j), because it sets the state that the receipt reports.
  auto write_failed = [&](const Error& write_err) -> ApplyResult {
    Status rb = Rollback(g, j, journal_path);
    if (!rb) {
      return {ReceiptOf(j), Errorf("write failed: {}; recovery blocked: {}", write_err.Text(), rb.error())};
    }
    return {ReceiptOf(j), Errorf("write failed; all applied changes rolled back: {}", write_err)};
  };
  for (size_t i = 0; i < items.size(); ++i) {
    const BatchItem& it = items[i];
    // The earlier check may be out of date by now, so each target is read again just before its
    // own write.
    auto cur = g.Read(it.Base.Path);
    if (!cur) return write_failed(cur.error());
    if (cur->SHA256 != it.Base.SHA256) return write_failed(Errorf("batch conflict before write: {}", it.Base.Path));
    // The count goes up before the write because Apply may fail after the file has moved. For i =
    // 1 it becomes 2, and rollback then looks at items 0 and 1.
    j.Attempted = static_cast<int64_t>(i) + 1;
    if (auto r = Apply(g, ctx, it.Base, it.Change, WriteTempName(j.ID, i), &moved); !r) return write_failed(r.error());
  }
  // The moves must be durable before the journal says committed; otherwise a power loss could keep
  // that state and lose a rename.
  Status synced = SyncFolders(moved);
  if (synced) synced = RunHook(g.Inner().hook, "batch:synced", journal_path);
  if (!synced) return write_failed(synced.error());
  j.State = std::string(kStateCommitted);
  if (Status st = SaveJournal(journal_path, j, g.Inner().hook); !st) {
    // Rollback can return early without setting a state, and the receipt must not say committed
    // then.
    j.State = std::string(kStateApplying);
    Status rb = Rollback(g, j, journal_path);
    std::string text = "cannot persist batch completion: " + st.error().Text();
    if (!rb) text += "; rollback: " + rb.error().Text();
    return {ReceiptOf(j), Error::WithCause(std::move(text), st.error())};
  }
  return {ReceiptOf(j), Error()};
}

RecoverResult RecoverBatch(const Gate& g, const std::string& journal_path, std::string_view id) {
  std::lock_guard lock(g_batch_mu);
  auto data = platform::ReadFile(journal_path, kMaxJournalBytes);
  if (!data) {
    if (platform::IsNotExist(data.error())) {
      // A first save of the journal that was interrupted leaves only its
      // temporary file (and nothing in the project).
      ::unlink(JournalTempPath(journal_path, id).c_str());
      return {BatchReceipt{}, false, Error()};
    }
    return {BatchReceipt{}, true, data.error()};
  }
  auto stored = json::Decode<BatchJournal>(*data);
  if (!stored) return {BatchReceipt{}, true, stored.error()};
  BatchJournal& j = *stored;
  // Item paths are relative to the root, so a journal from another root must not be applied here.
  // The range of Attempted is left to Rollback.
  if (j.Version != 1 || j.ID != id || j.Root != g.Root() || j.Items.empty() || j.Items.size() > kMaxFiles) {
    return {BatchReceipt{}, true, Error("invalid batch recovery identity")};
  }
  // These items come from a file, so each is validated before any of their paths is used, even for
  // removing temporaries.
  for (const BatchItem& it : j.Items) {
    if (Status st = ValidateBatchItem(g, it); !st) return {BatchReceipt{}, true, st.error()};
  }
  RemoveTemporaries(g, j, journal_path);
  if (j.State == kStateCommitted) {
    for (const BatchItem& it : j.Items) {
      auto cur = g.Read(it.Base.Path);
      if (!cur) return {ReceiptOf(j), true, cur.error()};
      if (cur->SHA256 != ContentHash(it.Change.Content)) {
        return {ReceiptOf(j), true, Error("committed file changed externally; recovery stopped")};
      }
    }
    return {ReceiptOf(j), true, Error()};
  }
  // A batch already rolled back is a settled result here and gives no error, whereas ApplyBatch
  // reports one because its caller asked for the changes.
  if (j.State == kStateRolledBack) return {ReceiptOf(j), true, Error()};
  if (j.State == kStateApplying || j.State == kStateRecoveryConflict) {
    Status st = Rollback(g, j, journal_path);
    return {ReceiptOf(j), true, st ? Error() : st.error()};
  }
  return {ReceiptOf(j), true, Error("unknown recovery state")};
}

ZEK_JSON_CODEC_DEFINE(BatchReceipt)

ZEK_JSON_CODEC_DEFINE(BatchItem)

ZEK_JSON_CODEC_DEFINE(BatchJournal)

}  // namespace zek::writegate
