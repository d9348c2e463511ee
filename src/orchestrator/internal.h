// The orchestrator's inner parts, shared by its files: the round and subtask
// control records, and the parts a round runs through, each over only the
// store, engine and records it needs: Records (what every phase writes),
// Round (lifecycle, controls, status, closing), Planner (lead calls,
// planning, binding decisions), Dispatcher (gates, dispatch, workers,
// checks) and WriteArbiter (controlled writes, candidate groups,
// arbitration).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "engine/engine.h"
#include "ledger/ledger.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/plan.h"
#include "orchestrator/pool.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/trail_ledger.h"
#include "store/workflows.h"
#include "store/writes.h"
#include "task/rounds.h"
#include "trail/trail.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"

namespace zek::orchestrator::detail {

// The control record of one running subtask.
struct SubCtl {
  CancelFunc cancel;                // ends the subtask's own context
  Notification done;                // notified when the subtask's thread has finished
  std::atomic<bool> byUser{false};  // set by a user's Cancel before it cancels
};

// The control record of one round whose thread is alive.
struct RunCtl {
  explicit RunCtl(const task::Run& r);

  std::mutex mu;  // guards run, paused, subs, warned, running
  task::Run run;  // the round's truth while it is in memory
  Ctx ctx;        // the round's own context, never a caller's
  CancelFunc cancel;
  bool paused = false;
  Wake wake;
  std::map<std::string, std::shared_ptr<SubCtl>> subs;
  std::set<std::string> warned;  // vendors already checked for an isolation warning
  int64_t running = 0;           // subtask threads not yet finished
  Notification finished;         // notified when the round's thread has finished

  // A copy of the run, taken under the round's lock.
  task::Run Snapshot();
};

// The write session of a writing subtask's run: the gate on the project's
// root with the subtask's targets as allow-list, and their snapshots. The
// gate is closed when the session ends.
struct WriteSession {
  WriteSession() = default;
  WriteSession(WriteSession&&) = default;
  WriteSession& operator=(WriteSession&&) = default;
  ~WriteSession() { LogDropped(gate.Close(), "orchestrator: write session gate close"); }
  writegate::Gate gate;
  std::vector<writegate::Snapshot> bases;
  std::string snapshot;  // the JSON text of authorized-file.json
};

// What a lead call is given.
struct LeadCall {
  provider::Channel channel;
  std::string system;
  std::string prompt;
  const task::Project& project;
  const task::Task& task;
  const provider::Binding& lead;
  std::string tag;
};

// How a lead call ended. On return the round has been failed already unless
// the call succeeded or was cancelled.
struct LeadReply {
  engine::CallResult result;
  zek::Error err;
  UnmaskFunc unmask;  // the call's unmask step; absent when nothing was masked
  bool Cancelled() const { return err && Is(err, kCanceled); }
};

// The spend of ledger lines in one currency.
struct Spend {
  std::string currency;  // the first currency met
  int64_t uncovered = 0;
  double sum = 0;
};
Spend EstimateSpend(const provider::Catalog& catalog, const std::vector<ledger::Entry>& entries);

// True when the error's text, in lower case, holds "locked" or "busy".
bool IsBusy(const zek::Error& err);
// The label of a route in prompts and notes.
std::string RouteLabel(std::string_view route);
// The user prompt of the planning call.
std::string PlanPrompt(std::string_view goal, std::string_view history, std::string_view trail, std::string_view route,
                       int64_t max_items);
// The system text of the planning call.
std::string PlanSystem(int64_t max_items);

// A round note: kind "note", origin role "orchestrator", no evidence, no cost.
trail::Entry NoteEntry(std::string text);
// The origin of a subtask's entries: its binding and channel, with the
// given role.
trail::Origin SubtaskOrigin(const task::Subtask& s, std::string_view role);
// A trail entry of the given kind about a subtask, from its origin.
trail::Entry SubtaskEntry(std::string_view kind, std::string conclusion, const task::Subtask& s,
                          std::string_view role = "worker");

// One evidence item naming each path.
json::List<trail::Evidence> PathEvidence(const std::vector<std::string>& paths);

// The lead's arbitration answer checked against the groups.
Result<std::vector<ArbitrationChoice>> ParseArbitration(std::string_view answer,
                                                        const std::vector<ArbitrationGroup>& groups);
// The write commit of the group's chosen candidate.
store::WriteCommit MakeWriteCommit(const ArbitrationGroup& g, const ArbitrationCandidate& c);
// The commit's receipts, else its one receipt.
std::vector<writegate::Receipt> CommitReceipts(const store::WriteCommit& c);

// What an arbitration stopped after its batch began adds to the failure:
// the state its files were left in.
struct BatchNote {
  std::string Text;
};

// The closing call's texts.
std::string CloseSystem(std::string_view route, bool lacks_check);
std::string ClosePrompt(std::string_view goal, std::string_view digest);

// The threads of a round's running subtasks, owned and joined by the
// dispatch loop.
class SubThreads {
 public:
  ~SubThreads() { JoinAll(); }
  void Start(std::shared_ptr<SubCtl> sc, std::function<void()> body);
  // Joins the threads whose subtask has finished.
  void Reap();
  // Waits until every started thread has finished, and joins them.
  void JoinAll();

