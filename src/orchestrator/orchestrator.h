// The round engine of work mode M1. A round is one orchestrated answer to a
// user message of a task whose project is in work mode "M1": the task's lead
// engine splits the request into a plan, the plan's subtasks run on several
// engines under concurrency and budget gates, and the lead closes the round
// with a summary. The application core owns one Orchestrator for the life
// of the process and supplies its hooks.
//
// Every round runs on a thread of its own, under a context of its own (never
// a caller's); each running subtask has a thread of its own too. Rounds end
// "done", "failed" or "cancelled"; one the store still holds as active
// because the process ended abruptly is taken up again by Recover.
//
// Events go out through the Emitter, each with a canonical JSON payload:
//   "orch:round"      {taskId, runId, seq, state, paused, failure, route}
//   "orch:subtask"    the Subtask after the change
//   "orch:gate"       Gates
//   "orch:alert"      {taskId, runId, subtaskId, message}
//   "orch:lead-quota" {taskId, runId, reason}
//   "orch:isolation"  {taskId, runId, vendor, item, reason, blocked}
//   "trail:entry"     the stored trail Entry
//   "chat:message"    the stored closing Message
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/engine.h"
#include "orchestrator/arbitration.h"
#include "orchestrator/choice.h"
#include "provider/catalog.h"
#include "provider/provider.h"
#include "task/rounds.h"
#include "task/task.h"
#include "verify/verify.h"

namespace zek::store {
class Store;
}

namespace zek::orchestrator {

// Fixed conditions, compared with Is (they arrive wrapped with detail).
inline const Sentinel ErrNoActiveRound{"orchestrator: no active round"};
inline const Sentinel ErrNotAllowed{"orchestrator: operation not allowed in current state"};
inline const Sentinel ErrNotM1{"orchestrator: project is not in work mode M1"};
inline const Sentinel ErrTaskHasRound{"orchestrator: task already has an active round"};

// Event names.
inline constexpr std::string_view kEventRound = "orch:round";
inline constexpr std::string_view kEventSubtask = "orch:subtask";
inline constexpr std::string_view kEventGate = "orch:gate";
inline constexpr std::string_view kEventAlert = "orch:alert";
inline constexpr std::string_view kEventLeadQuota = "orch:lead-quota";
inline constexpr std::string_view kEventIsolation = "orch:isolation";
inline constexpr std::string_view kEventTrail = "trail:entry";
inline constexpr std::string_view kEventChatMessage = "chat:message";

// Receives the events of rounds and subtasks. Called from their threads at
// once: must be safe for concurrent use.
class Emitter {
 public:
  virtual ~Emitter() = default;
  // `payload` is canonical JSON.
  virtual void Emit(std::string_view event, std::string_view payload) = 0;
};

// An Emitter that drops everything.
class NopEmitter final : public Emitter {
 public:
  void Emit(std::string_view, std::string_view) override {}
};

// Puts the real values back into a text that an engine wrote from a masked
// input. An unknown placeholder stays as it is.
using UnmaskFunc = std::function<std::string(std::string_view)>;

// What the egress step lets out: the input to send and, when anything was
// masked in it, the call's unmask step.
struct Egressed {
  engine::Input Input;
  UnmaskFunc Unmask;  // absent when nothing was masked
};

// The core's hooks; each may be absent.
using EgressHook = std::function<Result<Egressed>(const Ctx&, const task::Project&, const engine::Input&)>;
using LeadHook = std::function<provider::Binding(const Ctx&, const task::Project&, const task::Task&)>;
using DecideHook = std::function<Result<Trace>(const Ctx&, std::string_view state, const std::vector<Choice>&)>;
using WriteScopeHook = std::function<Result<std::vector<std::string>>(const Ctx&, const task::Project&)>;
using BeforeCallHook =
    std::function<zek::Status(const Ctx&, const task::Task&, const provider::Binding&, std::string_view tag)>;
using AfterCallHook = std::function<void(const Ctx&, const task::Task&, std::string_view tag, const engine::CallResult&,
                                         const zek::Error&)>;

struct Options {
  // Limits; New fills in each one given as 0 (see Defaults).
  int64_t MaxSubtasks = 0;             // items of a plan; 0 or below: 20
  int64_t AutoRetries = 0;             // automatic retries of a subtask; 0 or below: 2
  std::vector<Duration> RetryBackoff;  // waits before those retries, the last repeating; empty: 5s, 15s
  Duration LeadTimeout{0};             // limit of each lead call; 0 or below: 15 minutes
  int64_t AccVendors = 0;              // vendors the accurate route takes from the pool; below 2: 2
  int64_t HistoryLimit = 0;            // earlier messages in the planning prompt; 0 or below: 12
  // The models rounds choose from and price by (the core's, with its user
  // models). Absent: the built-in catalog alone.
  std::shared_ptr<const provider::Catalog> Catalog;

