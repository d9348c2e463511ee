/*
 * Turns the lead engine's free-form answer into a checked plan, and later decides when a stored
 * subtask may start. ParsePlan gathers candidate JSON texts from the answer and returns the first
 * that decodes to an item list, moved into Subtasks whichever name it came under. Validate then
 * applies the write, dependency, completeness and budget rules, collecting findings rather than
 * stopping at the first, so a plan may be dispatched only when the result is empty.
 * dependencyState works on stored subtasks instead of plan items, matching dependencies against
 * group keys. The functions share no mutable state.
 */
#include "orchestrator/plan.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/text.h"
#include "writegate/writegate.h"

namespace zek::orchestrator {
namespace {

// Limits a single item's files and, on the accurate route, the files of the whole plan. The number
// is also written out in both messages, so they must change together with it.
constexpr size_t kMaxWriteFiles = 32;

bool IsContentKind(std::string_view v) { return v == "json" || v == "go" || v == "text"; }

// The item as named in content findings: its id, else its title, else "#n".
std::string ItemLabel(const PlanItem& item, size_t position) {
  if (!item.ID.empty()) return item.ID;
  if (!item.Title.empty()) return item.Title;
  return fmt::format("#{}", position);
}

}  // namespace

std::string Problem::String() const { return Item.empty() ? Reason : Item + ": " + Reason; }

// The list wins when both forms are set; Validate reports that conflict separately.
std::vector<std::string> writeTargets(const PlanItem& item) {
  if (!item.WritePaths.empty()) return {item.WritePaths.begin(), item.WritePaths.end()};
  if (!item.WritePath.empty()) return {item.WritePath};
  return {};
}

// Generated keys share one namespace with explicit ids: a first item with id "g2" followed by an
// item without an id gives "g2" twice, which validateDependencies reports as a duplicate.
std::string ItemKey(const PlanItem& item, size_t position) {
  return item.ID.empty() ? fmt::format("g{}", position) : item.ID;
}

Result<Plan> ParsePlan(std::string_view answer) {
  // The (?s) flag lets an object span lines, and the lazy match ends at the first closing brace
  // followed by a fence. The info string must be exactly "json" or absent.
  static const RE2 kFenced(R"re((?s)```(?:json)?\s*(\{.*?\})\s*```)re");
  // The candidates in the order the rules find them: the fenced blocks, the
  // text from the first {"subtasks" on, the whole answer.
  std::vector<std::string_view> candidates;
  {
    // The captures are views into the answer itself, not copies; the sort below relies on this
    // when it compares data() pointers as positions.
    re2::StringPiece in(answer.data(), answer.size());
    re2::StringPiece object;
    while (RE2::FindAndConsume(&in, kFenced, &object)) candidates.emplace_back(object.data(), object.size());
  }
  // Matches these exact characters: an object written with a space after its brace is not found by
  // this rule.
  if (auto at = answer.find(R"({"subtasks")"); at != std::string_view::npos) candidates.push_back(answer.substr(at));
  if (auto whole = text::TrimSpace(answer); !whole.empty() && whole.front() == '{') candidates.push_back(whole);
  // The plan written last wins: candidates are tried from the one that
  // begins last in the answer to the one that begins first, and among those
  // that begin at the same place the whole answer, then the tail, then the
  // fenced block. So a later fenced block beats the tail that begins in an
  // earlier one (a draft the lead corrected below it).
  std::reverse(candidates.begin(), candidates.end());
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](std::string_view a, std::string_view b) { return a.data() > b.data(); });

  // Each failing candidate overwrites this, so when no plan is found the error left is that of the
  // failing candidate that begins earliest in the answer.
  Error decode_err;
  for (std::string_view candidate : candidates) {
    Plan p;
    // Reading stops after the first JSON value, so closing prose after the object does no harm.
    if (auto st = json::Read(candidate, p, json::Mode::kFirstValue); !st) {
      decode_err = st.error();
      continue;
    }
    // Null differs from empty here: "tasks":[] beside a subtasks list is already ambiguous, and
    // that ends the search without trying earlier candidates.
    if (!p.Tasks.IsNull()) {
      if (!p.Subtasks.IsNull()) return Fail(Error("ambiguous plan: both tasks and subtasks"));
      p.Subtasks = std::move(p.Tasks);
      p.Tasks = {};
    }
    // An empty list counts as a plan and is left for Validate to refuse; an absent or null one
    // moves on to the next candidate.
    if (!p.Subtasks.IsNull()) return p;
  }
  if (decode_err) return Fail(decode_err);
  return Fail(Error("no subtasks JSON block in lead output"));
}