 private:
  WaitGroup wg_;
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<SubCtl>, std::thread>> threads_;
};

// Payloads of events.
struct RoundEvent {
  std::string TaskID, RunID;
  int64_t Seq = 0;
  std::string State;
  bool Paused = false;
  std::string Failure, Route;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &RoundEvent::TaskID), json::F("runId", &RoundEvent::RunID),
                      json::F("seq", &RoundEvent::Seq),       json::F("state", &RoundEvent::State),
                      json::F("paused", &RoundEvent::Paused), json::F("failure", &RoundEvent::Failure),
                      json::F("route", &RoundEvent::Route)};
  }
  ZEK_JSON_CODEC(RoundEvent);
};
struct AlertEvent {
  std::string TaskID, RunID, SubtaskID, Message;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &AlertEvent::TaskID), json::F("runId", &AlertEvent::RunID),
                      json::F("subtaskId", &AlertEvent::SubtaskID), json::F("message", &AlertEvent::Message)};
  }
  ZEK_JSON_CODEC(AlertEvent);
};
struct LeadQuotaEvent {
  std::string TaskID, RunID, Reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &LeadQuotaEvent::TaskID), json::F("runId", &LeadQuotaEvent::RunID),
                      json::F("reason", &LeadQuotaEvent::Reason)};
  }
  ZEK_JSON_CODEC(LeadQuotaEvent);
};

// What every part of a round shares: the store, the events, the options
// with their hooks, and the records each phase writes (the round's state,
// subtask outcomes, trail entries and ledger lines).
struct Records {
  Records(store::Store& s, std::shared_ptr<Emitter> e, Options o);

  store::Store& st;
  const Options opts;
  // The catalog of the options (the built-in one when none was given).
  const provider::Catalog& Catalog() const { return *opts.Catalog; }

  template <typename T>
  void Emit(std::string_view event, const T& payload) {
    events_->Emit(event, json::Write(payload));
  }
  void EmitRound(const task::Run& r);

  // ---- hooks with their defaults
  Result<Egressed> Egress(const Ctx& ctx, const task::Project& p, const engine::Input& in);
  provider::Binding Lead(const Ctx& ctx, const task::Project& p, const task::Task& t);
  Result<std::vector<std::string>> WriteScope(const Ctx& ctx, const task::Project& p);

  // ---- the round's state (a copy stored and announced at each move)
  bool Transition(RunCtl& rc, std::string_view target);
  void FailRun(RunCtl& rc, const std::string& reason);
  void CancelRun(RunCtl& rc, const std::string& reason);
  // Ends the round's queued and running subtasks in the given state.
  void FinishPending(std::string_view run_id, std::string_view state, const std::string& message);
  // Stores the subtask (never cancelled) and announces it.
  void FinishSubtask(const task::Subtask& s);