  // Before every lead and worker call, after BeforeCall: the input to send,
  // or an error that refuses the call. Absent: the input goes out unchanged.
  EgressHook Egress;
  // The lead binding of a task. Absent: the project's main engine when the
  // task inherits it, else the task's own engine.
  LeadHook Lead;
  // Chooses worker bindings among a shortlist. Absent: the rules' bindings
  // stand.
  DecideHook Decide;
  // The project-relative paths rounds of the project may write. Absent:
  // none.
  WriteScopeHook WriteScope;
  // Before every lead and worker call; an error refuses the call (its text
  // becomes the round's failure or the subtask's message).
  BeforeCallHook BeforeCall;
  // After every call that passed BeforeCall, also one the egress step
  // refused; called with a never-cancelled context.
  AfterCallHook AfterCall;
  // Called at the write gate's named points of every file write and batch
  // journal; for fault and crash tests, absent in the program.
  writegate::WriteHook WriteHook;

  // These options with every limit at 0 (or out of range) replaced by its
  // default.
  Options WithDefaults() const;
};

// One dispatch gate.
struct Gate {
  double Used = 0;  // running subtasks, or money spent and reserved
  double Cap = 0;   // 0: no limit (budget gates)
  bool Closed = false;
  bool operator==(const Gate&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("used", &Gate::Used), json::F("cap", &Gate::Cap), json::F("closed", &Gate::Closed)};
  }
  ZEK_JSON_CODEC(Gate);
};

// The dispatch gates of a round (also of a task without a round, with an
// empty RunID).
struct Gates {
  std::string TaskID;
  std::string RunID;
  Gate Concurrency;  // running subtasks of the whole project against its concurrency
  Gate Project;      // the project's estimated spend plus running caps against its budget cap
  Gate Task;         // the task's estimated spend plus running caps against its budget cap
  double SubtaskCap = 0;
  std::string Currency;   // the currency the project's spend was summed in
  std::string Tier;       // always "local_est"
  int64_t Uncovered = 0;  // ledger lines of the project left out of the sum
  bool operator==(const Gates&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &Gates::TaskID),
                      json::F("runId", &Gates::RunID),
                      json::F("concurrency", &Gates::Concurrency),
                      json::F("project", &Gates::Project),
                      json::F("task", &Gates::Task),
                      json::F("subtaskCap", &Gates::SubtaskCap),
                      json::F("currency", &Gates::Currency),
                      json::F("tier", &Gates::Tier),
                      json::F("uncovered", &Gates::Uncovered)};
  }
  ZEK_JSON_CODEC(Gates);
};

// The view of a task's latest round.
struct RoundStatus {
  std::optional<task::Run> Run;  // null when the task has no round
  json::List<task::Subtask> Subtasks = json::List<task::Subtask>::Empty();
  orchestrator::Gates Gates;
  bool Active = false;  // the round is in memory
  json::List<verify::Warning> Isolation = json::List<verify::Warning>::Empty();
  bool operator==(const RoundStatus&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("run", &RoundStatus::Run), json::F("subtasks", &RoundStatus::Subtasks),
                      json::F("gates", &RoundStatus::Gates), json::F("active", &RoundStatus::Active),
                      json::F("isolation", &RoundStatus::Isolation)};
  }
  ZEK_JSON_CODEC(RoundStatus);
};