std::vector<Problem> validateDependencies(const std::vector<PlanItem>& items) {
  std::vector<Problem> out;
  std::vector<std::string> keys;  // in first appearance
  std::map<std::string, std::vector<std::string>> deps;
  for (size_t i = 0; i < items.size(); ++i) {
    const PlanItem& it = items[i];
    std::string key = ItemKey(it, i + 1);
    if (deps.contains(key)) {
      out.push_back({key, "duplicate task ID"});
    } else {
      keys.push_back(key);
    }
    // With a repeated key the last item's dependencies replace the earlier ones in the graph; the
    // duplicate is already reported.
    deps[key] = std::vector<std::string>(it.DependsOn.begin(), it.DependsOn.end());
    if (it.Writes && writeTargets(it).empty()) out.push_back({key, "writes require an explicit authorized write_path"});
  }

  std::set<std::string> visited, on_path;
  // Depth-first walk. The on_path test must come before the visited test, since a key on the
  // current path is also visited and the cycle would otherwise pass unnoticed. With a→c→b→a the
  // finding names a, the key that was re-entered.
  std::function<void(const std::string&)> visit = [&](const std::string& key) {
    if (on_path.contains(key)) {
      out.push_back({key, "cyclic task dependency"});
      return;
    }
    if (visited.contains(key)) return;
    visited.insert(key);
    on_path.insert(key);
    std::set<std::string> listed;
    for (const auto& d : deps[key]) {
      if (!deps.contains(d)) {
        out.push_back({key, "unknown dependency: " + d});
      } else if (!listed.insert(d).second) {
        out.push_back({key, "duplicate dependency: " + d});
      } else {
        visit(d);
      }
    }
    on_path.erase(key);
  };
  // Starting from every key reaches parts of the graph that are not connected to the first item.
  for (const auto& key : keys) visit(key);
  return out;
}

