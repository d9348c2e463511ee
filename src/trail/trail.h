// The trail of a task: what the rounds established, as conclusion /
// evidence / cost triplets, machine checks, failures and remarks; the
// extraction of a conclusion from an engine's answer; the Markdown views for
// the lead engine and for export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "ledger/ledger.h"
#include "provider/provider.h"

namespace zek::trail {

// The kind of an entry.
using Kind = std::string;
inline constexpr std::string_view kKindTriplet = "triplet";
inline constexpr std::string_view kKindFailure = "failure";
inline constexpr std::string_view kKindVerify = "verify";
inline constexpr std::string_view kKindMilestone = "milestone";
inline constexpr std::string_view kKindNote = "note";
inline constexpr std::string_view kKindSwitch = "switch";

// One pointer that supports a conclusion. Every member is left out of the
// JSON when empty; Exit is absent when not known (a known 0 is written).
struct Evidence {
  std::string Path;
  int64_t Line = 0;
  std::string Cmd;
  std::optional<int64_t> Exit;
  std::string Ref;
  std::string Note;
  bool operator==(const Evidence&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::F("path", &Evidence::Path, json::kOmitEmpty), json::F("line", &Evidence::Line, json::kOmitEmpty),
        json::F("cmd", &Evidence::Cmd, json::kOmitEmpty),   json::F("exit", &Evidence::Exit, json::kOmitEmpty),
        json::F("ref", &Evidence::Ref, json::kOmitEmpty),   json::F("note", &Evidence::Note, json::kOmitEmpty)};
  }
  ZEK_JSON_CODEC(Evidence);
};

// What one entry cost; Seconds is elapsed wall-clock time.
struct Cost {
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double Amount = 0;
  std::string Currency;
  ledger::Tier Tier;
  double Seconds = 0;
  bool operator==(const Cost&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("tokensIn", &Cost::TokensIn), json::F("tokensOut", &Cost::TokensOut),
                      json::F("amount", &Cost::Amount),     json::F("currency", &Cost::Currency),
                      json::F("tier", &Cost::Tier),         json::F("seconds", &Cost::Seconds)};
  }
  ZEK_JSON_CODEC(Cost);
};

// Who produced an entry; Role is the ledger role of the call.
struct Origin {
  provider::Vendor Vendor;
  std::string Model;
  provider::Speed Speed;
  std::string AccountID;
  provider::Channel Channel;
  std::string Role;
  bool operator==(const Origin&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("vendor", &Origin::Vendor),   json::F("model", &Origin::Model),
                      json::F("speed", &Origin::Speed),     json::F("accountId", &Origin::AccountID),
                      json::F("channel", &Origin::Channel), json::F("role", &Origin::Role)};
  }
  ZEK_JSON_CODEC(Origin);
};

// One trail entry.
struct Entry {
  std::string ID;
  std::string TaskID;
  std::string RunID;
  std::string SubtaskID;
  int64_t Seq = 0;
  trail::Kind Kind;
  std::string Conclusion;
  json::List<trail::Evidence> Evidence;
  trail::Cost Cost;
  trail::Origin Origin;
  bool Milestone = false;
  Time CreatedAt;
  bool operator==(const Entry&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Entry::ID),
                      json::F("taskId", &Entry::TaskID),
                      json::F("runId", &Entry::RunID),
                      json::F("subtaskId", &Entry::SubtaskID),
                      json::F("seq", &Entry::Seq),
                      json::F("kind", &Entry::Kind),
                      json::F("conclusion", &Entry::Conclusion),
                      json::F("evidence", &Entry::Evidence),
                      json::F("cost", &Entry::Cost),
                      json::F("origin", &Entry::Origin),
                      json::F("milestone", &Entry::Milestone),
                      json::F("createdAt", &Entry::CreatedAt)};
  }
  ZEK_JSON_CODEC(Entry);
};

// What Extract found in an answer.
struct Extraction {
  std::string Conclusion;
  json::List<trail::Evidence> Evidence = json::List<trail::Evidence>::Empty();  // never null
  bool Found = false;
};

// Finds the {"conclusion": ..., "evidence": [...]} object of an engine's raw
// answer: fenced ```json blocks and an unfenced trailing object, the last
// first. Without one, Found is false and the conclusion is a preview of the
// answer (at most 300 characters, then "…").
Extraction Extract(std::string_view answer);

// One evidence pointer as one line of text.
std::string FormatEvidence(const trail::Evidence& e);

// The trail as the lead engine sees it (Chinese Markdown): the entries of
// one round (all when run_id is empty), in the order given.
std::string ForLead(const std::vector<Entry>& entries, std::string_view run_id);

// The trail as an export document (Chinese Markdown), ordered by Seq.
std::string ExportMD(std::string_view title, const std::vector<Entry>& entries);

}  // namespace zek::trail
