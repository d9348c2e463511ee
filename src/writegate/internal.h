// Internals of the write gate shared by the gate, the batches and their
// tests: the gate's state, the per-path test, the single-file replace and
// the write hook.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "platform/fd.h"
#include "platform/rootfs.h"
#include "writegate/writegate.h"

namespace zek::writegate {

struct Gate::Impl {
  std::string root;  // exactly as passed to Open
  platform::RootDir dir;
  std::set<std::string> allowed;
  WriteHook hook;
};

// The per-path test before any file is touched.
Status Check(const Gate& g, std::string_view path);
// Folders holding moves not yet flushed to stable storage, by their path
// within the root, each held open.
using PendingFolders = std::map<std::string, platform::OwnedFd>;
// The atomic replace of one file; called only under the batch lock. The new
// text goes first to the temporary file `tmp_name` in the target's folder.
// The folder is flushed after the move, or, with `pending`, left in it for
// SyncFolders.
Result<Receipt> Apply(const Gate& g, const Ctx& ctx, const Snapshot& s, const Change& c, std::string_view tmp_name,
                      PendingFolders* pending = nullptr);
// Flushes the pending folders, so that the moves in them are durable.
Status SyncFolders(const PendingFolders& pending);

// Temporary files are named from the batch id (and the item's place), so
// that recovery finds what an interrupted batch left: ".zek-write-" and 32
// hexadecimal digits beside item `item`'s target, ".write-journal-" and 16
// beside the journal.
std::string WriteTempName(std::string_view batch_id, size_t item);
std::string JournalTempPath(const std::string& journal_path, std::string_view batch_id);
// Removes a file the batch created, after checking that it still holds the
// batch's text (hash `want`); a file holding anything else is left alone.
Status RemoveCreated(const Gate& g, std::string_view path, std::string_view want);

// CheckGo, adding to `steps` what it did: the tree nodes and Go tokens it
// visited and the bytes it searched. Their count grows with the file's size
// and no faster, whatever the file holds.
Status CheckGoCounted(std::string_view path, std::string_view content, uint64_t& steps);

// Runs the hook at a point of a write (see WriteHook); Ok without one.
Status RunHook(const WriteHook& hook, std::string_view point, std::string_view path);

}  // namespace zek::writegate

#include <cstdint>
#include <tuple>

#include "base/json.h"
#include "writegate/batch.h"

namespace zek::writegate {

// The journal record, also the content of the journal file.
struct BatchJournal {
  int64_t Version = 0;
  std::string ID;
  std::string Root;
  std::string State;
  int64_t Attempted = 0;
  json::List<BatchItem> Items;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("version", &BatchJournal::Version),     json::F("id", &BatchJournal::ID),
                      json::F("root", &BatchJournal::Root),           json::F("state", &BatchJournal::State),
                      json::F("attempted", &BatchJournal::Attempted), json::F("items", &BatchJournal::Items)};
  }
  ZEK_JSON_CODEC(BatchJournal);
};

BatchReceipt ReceiptOf(const BatchJournal& j);
// Durable replace of the journal file, with the hook's journal points.
Status SaveJournal(const std::string& path, const BatchJournal& j, const WriteHook& hook = {});
Status ValidateBatchItem(const Gate& g, const BatchItem& item);
// Undoes the attempted items in reverse order; j's state changes in place.
Status Rollback(const Gate& g, BatchJournal& j, const std::string& path);

}  // namespace zek::writegate
