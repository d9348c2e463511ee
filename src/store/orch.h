// Records of the rounds area of the store: the answers of its reads that are
// not domain records, and the write-once records of the accurate route
// (staged write proposals and write commits), kept as canonical JSON.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "writegate/writegate.h"

namespace zek::store {

// A different text filed for an attempt that already has one.
inline const Sentinel kOutputImmutable{"store: output version is immutable"};
inline const Sentinel kTrailWithoutTask{"store: trail entry without task"};
inline const Sentinel kLedgerWithoutOwner{"store: ledger entry without task/project"};
// Refusals of a write-once record whose key already holds other content.
inline const Sentinel kProposalImmutable{"staged proposal is immutable"};
inline const Sentinel kArbitrationImmutable{"arbitration record is immutable"};
inline const Sentinel kCommitImmutable{"write commit is immutable"};

// The archived raw output of a subtask: the last one filed.
struct ArchivedOutput {
  std::string Raw;
  int64_t Attempt = 0;
  bool operator==(const ArchivedOutput&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("raw", &ArchivedOutput::Raw), json::F("attempt", &ArchivedOutput::Attempt)};
  }
};

// What running subtasks hold at a dispatch gate: how many run in the
// project, the sum of their budget caps, and the part of that sum that
// belongs to one task's rounds.
struct M1Reservation {
  int64_t Running = 0;
  double Project = 0;
  double Task = 0;
  bool operator==(const M1Reservation&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("running", &M1Reservation::Running), json::F("project", &M1Reservation::Project),
                      json::F("task", &M1Reservation::Task)};
  }
};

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
};

// The lead's saved arbitration answer of a round.
struct ArbitrationRecord {
  std::string InputHash;  // the caller's digest of the arbitration input
  std::string Raw;        // the lead's raw answer
  bool operator==(const ArbitrationRecord&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("inputHash", &ArbitrationRecord::InputHash), json::F("raw", &ArbitrationRecord::Raw)};
  }
};

}  // namespace zek::store
