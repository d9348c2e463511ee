// The lead's plan: its JSON form, how it is found in the lead's answer, the
// rules a plan must pass before anything is dispatched, and the upstream
// state of a stored subtask.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "task/rounds.h"

namespace zek::orchestrator {

// One item of a plan.
struct PlanItem {
  json::List<std::string> WritePaths;  // project-relative, "/"-separated
  json::List<std::string> DependsOn;   // keys of the items that must complete first
  std::string ID;
  std::string Title;
  std::string Input;     // the self-contained input package
  std::string Expected;  // what to deliver, in which form, how success is judged
  double BudgetCap = 0;
  int64_t TimeoutSec = 0;
  std::string Verify;  // a check command, or on the accurate route a content kind
  bool Writes = false;
  std::string WritePath;
  bool operator==(const PlanItem&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("write_paths", &PlanItem::WritePaths, json::kOmitEmpty),
                      json::F("depends_on", &PlanItem::DependsOn, json::kOmitEmpty),
                      json::F("id", &PlanItem::ID),
                      json::F("title", &PlanItem::Title),
                      json::F("input", &PlanItem::Input),
                      json::F("expected", &PlanItem::Expected),
                      json::F("budget_cap", &PlanItem::BudgetCap),
                      json::F("timeout_sec", &PlanItem::TimeoutSec),
                      json::F("verify", &PlanItem::Verify),
                      json::F("writes", &PlanItem::Writes),
                      json::F("write_path", &PlanItem::WritePath, json::kOmitEmpty)};
  }
};

// A plan carries its items under exactly one of two names; after ParsePlan
// they are always in Subtasks.
struct Plan {
  json::List<PlanItem> Tasks;
  json::List<PlanItem> Subtasks;
  bool operator==(const Plan&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("tasks", &Plan::Tasks, json::kOmitEmpty), json::F("subtasks", &Plan::Subtasks)};
  }
};

// One validation finding; Item is empty for a finding about the whole plan.
struct Problem {
  std::string Item;
  std::string Reason;
  bool operator==(const Problem&) const = default;
  // "item: reason", or the reason alone.
  std::string String() const;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("item", &Problem::Item), json::F("reason", &Problem::Reason)};
  }
};

// What a plan is checked against.
struct PlanLimits {
  std::vector<std::string> WriteScope;  // the paths the project lets rounds write
  int64_t MaxSubtasks = 0;              // 0 or less: no maximum
  double ProjectLeft = 0;               // the project's budget left…
  bool HasProjectLeft = false;          // …when the project has a cap
  double TaskLeft = 0;
  bool HasTaskLeft = false;
  double SubtaskCap = 0;  // the project's cap of one item; 0 or less: none
  task::Route Route;
  int64_t Vendors = 0;  // distinct vendors of the collaboration pool
};

// The item's write paths when given, else its single write path, else none.
std::vector<std::string> writeTargets(const PlanItem& item);
// The item's id, or "g" and its 1-based position.
std::string ItemKey(const PlanItem& item, size_t position);

// Finds the plan in the lead's answer: the whole answer when it is an
// object, then the text from the first `{"subtasks"`, then the fenced
// ```json blocks from the last to the first; the first candidate that holds
// `tasks` or `subtasks` wins. Errors: "ambiguous plan: both tasks and
// subtasks", the JSON reader's error of the first candidate that did not
// decode, "no subtasks JSON block in lead output".
Result<Plan> ParsePlan(std::string_view answer);

// Every finding of every rule; empty when the plan is accepted.
std::vector<Problem> Validate(const Plan& plan, const PlanLimits& limits);
// The findings about item keys and dependencies (duplicate keys, writes
// without targets, unknown or repeated dependencies, cycles).
std::vector<Problem> validateDependencies(const std::vector<PlanItem>& items);

// Whether a queued subtask may start: ready when every upstream subtask (its
// dependencies by group key; for a verify subtask also the workers of its
// own group) is done. A non-empty reason means it can never run: an
// upstream subtask failed or was cancelled, or a dependency names no
// subtask of the round.
std::pair<bool, std::string> dependencyState(const std::vector<task::Subtask>& all, const task::Subtask& sub);

}  // namespace zek::orchestrator