std::vector<Problem> Validate(const Plan& plan, const PlanLimits& limits) {
  const auto& items = plan.Subtasks;
  const bool acc = limits.Route == task::kRouteAcc;
  std::vector<Problem> out;

  std::set<std::string> scope(limits.WriteScope.begin(), limits.WriteScope.end());
  // Shared by all items, so a path repeated within one item is reported as well as one claimed by
  // two items.
  std::set<std::string> seen;  // write paths in lower case
  for (const auto& it : items) {
    auto targets = writeTargets(it);
    if (!it.WritePaths.empty() && !it.WritePath.empty())
      out.push_back({it.ID, "use write_paths or write_path, not both"});
    if (targets.size() > kMaxWriteFiles) out.push_back({it.ID, "at most 32 files per task"});
    for (const auto& path : targets) {
      if (auto st = writegate::ValidatePath(path); !st) {
        out.push_back({it.ID, st.error().Text()});
        // A malformed path yields this one finding and is not counted towards the batch.
        continue;
      }
      // The scope comparison is case-sensitive, unlike the duplicate check below.
      if (!scope.contains(path) || !it.Writes) out.push_back({it.ID, "write path is not explicitly authorized"});
      std::string lower = text::ToLower(path);
      if (seen.contains(lower)) out.push_back({it.ID, "only one plan group per write path is supported"});
      if (acc && !IsContentKind(it.Verify)) out.push_back({it.ID, "accurate writes require verify=json, go or text"});
      seen.insert(lower);
    }
  }
  if (acc && seen.size() > kMaxWriteFiles)
    out.push_back({"", "accurate round supports at most 32 files in its write batch"});
  auto dep = validateDependencies(items);
  out.insert(out.end(), dep.begin(), dep.end());

  // Returns early so that the vendor and budget rules add nothing to an empty plan.
  if (items.empty()) return {Problem{"", "清单为空"}};
  if (limits.MaxSubtasks > 0 && static_cast<int64_t>(items.size()) > limits.MaxSubtasks) {
    out.push_back({"", fmt::format("子任务 {} 个，超过上限 {}", items.size(), limits.MaxSubtasks)});
  }
  double total = 0;
  std::set<std::string> ids;
  for (size_t i = 0; i < items.size(); ++i) {
    const PlanItem& it = items[i];
    std::string label = ItemLabel(it, i + 1);
    if (!it.ID.empty() && !ids.insert(it.ID).second) out.push_back({label, "id 重复"});
    std::vector<std::string> missing;
    if (it.Input.empty()) missing.emplace_back("input");
    if (it.Expected.empty()) missing.emplace_back("expected");
    // The negated comparison refuses zero, negative values and NaN alike.
    if (!(it.BudgetCap > 0)) missing.emplace_back("budget_cap");
    if (it.TimeoutSec < 1) missing.emplace_back("timeout_sec");
    if (!missing.empty()) out.push_back({label, "缺四要素：" + text::Join(missing, ", ")});
    if (limits.SubtaskCap > 0 && it.BudgetCap > limits.SubtaskCap) {
      out.push_back(
          {label, fmt::format("budget_cap {:.2f} 超过工程的子任务上限 {:.2f}", it.BudgetCap, limits.SubtaskCap)});
    }
    total += it.BudgetCap;
  }
  if (acc && limits.Vendors < 2) {
    out.push_back({"", fmt::format("准路线需要 ≥2 个不同供应商的可用协作端，现在只有 {}", limits.Vendors)});
  }
  // The accurate route needs room for twice the caps: items of 1 and 2 count as 6, which is
  // refused with 5 left. An exact fit passes.
  double spend = acc ? total * 2 : total;
  if (limits.HasTaskLeft && limits.TaskLeft < spend) {
    out.push_back({"", fmt::format("子任务预算合计 {:.2f} 超过任务预算剩余 {:.2f}", spend, limits.TaskLeft)});
  }
  if (limits.HasProjectLeft && limits.ProjectLeft < spend) {
    out.push_back({"", fmt::format("子任务预算合计 {:.2f} 超过工程预算剩余 {:.2f}", spend, limits.ProjectLeft)});
  }
  return out;
}

std::pair<bool, std::string> dependencyState(const std::vector<task::Subtask>& all, const task::Subtask& sub) {
  std::map<std::string, bool> needed;  // key → found
  for (const auto& d : sub.DependsOn) needed.emplace(d, false);
  bool ready = true;
  for (const auto& other : all) {
    if (other.ID == sub.ID) continue;
    auto need = needed.find(other.GroupKey);
    // A verify subtask waits for the workers of its own group without listing them; a worker does
    // not wait for its group's verify subtask.
    bool own_worker =
        sub.Role == task::kRoleVerify && other.Role == task::kRoleWorker && other.GroupKey == sub.GroupKey;
    if (need == needed.end() && !own_worker) continue;
    if (need != needed.end()) need->second = true;
    if (other.State == task::kSubDone) continue;
    if (other.State == task::kSubFailed || other.State == task::kSubCancelled) {
      return {false, "dependency did not complete: " + other.Title};
    }
    // The scan goes on after a pending upstream, because a later failed or cancelled one must
    // still be reported as final.
    ready = false;
  }
  // Checked even when something is still pending, since a key without any subtask can never be
  // satisfied.
  for (const auto& [key, found] : needed) {
    if (!found) return {false, "missing dependency: " + key};
  }
  return {ready, ""};
}

}  // namespace zek::orchestrator
