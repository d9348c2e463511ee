// Journaled write batches: 1 to 32 file changes inside one gate applied as a
// single all-or-nothing step, recorded in a batch journal so that an
// interruption can be undone and a completed batch recognised again.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "writegate/writegate.h"

namespace zek::writegate {

// Journal states.
inline constexpr std::string_view kStateApplying = "applying";
inline constexpr std::string_view kStateCommitted = "committed";
inline constexpr std::string_view kStateRolledBack = "rolled_back";
inline constexpr std::string_view kStateRecoveryConflict = "recovery_conflict";

// One file of a batch: its authorized state and its new content.
struct BatchItem {
  Snapshot Base;
  writegate::Change Change;
  bool operator==(const BatchItem&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("base", &BatchItem::Base), json::F("change", &BatchItem::Change)};
  }
  ZEK_JSON_CODEC(BatchItem);
};

// What a batch did, or was to do. The zero receipt has no id, no state and
// null files.
struct BatchReceipt {
  std::string ID;
  std::string State;
  json::List<Receipt> Files;
  bool operator==(const BatchReceipt&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &BatchReceipt::ID), json::F("state", &BatchReceipt::State),
                      json::F("files", &BatchReceipt::Files)};
  }
  ZEK_JSON_CODEC(BatchReceipt);
};

// Pairs authorized snapshots with proposed changes (same count, 1 to 32),
// sorted by path in byte order.
Result<std::vector<BatchItem>> Bind(const std::vector<Snapshot>& snapshots, const std::vector<Change>& changes);

// The identity of a set of proposed changes.
std::string ChangesHash(const std::vector<Change>& changes);

// Reads a journal without any lock and without touching project files. A
// missing journal gives the platform's not-found error
// (platform::IsNotExist).
Result<BatchReceipt> BatchStatus(const std::string& journal_path, std::string_view id);

struct ApplyResult {
  BatchReceipt Receipt;
  Error Err;
};
// Writes the items as one journaled batch under the process-wide batch lock.
// The receipt's state tells what became of the batch, also with an error.
ApplyResult ApplyBatch(const Gate& g, const Ctx& ctx, const std::string& journal_path, std::string_view id,
                       const std::vector<BatchItem>& items);

struct RecoverResult {
  BatchReceipt Receipt;
  bool Found = false;  // false only when no journal exists at the path
  Error Err;
};
// Settles the journal an earlier attempt left: a committed batch is
// verified, an interrupted one rolled back.
RecoverResult RecoverBatch(const Gate& g, const std::string& journal_path, std::string_view id);

}  // namespace zek::writegate
