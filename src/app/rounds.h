// The core's side of rounds:
//   - the decision model (TesslyDecision, TesslyStatus), configured by
//     tessly.json in the data directory or the file the core's options
//     name;
//   - the write policy of rounds (M1WriteScope), m1-write-policy.json in the
//     data directory;
//   - the round calls of a task that carries a workbench workflow
//     (WorkflowBeforeCall, WorkflowAfterCall): confined to the authorized
//     scope and the workflow's call limit, each recorded as a workflow
//     action "m1call-…";
//   - the workbench's evidence round (WorkbenchM1).
// Both files are read afresh on every call. Everything here takes no lock of
// its own and is safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/engine.h"
#include "orchestrator/choice.h"
#include "provider/provider.h"
#include "task/task.h"
#include "workflow/workflow.h"

namespace zek::app {

class Core;

// ---- the decision model

// The decision model's configuration file: the one the core's options name
// (TesslyConfig) when not empty, else tessly.json in the data directory.
std::string TesslyConfigPath(const Core& c);

// Runs the decision model over the shortlist. Without a configuration file
// (and without one named) the not-configured failure, which lets the
// rules decide; every other failure (a named file that is
// missing, a file that does not read as a configuration, a failed run) as
// it comes.
Result<orchestrator::Trace> TesslyDecision(Core& c, const Ctx& ctx, std::string_view question,
                                           const std::vector<orchestrator::Choice>& choices);

// "rules" without a configuration file (and without the variable),
// "tessly-" and the device for a configuration whose four paths exist,
// "invalid" for anything else.
std::string TesslyStatus(const Core& c);

// ---- the write policy of rounds

inline constexpr std::string_view kWritePolicyFile = "m1-write-policy.json";
inline constexpr size_t kMaxWritePolicyBytes = 65536;

// The project-relative paths rounds of the project may write, as listed
// (order and repeats kept): none without a policy file or without an entry
// for the project. Failures: a read failure, "write policy too large",
// a JSON error, "write policy root differs from project <id>" (the entry's
// root must be absolute and equal the project's root byte for byte once
// both are cleaned), and the first path the write gate's path check
// refuses.
Result<std::vector<std::string>> M1WriteScope(Core& c, const Ctx& ctx, const task::Project& p);

// ---- round calls of workbench tasks

// The receipt of a finished model call (a round's or a workbench step's):
// the engine's usage and the time the call took.
struct CallReceipt {
  engine::Usage Usage;
  Duration Elapsed{0};

  static constexpr auto JsonFields() {
    return std::tuple{json::F("usage", &CallReceipt::Usage), json::F("elapsed", &CallReceipt::Elapsed)};
  }
  ZEK_JSON_CODEC(CallReceipt);
};

// The workflow action of one round call.
std::string M1CallActionID(std::string_view call_id);

// Before a round call of `t` (the round's own task) on binding `b`. A task
// without workflow passes. Otherwise, in order: the owner check; the
// workflow must be working under a grant of its current scope, the binding
// must be the workflow's own or one of the scope's models (vendor, model
// and account; the speed is not compared) on an "api" account, the
// project's root and work mode those of the workflow (else P2_SCOPE); the
// workbench pre-flight; then the call's action is begun against the
// scope's call limit in one transaction (P2_CALL_LIMIT when the limit is
// reached or the call id was begun before, P2_CONFLICT when it was begun
// with another binding).
Status WorkflowBeforeCall(Core& c, const Ctx& ctx, const task::Task& t, const provider::Binding& b,
                          std::string_view call_id);

// After a round call: finishes its action "succeeded" or, with `err`,
// "failed", with a CallReceipt. Does nothing for a task without workflow;
// a failure to finish is ignored. Runs on a never-cancelled context of its
// own.
void WorkflowAfterCall(Core& c, const Ctx& ctx, const task::Task& t, std::string_view call_id,
                       const engine::CallResult& r, const zek::Error& err);

// ---- the evidence round

// What the evidence round is asked, before the model step's prompt.
inline constexpr std::string_view kEvidenceInstruction =
    "Research this task and return evidence for the final deliverable. Do not directly modify files or execute "
    "commands.";
// The longest summary of an evidence round that the model step takes.
inline constexpr size_t kMaxEvidenceSummary = 65536;
// How often the evidence round's state is read.
inline constexpr Duration kEvidencePoll = std::chrono::milliseconds(100);

// The action of the evidence round of a workflow revision.
std::string M1RoundActionID(int64_t revision);

// The receipt of the evidence round's action.
struct RoundReceipt {
  std::string RunID;
  std::string Summary;
  std::string Failure;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("runId", &RoundReceipt::RunID), json::F("summary", &RoundReceipt::Summary),
                      json::F("failure", &RoundReceipt::Failure)};
  }
  ZEK_JSON_CODEC(RoundReceipt);
};

// Runs the evidence round of the working step of `s` (a workflow of work
// mode M1) on the workflow's task and returns the round's summary. The
// round runs at most once per revision: its action "m1-round-<revision>"
// (kind "orchestration", fingerprint the prompt's hash) is begun first, and
// a repeated step returns the summary of a succeeded one or fails with
// P2_M1_INTERRUPTED. A round that cannot start fails the action with its
// workbench code; one that ends failed or cancelled gives P2_M1_FAILED; a
// summary over 65,536 bytes P2_CONTEXT_LIMIT. When ctx ends while the round
// runs, the round is stopped, the action fails with P2_INTERRUPTED and the
// context's error is returned.
Result<std::string> WorkbenchM1(Core& c, const Ctx& ctx, std::string_view prompt, const workflow::Snapshot& s);

}  // namespace zek::app
