// The accurate route's competing file proposals: the candidate groups of a
// round (one per plan item whose workers proposed writes), the lead's
// decision for each group, and the report of what was decided and written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"
#include "provider/provider.h"
#include "writegate/writegate.h"

namespace zek::orchestrator {

// One worker's staged proposal.
struct ArbitrationCandidate {
  json::List<writegate::Change> Changes;  // as the worker proposed them
  std::string ID;                         // the worker subtask
  int64_t Attempt = 0;
  provider::Binding Binding;
  std::string Conclusion;
  json::List<json::Raw> Evidence;  // as the worker wrote them
  std::string Content;             // the first change's content (not in JSON)
  std::string Hash;                // ChangesHash of the changes
  bool operator==(const ArbitrationCandidate&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("changes", &ArbitrationCandidate::Changes),
                      json::F("id", &ArbitrationCandidate::ID),
                      json::F("attempt", &ArbitrationCandidate::Attempt),
                      json::F("binding", &ArbitrationCandidate::Binding),
                      json::F("conclusion", &ArbitrationCandidate::Conclusion),
                      json::F("evidence", &ArbitrationCandidate::Evidence),
                      json::F("hash", &ArbitrationCandidate::Hash)};
  }
  ZEK_JSON_CODEC(ArbitrationCandidate);
};

// The competing proposals for one plan item.
struct ArbitrationGroup {
  json::List<std::string> Paths;                // in path order
  json::List<writegate::Snapshot> Bases;        // the files the candidates started from, in path order
  std::string ID;                               // the group key
  std::string Path;                             // the first path
  std::string Verify;                           // the content kind the workers were checked by
  writegate::Snapshot Base;                     // the first base (not in JSON)
  json::List<ArbitrationCandidate> Candidates;  // in the order of the round's subtasks
  bool operator==(const ArbitrationGroup&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::F("paths", &ArbitrationGroup::Paths),   json::F("bases", &ArbitrationGroup::Bases),
        json::F("id", &ArbitrationGroup::ID),         json::F("path", &ArbitrationGroup::Path),
        json::F("verify", &ArbitrationGroup::Verify), json::F("candidates", &ArbitrationGroup::Candidates)};
  }
  ZEK_JSON_CODEC(ArbitrationGroup);
};

// The lead's decision for one group.
struct ArbitrationChoice {
  std::string GroupID;
  std::string Decision;  // "select" or "abstain"
  std::string SelectedID;
  std::string SelectedHash;
  std::string Reason;
  std::string Differences;
  json::List<std::string> EvidenceIDs;  // every candidate reviewed
  bool operator==(const ArbitrationChoice&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("groupId", &ArbitrationChoice::GroupID),
                      json::F("decision", &ArbitrationChoice::Decision),
                      json::F("selectedId", &ArbitrationChoice::SelectedID),
                      json::F("selectedHash", &ArbitrationChoice::SelectedHash),
                      json::F("reason", &ArbitrationChoice::Reason),
                      json::F("differences", &ArbitrationChoice::Differences),
                      json::F("evidenceIds", &ArbitrationChoice::EvidenceIDs)};
  }
  ZEK_JSON_CODEC(ArbitrationChoice);
};

// One group of the report, with its write state: "staged", "abstained",
// "prepared", "applied", "applying", "rolled_back", "recovery_conflict" or
// "unknown".
struct ArbitrationGroupReport {
  json::List<writegate::Receipt> Receipts;  // left out when empty
  ArbitrationGroup Group;
  std::optional<ArbitrationChoice> Choice;  // left out without a decision
  std::string State;
  std::optional<writegate::Receipt> Receipt;  // left out without a write commit
  bool operator==(const ArbitrationGroupReport&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("receipts", &ArbitrationGroupReport::Receipts, json::kOmitEmpty),
                      json::F("group", &ArbitrationGroupReport::Group),
                      json::F("choice", &ArbitrationGroupReport::Choice, json::kOmitEmpty),
                      json::F("state", &ArbitrationGroupReport::State),
                      json::F("receipt", &ArbitrationGroupReport::Receipt, json::kOmitEmpty)};
  }
  ZEK_JSON_CODEC(ArbitrationGroupReport);
};

// What a round's arbitration decided and wrote, rebuilt from the store.
struct ArbitrationReport {
  std::string RunID;
  std::string State;    // the round's state as stored
  std::string Failure;  // the round's failure, or a problem met building the report
  json::List<ArbitrationGroupReport> Groups = json::List<ArbitrationGroupReport>::Empty();
  bool operator==(const ArbitrationReport&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("runId", &ArbitrationReport::RunID), json::F("state", &ArbitrationReport::State),
                      json::F("failure", &ArbitrationReport::Failure), json::F("groups", &ArbitrationReport::Groups)};
  }
  ZEK_JSON_CODEC(ArbitrationReport);
};

}  // namespace zek::orchestrator