  // ---- trail, ledger, accounts
  ledger::Entry Record(const Ctx& ctx, std::string_view subtask_id, std::string_view role, std::string_view channel,
                       const task::Project& p, const task::Task& t, const task::Run& r, const provider::Binding& b,
                       const engine::Usage& u);
  void AddTrail(const Ctx& ctx, std::string_view task_id, std::string_view run_id, std::string_view subtask_id,
                trail::Entry tmpl);
  // A round note of the round.
  void Note(const Ctx& ctx, const task::Run& r, std::string text);
  provider::Channel ChannelOf(const Ctx& ctx, std::string_view account_id);

 private:
  std::shared_ptr<Emitter> events_;
};

// The engine every call goes to; replaceable before the first round.
class EngineSlot {
 public:
  explicit EngineSlot(std::shared_ptr<engine::Runner> r) : runner_(std::move(r)) {}
  std::shared_ptr<engine::Runner> Current();
  // An absent runner stands for an engine that is not connected.
  void Replace(std::shared_ptr<engine::Runner> r);

 private:
  std::mutex mu_;
  std::shared_ptr<engine::Runner> runner_;
};

// Asks the round's lead: the answer with the real values back, or the
// call's error (the round failed already unless it was cancelled).
using AskLead = std::function<Result<std::string>(std::string system, std::string prompt, std::string tag)>;

// Controlled writes: a writing worker's session on snapshots of its
// authorized files, its proposal checked and staged or applied as one
// journaled batch, the batch a crash left behind; on the accurate route the
// candidate groups, their structural check, the lead's arbitration with its
// one batch, and the report of it all.
class WriteArbiter {
 public:
  WriteArbiter(Records& rec, std::string data_dir) : rec_(rec), data_dir_(std::move(data_dir)) {}

  // ---- a writing worker (writes.cpp)
  Result<WriteSession> PrepareWrite(const Ctx& ctx, const std::string& tmp, const task::Project& p,
                                    const task::Subtask& sub);
  // Settles the batch the previous attempt of a writing subtask left behind:
  // true when a committed batch was taken over (the subtask is made "done",
  // for the caller to store), false when the subtask is to run; the failure
  // message.
  Result<bool> SettlePreviousBatch(const Ctx& ctx, const task::Run& run, const task::Project& p, task::Subtask& sub);
  // Checks a worker's file proposal and stages it (accurate route) or
  // applies it as one batch.
  zek::Status HandleProposal(const Ctx& ctx, const task::Run& run, const task::Project& p, WriteSession& ws,
                             const task::Subtask& sub, std::string_view raw);

  // ---- candidate groups (groups.cpp)
  // The structural check of a verify subtask's group: the check record's
  // JSON text; nothing when the check does not apply (no worker of the
  // group writes). An error means it applies and failed.
  Result<std::optional<std::string>> VerifyAccWriteGroup(const Ctx& ctx, std::string_view run_id,
                                                         const task::Subtask& v);
  Result<std::vector<ArbitrationGroup>> ArbitrationGroups(const Ctx& ctx, std::string_view run_id);

  // ---- arbitration (arbitration.cpp): the report text. An error met once
  // the batch is under way carries a BatchNote.
  Result<std::string> ArbitrateWrites(const Ctx& ctx, const task::Run& run, const task::Project& p,
                                      const provider::Binding& lead, const AskLead& ask);
  // The arbitration report (report.cpp).
  Result<orchestrator::ArbitrationReport> ArbitrationReport(const Ctx& ctx, std::string_view run_id);

