// The workbench as the core runs it: what a start may authorise (its scope
// and the machine's capabilities), the checks every workbench engine call
// passes first, the background job of each workflow and its model step,
// and the recovery of interrupted workflows when the core opens.
// WorkbenchService (svc_workbench.cpp) is the page's side of it.
//
// Applying approved changes and delivery (publishing, checks, mail) are in
// workbench_delivery.cpp; the evidence round of work mode M1 is rounds.h's
// WorkbenchM1. What the chat turn will provide stands in
// workbench_pending.cpp until it is built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/workbench_service.h"
#include "artifact/artifact.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/engine.h"
#include "mailnet/smtp.h"
#include "provider/provider.h"
#include "task/task.h"
#include "workflow/workflow.h"
#include "writegate/writegate.h"

namespace zek::app {

class Core;

// ---- codes

// The reasons the workbench stores or answers (plain texts; P2_SCOPE,
// P2_STATE, P2_INVALID and P2_CONFLICT are the workflow model's).
inline constexpr std::string_view kP2Closed = "P2_CLOSED";
inline constexpr std::string_view kP2ModelRequired = "P2_MODEL_REQUIRED";
inline constexpr std::string_view kP2APIRequired = "P2_API_REQUIRED";
inline constexpr std::string_view kP2BudgetUnsupported = "P2_BUDGET_UNSUPPORTED";
inline constexpr std::string_view kP2WritePolicy = "P2_WRITE_POLICY";
inline constexpr std::string_view kP2SourceFormat = "P2_SOURCE_FORMAT";
inline constexpr std::string_view kP2Citation = "P2_CITATION";
inline constexpr std::string_view kP2MediaRequired = "P2_MEDIA_REQUIRED";
inline constexpr std::string_view kP2RendererRequired = "P2_RENDERER_REQUIRED";
inline constexpr std::string_view kP2Owner = "P2_OWNER";
inline constexpr std::string_view kP2ContextLimit = "P2_CONTEXT_LIMIT";
inline constexpr std::string_view kP2ModelFormat = "P2_MODEL_FORMAT";
inline constexpr std::string_view kP2Recovered = "P2_RECOVERED";
inline constexpr std::string_view kP2DeliveryInterrupted = "P2_DELIVERY_INTERRUPTED";
inline constexpr std::string_view kP2ExecutionFailed = "P2_EXECUTION_FAILED:";
inline constexpr std::string_view kP2WriteConflict = "P2_WRITE_CONFLICT";
inline constexpr std::string_view kP2WriteRolledBack = "P2_WRITE_ROLLED_BACK";
inline constexpr std::string_view kP2CheckUnknown = "P2_CHECK_UNKNOWN";
inline constexpr std::string_view kP2CheckFailed = "P2_CHECK_FAILED";
inline constexpr std::string_view kP2ExportExists = "P2_EXPORT_EXISTS";

// One of these reasons as an error value.
inline Error ReasonError(std::string_view code) { return Error(std::string(code)); }

// ---- bounds

inline constexpr int64_t kDefaultMaxCalls = 16;  // a start without a limit; every workflow before protocol 2
inline constexpr int64_t kWorkbenchProtocol = 2;
inline constexpr size_t kMaxStartPaths = 16;
inline constexpr size_t kMaxDraftBytes = 73728;
inline constexpr size_t kMaxPromptBytes = 262144;
inline constexpr int64_t kCheckTimeoutSec = 120;
inline constexpr Duration kJobDeadline = std::chrono::minutes(20);
inline constexpr Duration kModelCallTimeout = std::chrono::seconds(180);

// Settings.
inline constexpr std::string_view kPreferencesSetting = "phase2.preferences";
inline constexpr std::string_view kDraftSettingPrefix = "phase2.draft:";

// Events.
inline constexpr std::string_view kEventWorkbenchChanged = "workbench:changed";
inline constexpr std::string_view kEventWorkbenchProgress = "workbench:progress";

// ---- records of the page

// The start request.
struct WorkbenchStart {
  json::List<std::string> CheckIDs;
  json::List<std::string> MediaPaths;
  std::string MailAccount;  // the sender address the user picked
  json::List<std::string> Recipients;
  int64_t MaxCalls = 0;  // 0: the default
  std::string TaskID;
  std::string Scene;
  std::string Goal;
  json::List<std::string> Paths;  // project-relative source paths
  std::string RequestID;          // 1 to 120 bytes, chosen by the caller
  static constexpr auto JsonFields() {
    return std::tuple{json::F("checkIds", &WorkbenchStart::CheckIDs),
                      json::F("mediaPaths", &WorkbenchStart::MediaPaths),
                      json::F("mailAccount", &WorkbenchStart::MailAccount),
                      json::F("recipients", &WorkbenchStart::Recipients),
                      json::F("maxCalls", &WorkbenchStart::MaxCalls),
                      json::F("taskId", &WorkbenchStart::TaskID),
                      json::F("scene", &WorkbenchStart::Scene),
                      json::F("goal", &WorkbenchStart::Goal),
                      json::F("paths", &WorkbenchStart::Paths),
                      json::F("requestId", &WorkbenchStart::RequestID)};
  }
  ZEK_JSON_CODEC(WorkbenchStart);
};

// What this machine can deliver.
struct WorkbenchCapabilities {
  std::map<std::string, workflow::Check> Checks;  // by check id: the programs found and hashed
  bool Video = false;                             // the renderer's programs are there
  std::optional<mailnet::SMTPConfig> Mail;        // the saved SMTP account without password
  static constexpr auto JsonFields() {
    return std::tuple{json::F("checks", &WorkbenchCapabilities::Checks),
                      json::F("video", &WorkbenchCapabilities::Video),
                      json::F("mail", &WorkbenchCapabilities::Mail, json::kOmitEmpty)};
  }
  ZEK_JSON_CODEC(WorkbenchCapabilities);
};

// ---- scope and capabilities

// Whether the path names a file the workbench takes as a text source: its
// extension (from the last "." after the last "/" or "\"), lower-cased, is
// one of the 23 of source code, text and data files.
bool IsTextSource(std::string_view path);

// The task's capabilities: the check programs "go", "node" and "python" found
// on the search path and hashed, the renderer's readiness and the saved SMTP
// account. Fails only on the task (the store's errors), the owner check
// (ErrOwner) and the project.
Result<WorkbenchCapabilities> CapabilitiesOf(Core& c, const Ctx& ctx, std::string_view task_id);

// The scope of a start: the chosen checks from the capabilities, each media
// file identified and fingerprinted beneath root, the mail account and
// recipients with the fingerprint of the mail configuration, the call
// limit; validated. Errors: bare "P2_" codes, store and file errors.
Result<workflow::Scope> PrepareWorkbenchScope(Core& c, const Ctx& ctx, const std::string& root,
                                              const WorkbenchStart& start);

// The models a workflow of a project in work mode M1 may use: the API
// accounts' candidates of the orchestrator's pool, each at speed "std".
Result<json::List<provider::Binding>> Phase2Models(Core& c, const Ctx& ctx);

// ---- checks of every engine call

// In order: a valid binding (P2_MODEL_REQUIRED); the vendor CLI engine
// attached and an "api" account (P2_API_REQUIRED); no budget cap on the task
// or the project (P2_BUDGET_UNSUPPORTED); the egress gate for the project
// with an empty call tagged "phase2:<task>" (its refusal, audited); the
// management agent's policy for the call (its bare code).
Status Phase2Preflight(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t,
                       const provider::Binding& b);

// Whether a coding workflow may write its sources: the owner check; the
// project's root (and, from protocol 2, its work mode) unchanged
// (P2_SCOPE); every source inside the write scope of rounds
// (P2_WRITE_POLICY); the pre-flight.
Status Phase2WritePolicy(Core& c, const Ctx& ctx, const workflow::Snapshot& s);

// ---- jobs

// With the workbench lock held: starts the task's background job when the state is
// one the system acts in ("understanding", "working", "applying",
// "delivering"), no job of the task runs and the core is not closing.
void StartWorkbenchLocked(Core& c, const workflow::Snapshot& s);

// The body of every job: the owner check, then the step of the state.
void RunWorkbench(Core& c, const Ctx& ctx, const workflow::Snapshot& s);

// The texts of one model call of the workflow.
struct WorkbenchPrompt {
  std::string Prompt;  // a JSON object, members in ascending order of their names
  std::string System;
};
WorkbenchPrompt BuildWorkbenchPrompt(const workflow::Snapshot& s);

// The stored form of a failure: its text when it begins "P2_" or "ZEK_",
// else "P2_EXECUTION_FAILED:" and the engine failure kind.
std::string WorkbenchErrorText(const Error& err);

// The cost-ledger row of one model call (nothing for a failed call without
// usage).
void RecordWorkbenchUsage(Core& c, const provider::Binding& b, const task::Task& t, const task::Project& p,
                          const engine::CallResult& r, const Error& err);

// At opening: workflows a job was driving are set to wait for the user
// ("paused" with P2_RECOVERED, or "review" with P2_DELIVERY_INTERRUPTED and
// the outcome of a begun sending).
Status RecoverWorkbench(Core& c);

// Tells the page that the task's workflow reached a new revision
// ("workbench:changed" with taskId and revision).
void EmitWorkbenchChanged(Core& c, std::string_view task_id, int64_t revision);

// The Message-ID (without angle brackets) of an artifact's reply mail.
std::string WorkbenchMessageID(std::string_view task_id, int64_t version);

// ---- applying and delivery

// Options of the workbench's jobs, set before any call is served.
struct WorkbenchOptions {
  // Called at the write points of the apply step's batch (fault and crash
  // tests; zekdev's `workbench run --hold-at`); absent in the program.
  writegate::WriteHook ApplyHook;
};

// "applying": writes the last artifact's changes as one journaled batch
// (or settles the batch an earlier run left) and stores the receipt:
// "delivering" with dispatch "check" after a commit, "review" with
// P2_WRITE_ROLLED_BACK after a rollback, "applying" with P2_WRITE_CONFLICT
// after any failure (Reconcile runs it again under the same batch id).
void ApplyWorkbench(Core& c, const Ctx& ctx, const workflow::Snapshot& s);
// The journal of a task's batch in the data directory.
std::string WorkbenchJournal(Core& c, std::string_view task_id, std::string_view batch_id);
// The core's artifact repository.
artifact::Repository WorkbenchArtifacts(Core& c);

// What a delivery step made of the artifact's fulfillment, and its failure.
struct Delivered {
  workflow::Fulfillment F;
  Error Err;
};

// Before any side effect of delivery: the context alive; the stored
// workflow still "delivering" at the snapshot's revision (P2_STATE); the
// owner check; the grant matching the scope (P2_SCOPE); the project's root
// and work mode unchanged (P2_SCOPE); the pre-flight.
Status DeliveryPreflight(Core& c, const Ctx& ctx, const workflow::Snapshot& s);
// "delivering": the dispatched step, then its receipt stored (up to 4
// attempts) and the workflow back in "review".
void DeliverWorkbench(Core& c, const Ctx& ctx, const workflow::Snapshot& s);
// Stores the artifact's files (rendering its video first) starting from
// `from`; on a failure the fulfillment keeps its earlier files.
Delivered PublishWorkbench(Core& c, const Ctx& ctx, const workflow::Snapshot& s, const workflow::Artifact& a,
                           const workflow::Fulfillment& from);
// Runs the scope's pinned checks once per artifact version, then publishes.
Delivered CheckWorkbench(Core& c, const Ctx& ctx, const workflow::Snapshot& s, const workflow::Artifact& a);
// Sends the artifact's reply mail at most once.
Delivered SendWorkbench(Core& c, const Ctx& ctx, const workflow::Snapshot& s, const workflow::Artifact& a);

}  // namespace zek::app
