// Rounds and subtasks of work mode M1: records, state tables, failure kinds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "provider/provider.h"
#include "task/task.h"

namespace zek::task {

using RunState = std::string;
// The states of a round. It moves idle, planning, dispatching, collecting, closing, done, one step
// at a time; a jump such as planning to closing is refused. The texts are compared exactly, so
// case matters.
inline constexpr std::string_view kRunIdle = "idle";
inline constexpr std::string_view kRunPlanning = "planning";
inline constexpr std::string_view kRunDispatching = "dispatching";
inline constexpr std::string_view kRunCollecting = "collecting";
// The only state from which "done" can be reached.
inline constexpr std::string_view kRunClosing = "closing";
inline constexpr std::string_view kRunDone = "done";
// Reachable from the four states between idle and done, but not from idle itself.
inline constexpr std::string_view kRunFailed = "failed";
// Reachable from every state that is not final, idle included.
inline constexpr std::string_view kRunCancelled = "cancelled";

using SubtaskState = std::string;
// The states of a subtask. TransitionRun does not govern them, although "done", "failed" and
// "cancelled" are the same texts as for rounds, so Terminal is true for them too.
inline constexpr std::string_view kSubQueued = "queued";
inline constexpr std::string_view kSubRunning = "running";
inline constexpr std::string_view kSubDone = "done";
inline constexpr std::string_view kSubFailed = "failed";
inline constexpr std::string_view kSubCancelled = "cancelled";

using SubtaskRole = std::string;
// The values for Subtask::Role. A new Subtask has an empty role, which is neither of them.
inline constexpr std::string_view kRoleWorker = "worker";
inline constexpr std::string_view kRoleVerify = "verify";

// Why an engine call or a subtask failed.
using FailureKind = std::string;
inline constexpr std::string_view kFailTimeout = "timeout";
inline constexpr std::string_view kFailBudget = "budget";
inline constexpr std::string_view kFailAuth = "auth";
// The one kind for which AutoRetryable is true; a timeout, for example, is not retried
// automatically.
inline constexpr std::string_view kFailRate = "rate";
inline constexpr std::string_view kFailTool = "tool";
inline constexpr std::string_view kFailCancelIncomplete = "cancel_incomplete";
inline constexpr std::string_view kFailOther = "other";

// Test for it with Is rather than by text, because the message goes on with the two states, as in
// "done → planning".
inline const Sentinel ErrIllegalRunTransition{"task: illegal run state transition"};

// True for the final round states: done, failed, cancelled.
bool Terminal(std::string_view state);
// The target; an error wrapping ErrIllegalRunTransition when the move is not
// allowed.
Result<RunState> TransitionRun(std::string_view from, std::string_view to);
// Only "rate" is retried automatically.
bool AutoRetryable(std::string_view kind);

// One round of a task.
struct Run {
  std::string ID;
  std::string TaskID;
  int64_t Seq = 0;
  // Empty in a new Run, and no move leads out of an empty state, so it must be set to "idle"
  // before the first TransitionRun.
  RunState State;
  // The type is written with its namespace because the member of the same name hides it inside the
  // struct.
  task::Route Route;
  // A flag beside State, not a state of its own: the transition table does not look at it.
  bool Paused = false;
  std::string Prompt;
  std::string Plan;
  std::string Summary;
  std::string Failure;
  Time CreatedAt;
  Time UpdatedAt;
  // Compares every field, the timestamps included, so two copies of a round differ as soon as
  // UpdatedAt does.
  bool operator==(const Run&) const = default;

  // The order here is the order of the JSON members. A new field must be added to this list too,
  // or it is compared by == but missing from the JSON.
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Run::ID),
                      json::F("taskId", &Run::TaskID),
                      json::F("seq", &Run::Seq),
                      json::F("state", &Run::State),
                      json::F("route", &Run::Route),
                      json::F("paused", &Run::Paused),
                      json::F("prompt", &Run::Prompt),
                      json::F("plan", &Run::Plan),
                      json::F("summary", &Run::Summary),
                      json::F("failure", &Run::Failure),
                      json::F("createdAt", &Run::CreatedAt),
                      json::F("updatedAt", &Run::UpdatedAt)};
  }
  ZEK_JSON_CODEC(Run);
};

// One plan item of a round.
struct Subtask {
  // When this has entries, WriteTargets returns them alone and ignores WritePath; the two are not
  // merged.
  json::List<std::string> WritePaths;
  std::string WritePath;
  std::string VisibleTaskID;
  // Plan item keys (group keys) of the items this one waits for.
  json::List<std::string> DependsOn;
  std::string ID;
  std::string RunID;
  std::string TaskID;
  int64_t Seq = 0;
  std::string Title;
  // Input, Expected, BudgetCap and TimeoutSec are the essentials that Missing looks at; their
  // defaults all count as missing.
  std::string Input;
  std::string Expected;
  // Must be above zero to count as given; 0.5 is enough.
  double BudgetCap = 0;
  int64_t TimeoutSec = 0;
  std::string VerifyCmd;
  // The key by which other items name this one in their DependsOn.
  std::string GroupKey;
  SubtaskRole Role;
  provider::Binding Binding;
  provider::Channel Channel;
  SubtaskState State;
  int64_t Attempt = 0;
  // Empty in a new Subtask, which AutoRetryable answers with false.
  task::FailureKind FailureKind;
  std::string FailureMsg;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Subtask&) const = default;

  // WritePaths when not empty, else WritePath alone, else nothing.
  std::vector<std::string> WriteTargets() const;
  // The plan names of the missing essentials, in order: "input",
  // "expected", "budget_cap", "timeout_sec".
  std::vector<std::string> Missing() const;

  // No member is marked to be left out when empty, so even a new Subtask writes all of them, with
  // an empty list as null.
  static constexpr auto JsonFields() {
    return std::tuple{json::F("writePaths", &Subtask::WritePaths),
                      json::F("writePath", &Subtask::WritePath),
                      json::F("visibleTaskId", &Subtask::VisibleTaskID),
                      json::F("dependsOn", &Subtask::DependsOn),
                      json::F("id", &Subtask::ID),
                      json::F("runId", &Subtask::RunID),
                      json::F("taskId", &Subtask::TaskID),
                      json::F("seq", &Subtask::Seq),
                      json::F("title", &Subtask::Title),
                      json::F("input", &Subtask::Input),
                      json::F("expected", &Subtask::Expected),
                      json::F("budgetCap", &Subtask::BudgetCap),
                      json::F("timeoutSec", &Subtask::TimeoutSec),
                      json::F("verifyCmd", &Subtask::VerifyCmd),
                      json::F("groupKey", &Subtask::GroupKey),
                      json::F("role", &Subtask::Role),
                      json::F("binding", &Subtask::Binding),
                      json::F("channel", &Subtask::Channel),
                      json::F("state", &Subtask::State),
                      json::F("attempt", &Subtask::Attempt),
                      json::F("failureKind", &Subtask::FailureKind),
                      json::F("failureMsg", &Subtask::FailureMsg),
                      json::F("createdAt", &Subtask::CreatedAt),
                      json::F("updatedAt", &Subtask::UpdatedAt)};
  }
  ZEK_JSON_CODEC(Subtask);
};

}  // namespace zek::task
