// The cost ledger: one line per engine call that costs something, prices read
// from the model catalog's price notes, local estimates, and the roll-up of a
// task's lines (totals per currency and the all-on-lead counterfactual).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "provider/catalog.h"
#include "provider/provider.h"
#include "task/task.h"

namespace zek::ledger {

// The role an engine call played.
using Role = std::string;
inline constexpr std::string_view kRoleLead = "lead";
inline constexpr std::string_view kRoleWorker = "worker";
inline constexpr std::string_view kRoleVerify = "verify";

// How trustworthy an amount is.
using Tier = std::string;
inline constexpr std::string_view kTierOfficial = "official";
inline constexpr std::string_view kTierManual = "manual";
inline constexpr std::string_view kTierLocalEst = "local_est";
inline constexpr std::string_view kTierUnknown = "unknown";

// Prices per million tokens, in one currency ("CNY", "USD" or "EUR").
struct Price {
  double In = 0;
  double Out = 0;
  std::string Currency;
  bool operator==(const Price&) const = default;
};

// One ledger line as stored.
struct Entry {
  std::string ID;
  std::string ProjectID;
  std::string TaskID;
  std::string RunID;
  std::string SubtaskID;
  ledger::Role Role;
  task::Route Route;
  provider::Binding Binding;
  provider::Channel Channel;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double Amount = 0;
  std::string Currency;
  ledger::Tier Tier;
  Time CreatedAt;
  bool operator==(const Entry&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Entry::ID),
                      json::F("projectId", &Entry::ProjectID),
                      json::F("taskId", &Entry::TaskID),
                      json::F("runId", &Entry::RunID),
                      json::F("subtaskId", &Entry::SubtaskID),
                      json::F("role", &Entry::Role),
                      json::F("route", &Entry::Route),
                      json::F("binding", &Entry::Binding),
                      json::F("channel", &Entry::Channel),
                      json::F("tokensIn", &Entry::TokensIn),
                      json::F("tokensOut", &Entry::TokensOut),
                      json::F("amount", &Entry::Amount),
                      json::F("currency", &Entry::Currency),
                      json::F("tier", &Entry::Tier),
                      json::F("createdAt", &Entry::CreatedAt)};
  }
  ZEK_JSON_CODEC(Entry);
};

// One line of a roll-up: an entry from SubtaskID to Tier.
struct Line {
  std::string SubtaskID;
  ledger::Role Role;
  task::Route Route;
  provider::Binding Binding;
  provider::Channel Channel;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  double Amount = 0;
  std::string Currency;
  ledger::Tier Tier;
  bool operator==(const Line&) const = default;

  static Line Of(const Entry& e);

  static constexpr auto JsonFields() {
    return std::tuple{json::F("subtaskId", &Line::SubtaskID), json::F("role", &Line::Role),
                      json::F("route", &Line::Route),         json::F("binding", &Line::Binding),
                      json::F("channel", &Line::Channel),     json::F("tokensIn", &Line::TokensIn),
                      json::F("tokensOut", &Line::TokensOut), json::F("amount", &Line::Amount),
                      json::F("currency", &Line::Currency),   json::F("tier", &Line::Tier)};
  }
  ZEK_JSON_CODEC(Line);
};

// The sum of one currency.
struct Total {
  std::string Currency;
  double Amount = 0;
  int64_t Entries = 0;
  bool operator==(const Total&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("currency", &Total::Currency), json::F("amount", &Total::Amount),
                      json::F("entries", &Total::Entries)};
  }
  ZEK_JSON_CODEC(Total);
};

// What the non-lead work would have cost on the lead engine; both sides are
// catalog estimates.
struct Counterfactual {
  bool Estimated = true;
  std::string Currency;
  double AllOnLeadEst = 0;
  double ActualEst = 0;
  double Diff = 0;
  int64_t Covered = 0;
  int64_t Uncovered = 0;
  std::string LeadModel;
  std::string Note;
  bool operator==(const Counterfactual&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("estimated", &Counterfactual::Estimated),
                      json::F("currency", &Counterfactual::Currency),
                      json::F("allOnLeadEst", &Counterfactual::AllOnLeadEst),
                      json::F("actualEst", &Counterfactual::ActualEst),
                      json::F("diff", &Counterfactual::Diff),
                      json::F("covered", &Counterfactual::Covered),
                      json::F("uncovered", &Counterfactual::Uncovered),
                      json::F("leadModel", &Counterfactual::LeadModel),
                      json::F("note", &Counterfactual::Note)};
  }
  ZEK_JSON_CODEC(Counterfactual);
};

// The explanation carried by every counterfactual.
inline constexpr std::string_view kCounterfactualNote =
    "估算对照：同样的协作端工作量全部交给主执行端的目录价推算 − 协作端按目录价推算的费用；不是实测节省。";

// The roll-up of a task (or a project).
struct Breakdown {
  std::string TaskID;
  json::List<Line> Lines = json::List<Line>::Empty();
  json::List<Total> Totals = json::List<Total>::Empty();
  int64_t Unknown = 0;
  std::map<ledger::Role, int64_t> ByRole;
  std::optional<ledger::Counterfactual> Counterfactual;
  bool operator==(const Breakdown&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &Breakdown::TaskID), json::F("lines", &Breakdown::Lines),
                      json::F("totals", &Breakdown::Totals), json::F("unknown", &Breakdown::Unknown),
                      json::F("byRole", &Breakdown::ByRole), json::F("counterfactual", &Breakdown::Counterfactual)};
  }
  ZEK_JSON_CODEC(Breakdown);
};

// A local cost estimate.
struct CostEstimate {
  double Amount = 0;
  std::string Currency;
  ledger::Tier Tier;
  bool operator==(const CostEstimate&) const = default;
};

// The first "<symbol> in / [symbol] out" price in a note ("$5 / $25",
// "¥2/8"); the first symbol (¥ $ €) gives the currency. Nothing when the note
// holds no price or a number out of range.
std::optional<Price> ParsePriceNote(std::string_view note);
// The price of a model in the catalog (user models first).
std::optional<Price> PriceOf(const provider::Catalog& catalog, std::string_view model);
// The cost of a call from the model's price: tier "local_est"; without a
// price amount 0, no currency and tier "unknown".
CostEstimate Estimate(const provider::Catalog& catalog, std::string_view model, int64_t tokens_in, int64_t tokens_out);
// What an engine reported of one call: its token counts when Known, and a
// cost its vendor stated (Official, Amount in Currency).
struct Reported {
  bool Known = false;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  bool Official = false;
  double Amount = 0;
  std::string Currency;
};
// Prices a line from a report: the tokens when known; the stated cost when
// there is one, else the model's estimate from the tokens, else "unknown". A
// stated cost that came without token counts is kept only when
// keep_cost_without_tokens (a round's lines, which its budget gates sum);
// otherwise such a call is "unknown".
void PriceLine(const provider::Catalog& catalog, Entry& e, std::string_view model, const Reported& r,
               bool keep_cost_without_tokens);
// The roll-up of entries under `id`; the counterfactual is computed when a
// lead model with a price in the catalog is given.
Breakdown Rollup(const provider::Catalog& catalog, std::string_view id, const std::vector<Entry>& entries,
                 std::string_view lead_model = {});

}  // namespace zek::ledger