 private:
  // Nothing when the path is exactly one of the write scope's; the scope's
  // error, or "write permission absent or revoked".
  zek::Status HasWritePermission(const Ctx& ctx, std::string_view path, const task::Project& p);
  // The absolute path of a batch journal in the data directory.
  std::string JournalPath(std::string_view batch_id) const;
  // A write gate on the project's root with the paths as allow-list.
  Result<writegate::Gate> OpenGate(const task::Project& p, const std::vector<std::string>& paths) const;
  // Adds a done writing worker's staged proposal to its group.
  zek::Status AddCandidate(const Ctx& ctx, std::vector<ArbitrationGroup>& groups, const task::Subtask& s);
  // A group's vendors and the structural check of its current proposals.
  zek::Status CheckGroup(const Ctx& ctx, const ArbitrationGroup& g, const json::List<task::Subtask>& subs);
  // The lead's saved answer for these groups, else its new one, saved.
  Result<std::string> ArbitrationAnswer(const Ctx& ctx, const task::Run& run, const std::string& input,
                                        const AskLead& ask);
  // Notes every decision and checks it can be written: the commit of each
  // group, in the order of the groups.
  Result<std::vector<store::WriteCommit>> CheckDecisions(const Ctx& ctx, const task::Run& run, const task::Project& p,
                                                         const provider::Binding& lead,
                                                         const std::vector<ArbitrationGroup>& groups,
                                                         const std::vector<const ArbitrationChoice*>& choices);
  // Checks a target file is at the state its commit expects.
  zek::Status CheckTarget(const Ctx& ctx, const task::Project& p, const writegate::Receipt& r,
                          std::string_view saved_state);
  // Prepares the commit of each group and writes the chosen candidates as
  // one batch; the report text.
  Result<std::string> WriteChosen(const Ctx& ctx, const task::Run& run, const task::Project& p,
                                  const std::vector<ArbitrationGroup>& groups,
                                  const std::vector<const ArbitrationChoice*>& choices,
                                  const std::vector<store::WriteCommit>& commits);

  Records& rec_;
  const std::string data_dir_;
};

// The lead's part of a round: its calls with the hooks around them, and the
// planning phase: the plan asked for, checked and expanded into stored
// subtasks bound to engines.
class Planner {
 public:
  Planner(Records& rec, EngineSlot& engine) : rec_(rec), engine_(engine) {}

  // ---- lead calls (lead.cpp)
  LeadReply CallLead(RunCtl& rc, const LeadCall& call);

  // ---- planning (planning.cpp): false when the round ended meanwhile.
  bool PlanRound(RunCtl& rc, const provider::Channel& channel, const task::Project& p, const task::Task& t,
                 const provider::Binding& lead);

 private:
  struct Request;
  // The planning call's texts; an error is the round's failure reason.
  Result<Request> PlanRequest(const Ctx& ctx, const task::Project& p, const task::Task& t, const task::Run& r);
  // The lead's answer made subtasks, checked and bound; an error is the
  // round's failure reason.
  Result<std::vector<task::Subtask>> PlanSubtasks(RunCtl& rc, const task::Project& p, const task::Task& t,
                                                  const Request& req, std::string_view answer);
  std::string History(const Ctx& ctx, std::string_view task_id);
  Result<std::vector<Candidate>> ListCandidates(const Ctx& ctx);
  Result<std::vector<task::Subtask>> Expand(const Plan& plan, std::string_view route,
                                            const std::vector<Candidate>& pool);
  PlanLimits Limits(const Ctx& ctx, const task::Project& p, const task::Task& t, std::string_view route,
                    int64_t vendors);

  // ---- binding decisions (decide.cpp)
  zek::Status DecideBindings(const Ctx& ctx, RunCtl& rc, std::vector<task::Subtask>& subs,
                             const std::vector<Candidate>& pool);

  Records& rec_;
  EngineSlot& engine_;
};

// The dispatch phase of a round: the loop that claims ready subtasks under
// the concurrency and budget gates and runs each on a thread of its own,
// the workers' engine calls with their retries and records, and the
// machine checks.
class Dispatcher {
 public:
  Dispatcher(Records& rec, EngineSlot& engine, WriteArbiter& writes, std::shared_ptr<verify::Reader> verify,
             std::string data_dir)
      : rec_(rec), engine_(engine), writes_(writes), verify_(std::move(verify)), data_dir_(std::move(data_dir)) {}

  // Held for gate evaluation and claims, and by Cancel and Retry.
  std::mutex claimMu;

  // ---- dispatch (dispatch.cpp): false when the round ended meanwhile.
  bool DispatchAndCollect(RunCtl& rc, const task::Project& p, const task::Task& t);
  // Puts the round's subtasks left "running" back to "queued" (with a round
  // note) and the round in memory to "dispatching".
  void RequeueInterrupted(const Ctx& ctx, RunCtl& rc);
  // Puts the round's subtasks left "running" back to "queued" (with a round
  // note), so that they hold no concurrency slot or budget meanwhile.
  void RequeueRunning(const Ctx& ctx, const task::Run& r);

