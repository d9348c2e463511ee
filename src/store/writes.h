// The write-once records of the accurate route, kept as canonical JSON:
// staged write proposals, the lead's arbitration answers and write commits.
// Each write inserts under a new key or does nothing, then compares with
// what the key holds: the first write wins for good, the same content again
// succeeds, other content is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"
#include "writegate/writegate.h"

namespace zek::store {

// Refusals of a write-once record whose key already holds other content.
inline const Sentinel kProposalImmutable{"staged proposal is immutable"};
inline const Sentinel kArbitrationImmutable{"arbitration record is immutable"};
inline const Sentinel kCommitImmutable{"write commit is immutable"};

// What one worker attempt proposes to write, with the file states it was
// made against.
struct WriteProposal {
  json::List<writegate::Snapshot> Bases;  // every file's before-state; left out when empty
  std::string Root;                       // the absolute project root it was made in
  writegate::Snapshot Base;               // the first file's before-state
  writegate::Proposal Proposal;
  bool operator==(const WriteProposal&) const = default;

  // Bases when not empty, else the one Base.
  std::vector<writegate::Snapshot> Snapshots() const;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("bases", &WriteProposal::Bases, json::kOmitEmpty), json::F("root", &WriteProposal::Root),
                      json::F("base", &WriteProposal::Base), json::F("proposal", &WriteProposal::Proposal)};
  }
  ZEK_JSON_CODEC(WriteProposal);
};

// The candidate chosen for one group of a round, with what its batch wrote.
struct WriteCommit {
  json::List<writegate::Receipt> Receipts;  // every file's receipt; left out when empty
  std::string SelectedID;                   // the chosen candidate's subtask id
  int64_t Attempt = 0;
  writegate::Receipt Receipt;  // the first file's receipt
  bool operator==(const WriteCommit&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("receipts", &WriteCommit::Receipts, json::kOmitEmpty),
                      json::F("selectedId", &WriteCommit::SelectedID), json::F("attempt", &WriteCommit::Attempt),
                      json::F("receipt", &WriteCommit::Receipt)};
  }
  ZEK_JSON_CODEC(WriteCommit);
};

// The write-commit states.
inline constexpr std::string_view kCommitPrepared = "prepared";
inline constexpr std::string_view kCommitApplied = "applied";

// A write commit as stored, with its state ("prepared" or "applied").
struct StoredCommit {
  WriteCommit Commit;
  std::string State;
  bool operator==(const StoredCommit&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("commit", &StoredCommit::Commit), json::F("state", &StoredCommit::State)};
  }
  ZEK_JSON_CODEC(StoredCommit);
};

// The lead's saved arbitration answer of a round.
struct ArbitrationRecord {
  std::string InputHash;  // the caller's digest of the arbitration input
  std::string Raw;        // the lead's raw answer
  bool operator==(const ArbitrationRecord&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("inputHash", &ArbitrationRecord::InputHash), json::F("raw", &ArbitrationRecord::Raw)};
  }
  ZEK_JSON_CODEC(ArbitrationRecord);
};

Status StageWriteProposal(Store& st, const Ctx& ctx, std::string_view subtask_id, int64_t attempt,
                          const store::WriteProposal& p);
Result<store::WriteProposal> GetWriteProposal(Store& st, const Ctx& ctx, std::string_view subtask_id, int64_t attempt);
Status SaveArbitration(Store& st, const Ctx& ctx, std::string_view run_id, std::string_view input_hash,
                       std::string_view raw);
Result<ArbitrationRecord> Arbitration(Store& st, const Ctx& ctx, std::string_view run_id);
// Stores the group's commit as "prepared".
Status PrepareWriteCommit(Store& st, const Ctx& ctx, std::string_view run_id, std::string_view group_key,
                          const store::WriteCommit& c);
Result<StoredCommit> GetWriteCommit(Store& st, const Ctx& ctx, std::string_view run_id, std::string_view group_key);
Status MarkWriteApplied(Store& st, const Ctx& ctx, std::string_view run_id, std::string_view group_key);

}  // namespace zek::store
