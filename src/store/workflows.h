// Workbench workflows in the store: one snapshot per task with a revision,
// changed only through MutateWorkflow, with the requests carried out and one
// event per revision; and the workflow's actions (side effects started at
// most once per id).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"
#include "workflow/scenes.h"
#include "workflow/workflow.h"

namespace zek::store {

// A new model action when the task already has as many as its limit. A
// plain code like the workflow model's reason codes.
inline const Sentinel kCallLimit{"P2_CALL_LIMIT"};

// A stored workflow whose snapshot cannot be decoded (damaged, or written
// in a form this build does not read); wrapped with the decoder's error.
inline const Sentinel kWorkflowUnreadable{"store: workflow cannot be decoded"};

// Longest request id of a workflow mutation, in bytes.
inline constexpr size_t kMaxRequestIDBytes = 120;
// Largest stored snapshot JSON and action receipt JSON, in bytes.
inline constexpr size_t kMaxSnapshotBytes = 8 << 20;
inline constexpr size_t kMaxReceiptBytes = 1 << 20;
// Most events one WorkflowEvents call returns.
inline constexpr int64_t kWorkflowEventPage = 200;

// Action states.
inline constexpr std::string_view kActionRunning = "running";
inline constexpr std::string_view kActionSucceeded = "succeeded";
inline constexpr std::string_view kActionFailed = "failed";
inline constexpr std::string_view kActionUnknown = "unknown";
// The action kind counted against the model-call limit.
inline constexpr std::string_view kActionModel = "model";

// A mutation step: changes the snapshot it is given or returns an error. It
// runs inside the store's write transaction, so it must be quick and must
// not use the store.
using WorkflowStep = std::function<Status(workflow::Snapshot&)>;

// One stored revision of a workflow.
struct WorkflowEvent {
  int64_t Seq = 0;    // the revision
  std::string Kind;   // the mutation kind that made it
  std::string State;  // the workflow state after it
  std::string At;     // time text
  bool operator==(const WorkflowEvent&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("seq", &WorkflowEvent::Seq), json::F("kind", &WorkflowEvent::Kind),
                      json::F("state", &WorkflowEvent::State), json::F("at", &WorkflowEvent::At)};
  }
  ZEK_JSON_CODEC(WorkflowEvent);
};

// One side effect of a workflow.
struct WorkflowAction {
  std::string ID;
  std::string Kind;
  std::string State;     // running, succeeded, failed or unknown
  std::string Receipt;   // the receipt's JSON; "{}" until finished
  std::string Started;   // time text
  std::string Finished;  // time text; empty until finished
  bool operator==(const WorkflowAction&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &WorkflowAction::ID),           json::F("kind", &WorkflowAction::Kind),
                      json::F("state", &WorkflowAction::State),     json::F("receipt", &WorkflowAction::Receipt),
                      json::F("started", &WorkflowAction::Started), json::F("finished", &WorkflowAction::Finished)};
  }
  ZEK_JSON_CODEC(WorkflowAction);
};

// The answer of BeginWorkflowAction: the action, and whether this call
// started it (only then does the caller carry out the side effect).
struct ActionStart {
  WorkflowAction Action;
  bool Started = false;
  bool operator==(const ActionStart&) const = default;
};

// The two members of a stored workflow that the task list shows.
struct WorkflowInfo {
  std::string State;
  std::string Scene;
  bool operator==(const WorkflowInfo&) const = default;
};

// The task's stored snapshot (kWorkflowUnreadable when it cannot be
// decoded).
Result<workflow::Snapshot> Workflow(Store& st, const Ctx& ctx, std::string_view task_id);
// State and scene of the stored snapshot, read without decoding it
// (kWorkflowUnreadable when it is no JSON at all).
Result<WorkflowInfo> WorkflowListInfo(Store& st, const Ctx& ctx, std::string_view task_id);
Result<std::string> WorkflowState(Store& st, const Ctx& ctx, std::string_view task_id);
// The person the stored snapshot belongs to ("" for nobody), read without
// decoding it (kWorkflowUnreadable when it is no JSON at all).
Result<std::string> WorkflowOwner(Store& st, const Ctx& ctx, std::string_view task_id);
// One change of a workflow, in one transaction: a request id already
// carried out with the same fingerprint returns the current snapshot and
// writes nothing; otherwise the expected revision must be the stored one
// (0 for a task without workflow), the step changes the snapshot, and it
// is stored as the next revision with its request, an event of `kind`,
// and the task's state mirrored from the workflow's. Errors:
// workflow::ErrInvalid (request id of 1..120 bytes, task id changed by the
// step, snapshot JSON over 8 MiB), workflow::ErrConflict (request id reused
// with another fingerprint, stale revision), kNotFound (no workflow and a
// revision other than 0), the step's own error.
Result<workflow::Snapshot> MutateWorkflow(Store& st, const Ctx& ctx, std::string_view task_id,
                                          int64_t expected_revision, std::string_view request_id, std::string_view kind,
                                          std::string_view fingerprint, const WorkflowStep& step);
// Events after revision `after`, by revision, at most 200.
Result<json::List<WorkflowEvent>> WorkflowEvents(Store& st, const Ctx& ctx, std::string_view task_id, int64_t after);
// The tasks that have a workflow, in no particular order.
Result<json::List<std::string>> WorkflowIDs(Store& st, const Ctx& ctx);
// The fingerprint of a request or of an action's input: the lower-case
// hexadecimal SHA-256 of the value's canonical JSON.
template <typename T>
std::string WorkflowFingerprint(const T& value) {
  return workflow::ResultHash(value);
}
// Starts an action once per id: a known id with the same fingerprint
// gives the stored action, not started; with another fingerprint
// workflow::ErrConflict (carrying the stored action: As<WorkflowAction>).
// A new action of kind "model" when the task has `limit` model actions
// already (in any state) fails with kCallLimit.
Result<ActionStart> BeginWorkflowAction(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view action_id,
                                        std::string_view kind, std::string_view fingerprint, int64_t limit);
namespace detail {
Status FinishWorkflowAction(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view action_id,
                            std::string_view state, std::string receipt);
}  // namespace detail
// Finishes a running or unknown action with its state and receipt (JSON
// of at most 1 MiB, else workflow::ErrInvalid); any other action, or none,
// is workflow::ErrConflict.
template <typename T>
Status FinishWorkflowAction(Store& st, const Ctx& ctx, std::string_view task_id, std::string_view action_id,
                            std::string_view state, const T& receipt) {
  return detail::FinishWorkflowAction(st, ctx, task_id, action_id, state, json::Write(receipt));
}
// By start time.
Result<json::List<WorkflowAction>> WorkflowActions(Store& st, const Ctx& ctx, std::string_view task_id);

}  // namespace zek::store