 private:
  struct Loop;
  // The loop's pass ends: a value to return, or nothing to go on.
  using Pass = std::optional<bool>;
  // Fails the queued subtasks whose upstream can no longer complete; the
  // first ready one, and whether any is still queued.
  Result<std::pair<std::optional<size_t>, bool>> FailBlocked(std::vector<task::Subtask>& list);
  Pass FinishWhenIdle(Loop& l, int64_t running);
  Pass ClaimOrWait(Loop& l, std::vector<task::Subtask>& list, size_t candidate);
  Pass Claim(Loop& l, std::unique_lock<std::mutex>& claims, task::Subtask cand);
  // The budget gates refuse the next subtask and nothing runs: every queued
  // subtask fails.
  void RefuseQueued(Loop& l, std::vector<task::Subtask>& list, const std::string& refusal, Gates g);
  // Ends the loop with the round failed, or cancelled once its context ended.
  bool Stop(Loop& l, const std::string& reason);
  void Wait(RunCtl& rc);

  // ---- subtasks (worker.cpp)
  // One claimed subtask's run: its round, context, control and texts.
  struct Work {
    RunCtl& rc;
    const task::Run run;
    const Ctx& ctx;
    SubCtl& sc;
    const task::Project& project;
    const task::Task& task;
    task::Subtask sub;
    std::string system;
    std::string prompt;
    std::string workdir;
    std::optional<WriteSession> ws;  // a writing subtask's; its gate closes with it
  };
  // Runs a claimed subtask to its end; every outcome is stored and announced.
  void RunSubtask(RunCtl& rc, const Ctx& ctx, SubCtl& sc, const task::Project& p, const task::Task& t,
                  task::Subtask sub);
  // The worker's texts and, for a writing subtask, its session; false when
  // the subtask has ended already.
  bool Prepare(Work& w);
  // The engine call with its automatic retries.
  void CallEngine(Work& w);
  // Records a successful call: output, ledger line, proposal, triplet.
  void Succeed(Work& w, const engine::CallResult& result, const UnmaskFunc& unmask, SteadyTime started);
  void FailSubtask(Work& w, std::string_view kind, std::string msg, bool with_trail);
  // Folders removed, stored, announced.
  void Finish(Work& w);
  // The subtask's context ended: a user's cancellation is recorded; the end
  // of the whole round only reclaims the folders and leaves the subtask to
  // the round.
  void Ended(Work& w);
  Result<std::string> DependencyInput(const Ctx& ctx, const task::Subtask& sub);
  std::string TmpDir(std::string_view subtask_id) const;
  std::string CheckpointDir(std::string_view subtask_id) const;
  // Removes the subtask's temporary and checkpoint folders; the problems met.
  std::vector<std::string> ReclaimSubtask(std::string_view subtask_id);
  // Removes them where nobody waits for the outcome: a problem is logged.
  void Reclaim(std::string_view subtask_id);
  // The end of a subtask a user cancelled.
  void CancelledByUser(const task::Run& run, task::Subtask s);

  // ---- machine checks (checks.cpp)
  void RunVerify(Work& w);
  // A workbench task runs no check: false when the subtask has ended.
  bool CheckAllowed(Work& w);
  // The structural check of an accurate-route group; false when it does
  // not apply.
  bool CheckStructure(Work& w);
  void RunCheckCommand(Work& w);

  // ---- isolation warnings (isolation.cpp)
  void WarnIsolation(const Ctx& ctx, RunCtl& rc, const task::Subtask& s);

  Records& rec_;
  EngineSlot& engine_;
  WriteArbiter& writes_;
  std::shared_ptr<verify::Reader> verify_;
  const std::string data_dir_;
};

