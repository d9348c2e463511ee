// Records of the workflow area of the store: the events of a workbench
// workflow and its actions (side effects started at most once per id).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "workflow/scenes.h"
#include "workflow/workflow.h"

namespace zek::store {

// A new model action when the task already has as many as its limit. A
// plain code like the workflow model's reason codes.
inline const Sentinel kCallLimit{"P2_CALL_LIMIT"};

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

}  // namespace zek::store