namespace detail {
struct Impl;
}

class Orchestrator {
 public:
  // Starts nothing. An absent emitter drops events; an absent reader reads
  // the records of the data directory. The store must outlive the
  // orchestrator.
  static std::unique_ptr<Orchestrator> New(store::Store& st, std::shared_ptr<engine::Runner> runner,
                                           std::shared_ptr<Emitter> events, std::shared_ptr<verify::Reader> reader,
                                           std::string data_dir, Options opts);
  // Cancels every round and waits for their threads.
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // The options with their defaults filled in.
  const Options& Opts() const;
  // Replaces the engine for later calls; belongs before the first round.
  void SetRunner(std::shared_ptr<engine::Runner> runner);

  // Stores the user message and a new round (state "idle") of the task and
  // starts it; returns the round as created. Refusals, in this order:
  // ErrNotAllowed (the task shows a subtask), "orchestrator: empty prompt",
  // the store's errors reading the task and project, ErrNotM1,
  // "orchestrator: lead binding: …", ErrTaskHasRound, the store's errors
  // storing the message and the round.
  Result<task::Run> StartRound(const Ctx& ctx, std::string_view task_id, std::string_view prompt);
  // Cancels a round in memory and returns once its thread has finished;
  // ErrNoActiveRound when it is not in memory.
  zek::Status StopRound(std::string_view run_id);
  // A copy of the in-memory round of the task.
  std::optional<task::Run> ActiveRun(std::string_view task_id);
  // Whether a round in memory belongs to a task of the project.
  bool HasActiveRunInProject(const Ctx& ctx, std::string_view project_id);
  // Takes up every round the store holds as active (oldest first, one per
  // task); returns how many were started.
  Result<int64_t> Recover(const Ctx& ctx);
  // Cancels every round in memory and waits until their threads finished.
  void Shutdown();
  // Waits until every round's thread has finished.
  void Wait();

  // ---- round controls
  // Stops (or lets go on) the claiming of further subtasks of a round in
  // memory, in any state; running subtasks go on. The flag is stored with
  // the round. ErrNoActiveRound when the round is not in memory.
  zek::Status Pause(std::string_view run_id);
  zek::Status Resume(std::string_view run_id);
  // Cancels one subtask: a running one is ended and returned once its
  // thread has recorded the cancellation; a queued one becomes "cancelled"
  // ("cancelled before dispatch"), also when its round is not in memory.
  // Any other state: ErrNotAllowed ("…: subtask is <state>").
  Result<task::Subtask> Cancel(const Ctx& ctx, std::string_view subtask_id);
  // Queues a failed or cancelled subtask again under its id. Refusals, in
  // this order: a started subtask depends on its group (ErrNotAllowed,
  // "…: downstream task already consumed this version; create a new
  // plan"), ErrNoActiveRound, ErrNotAllowed ("…: subtask is <state>",
  // "…: round is <state>" unless the round is dispatching or collecting).
  Result<task::Subtask> Retry(const Ctx& ctx, std::string_view subtask_id);
  // The task's latest round (of the owning task, for a subtask's visible
  // task), with its subtasks, gates and isolation warnings.
  Result<RoundStatus> Status(const Ctx& ctx, std::string_view task_id);
  // The accurate-route arbitration of a round as the store holds it now:
  // groups, decisions and write states. Reads only; the store's error for
  // an unknown round.
  Result<orchestrator::ArbitrationReport> ArbitrationReport(const Ctx& ctx, std::string_view run_id);

 private:
  explicit Orchestrator(std::unique_ptr<detail::Impl> impl);
  std::unique_ptr<detail::Impl> impl_;
};

}  // namespace zek::orchestrator