// The refusal of the budget gates for a candidate; empty when it passes.
std::string BudgetRefusal(const Gates& g, const task::Project& p, const task::Task& t, const task::Subtask& cand);
// The gates of a task's round (of the task alone with an empty round id);
// spend without a stated cost is priced from the catalog.
Gates ComputeGates(store::Store& st, const provider::Catalog& catalog, const Ctx& ctx, const task::Project& p,
                   const task::Task& t, std::string_view run_id);

// The rounds in memory and their life: starting, the round's thread with its
// phases, the closing phase, stopping, shutting down and taking rounds up
// again after a restart; the round controls and the status view.
class Round {
 public:
  Round(Records& rec, Planner& planner, Dispatcher& dispatcher, WriteArbiter& writes,
        std::shared_ptr<verify::Reader> verify)
      : rec_(rec), planner_(planner), dispatcher_(dispatcher), writes_(writes), verify_(std::move(verify)) {}

  // ---- lifecycle (lifecycle.cpp)
  Result<task::Run> StartRound(const Ctx& ctx, std::string_view task_id, std::string_view prompt);
  zek::Status StopRound(std::string_view run_id);
  std::optional<task::Run> ActiveRun(std::string_view task_id);
  bool HasActiveRunInProject(const Ctx& ctx, std::string_view project_id);
  Result<int64_t> Recover(const Ctx& ctx);
  void Shutdown();
  void Wait();

  // ---- controls and status (controls.cpp)
  zek::Status SetPaused(std::string_view run_id, bool paused);
  Result<task::Subtask> Cancel(const Ctx& ctx, std::string_view subtask_id);
  Result<task::Subtask> Retry(const Ctx& ctx, std::string_view subtask_id);
  Result<RoundStatus> Status(const Ctx& ctx, std::string_view task_id);

 private:
  void Launch(std::string_view start, const task::Run& r);
  // Starts the thread of a round already entered in the maps.
  void StartThread(const std::shared_ptr<RunCtl>& rc, std::string start);
  // Under the map lock, once the task's round left the maps: its next
  // deferred round, entered in the maps; null when there is none or
  // Shutdown began.
  std::shared_ptr<RunCtl> TakeDeferredLocked(const std::string& task_id);
  void Execute(RunCtl& rc, std::string_view start);
  // Joins the threads of rounds that have finished.
  void ReapThreads(bool all);
  std::shared_ptr<RunCtl> FindRun(std::string_view run_id);
  // The closing phase (closing.cpp).
  void CloseRound(RunCtl& rc, const provider::Channel& channel, const task::Project& p, const task::Task& t,
                  const provider::Binding& lead);
  // Arbitration on the accurate route; false when it stopped the round.
  bool Arbitrate(RunCtl& rc, const provider::Channel& channel, const task::Project& p, const task::Task& t,
                 const provider::Binding& lead, std::string& report);

  Records& rec_;
  Planner& planner_;
  Dispatcher& dispatcher_;
  WriteArbiter& writes_;
  std::shared_ptr<verify::Reader> verify_;

  std::mutex mu_;                                        // the map lock: runs_, by_task_, deferred_, stopping_
  std::mutex start_mu_;                                  // one whole StartRound
  std::map<std::string, std::shared_ptr<RunCtl>> runs_;  // round id → control
  std::map<std::string, std::string> by_task_;           // task id → round id
  // Stored active rounds Recover found behind a round of their task in
  // memory, oldest first: each is taken up when the one before it ends.
  std::map<std::string, std::deque<task::Run>> deferred_;
  bool stopping_ = false;  // Shutdown began: nothing more is taken up
  WaitGroup wg_;           // round threads
  std::mutex threads_mu_;
  std::vector<std::pair<std::shared_ptr<RunCtl>, std::thread>> threads_;  // kept until joined
};

// The orchestrator's parts, each over only what it needs.
struct Impl {
  Impl(store::Store& s, std::shared_ptr<engine::Runner> r, std::shared_ptr<Emitter> e,
       std::shared_ptr<verify::Reader> v, std::string dir, Options o);

  Records records;
  EngineSlot engine;
  WriteArbiter writes;
  Planner planner;
  Dispatcher dispatcher;
  Round round;
};

}  // namespace zek::orchestrator::detail
