// Rounds and subtasks in the store, with their visible tasks, their
// outputs (filed once per attempt) and what running subtasks reserve (lists
// without rows are empty lists).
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
#include "task/rounds.h"

namespace zek::store {

// A different text filed for an attempt that already has one.
inline const Sentinel kOutputImmutable{"store: output version is immutable"};

// The archived raw output of a subtask: the last one filed.
struct ArchivedOutput {
  std::string Raw;
  int64_t Attempt = 0;
  bool operator==(const ArchivedOutput&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("raw", &ArchivedOutput::Raw), json::F("attempt", &ArchivedOutput::Attempt)};
  }
  ZEK_JSON_CODEC(ArchivedOutput);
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
  ZEK_JSON_CODEC(M1Reservation);
};

// A new round of the task in state "idle", numbered after its last one.
Result<task::Run> CreateRun(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view route,
                            std::string_view prompt);
Result<task::Run> GetRun(Store& st, const Ctx& ctx, std::string_view id);
// By seq, ascending.
Result<json::List<task::Run>> ListRuns(Store& st, const Ctx& ctx, std::string_view task_id);
// The task's round with the highest seq.
Result<task::Run> LatestRun(Store& st, const Ctx& ctx, std::string_view task_id);
// Every round not done, failed or cancelled, oldest first.
Result<json::List<task::Run>> ActiveRuns(Store& st, const Ctx& ctx);
// Stores state, route, pause flag, plan, summary and failure.
Status SaveRun(Store& st, const Ctx& ctx, const task::Run& r);
// Stores the items in order after the round's last subtask, each "queued"
// with a new visible task in the round's project; all or nothing.
Result<json::List<task::Subtask>> CreateSubtasks(Store& st, const Ctx& ctx, std::string_view run_id,
                                                 std::vector<task::Subtask> items);
Result<task::Subtask> GetSubtask(Store& st, const Ctx& ctx, std::string_view id);
// By seq, ascending.
Result<json::List<task::Subtask>> ListSubtasks(Store& st, const Ctx& ctx, std::string_view run_id);
// Stores binding, channel, state, attempt and failure, and mirrors state
// and binding onto the visible task, in one transaction.
Status SaveSubtask(Store& st, const Ctx& ctx, const task::Subtask& s);
// Files an attempt's raw output once (the same text again succeeds, a
// different one fails with kOutputImmutable) and archives it as the
// subtask's latest output.
Status PutSubtaskOutput(Store& st, const Ctx& ctx, std::string_view subtask_id, int64_t attempt, std::string_view raw);
// The subtask shown by a visible task.
Result<task::Subtask> TaskExecution(Store& st, const Ctx& ctx, std::string_view task_id);
// The subtask's archived output.
Result<ArchivedOutput> SubtaskOutput(Store& st, const Ctx& ctx, std::string_view subtask_id);
// What the running subtasks of the project's tasks hold.
Result<M1Reservation> M1Reservations(Store& st, const Ctx& ctx, std::string_view project_id, std::string_view task_id);

}  // namespace zek::store
