// The orchestrator's inner state and operations, shared by its files: the
// round and subtask control records, and one declaration per operation,
// each defined in the file of its subject (lifecycle, lead, planning, gates,
// decide, dispatch, worker, writes, checks, closing, arbitration, controls).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  task::Run snapshot();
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
Spend estimateSpend(const std::vector<ledger::Entry>& entries);

// True when the error's text, in lower case, holds "locked" or "busy".
bool isBusy(const zek::Error& err);
// The label of a route in prompts and notes.
std::string routeLabel(std::string_view route);
// The user prompt of the planning call.
std::string planPrompt(std::string_view goal, std::string_view history, std::string_view trail, std::string_view route,
                       int64_t max_items);
// The system text of the planning call.
std::string planSystem(int64_t max_items);

// A round note: kind "note", origin role "orchestrator", no evidence, no cost.
trail::Entry noteEntry(std::string text);
// The origin of a subtask's entries: its binding and channel, with the
// given role.
trail::Origin subtaskOrigin(const task::Subtask& s, std::string_view role);
// A trail entry of the given kind about a subtask, from its origin.
trail::Entry subtaskEntry(std::string_view kind, std::string conclusion, const task::Subtask& s,
                          std::string_view role = "worker");

// One evidence item naming each path.
json::List<trail::Evidence> pathEvidence(const std::vector<std::string>& paths);

// The lead's arbitration answer checked against the groups.
Result<std::vector<ArbitrationChoice>> parseArbitration(std::string_view answer,
                                                        const std::vector<ArbitrationGroup>& groups);
// The write commit of the group's chosen candidate.
store::WriteCommit makeWriteCommit(const ArbitrationGroup& g, const ArbitrationCandidate& c);
// The commit's receipts, else its one receipt.
std::vector<writegate::Receipt> commitReceipts(const store::WriteCommit& c);

// What an arbitration stopped after its batch began adds to the failure:
// the state its files were left in.
struct BatchNote {
  std::string Text;
};

// The closing call's texts.
std::string closeSystem(std::string_view route, bool lacks_check);
std::string closePrompt(std::string_view goal, std::string_view digest);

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
};
struct AlertEvent {
  std::string TaskID, RunID, SubtaskID, Message;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &AlertEvent::TaskID), json::F("runId", &AlertEvent::RunID),
                      json::F("subtaskId", &AlertEvent::SubtaskID), json::F("message", &AlertEvent::Message)};
  }
};
struct LeadQuotaEvent {
  std::string TaskID, RunID, Reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &LeadQuotaEvent::TaskID), json::F("runId", &LeadQuotaEvent::RunID),
                      json::F("reason", &LeadQuotaEvent::Reason)};
  }
};

struct Impl {
  Impl(store::Store& s, std::shared_ptr<engine::Runner> r, std::shared_ptr<Emitter> e,
       std::shared_ptr<verify::Reader> v, std::string dir, Options o);

  store::Store& st;
  std::shared_ptr<Emitter> events;
  std::shared_ptr<verify::Reader> verify;
  const std::string dataDir;
  const Options opts;

  std::mutex mu;                                        // the map lock: runs and byTask
  std::mutex dispatchMu;                                // gate evaluation and claims, Cancel and Retry
  std::mutex startMu;                                   // one whole StartRound
  std::map<std::string, std::shared_ptr<RunCtl>> runs;  // round id → control
  std::map<std::string, std::string> byTask;            // task id → round id
  WaitGroup wg;                                         // round threads
  std::mutex threadsMu;
  std::vector<std::pair<std::shared_ptr<RunCtl>, std::thread>> threads;  // kept until joined

  // ---- engine (lead.cpp)
  std::shared_ptr<engine::Runner> runner();
  void setRunner(std::shared_ptr<engine::Runner> r);
  std::mutex runnerMu;
  std::shared_ptr<engine::Runner> runner_;

  // ---- events
  template <typename T>
  void emit(std::string_view event, const T& payload) {
    events->Emit(event, json::Write(payload));
  }
  void emitRound(const task::Run& r);

  // ---- lifecycle (lifecycle.cpp)
  Result<task::Run> startRound(const Ctx& ctx, std::string_view task_id, std::string_view prompt);
  void launch(std::string_view start, const task::Run& r);
  void execute(RunCtl& rc, std::string_view start);
  bool transition(RunCtl& rc, std::string_view target);
  void failRun(RunCtl& rc, const std::string& reason);
  void cancelRun(RunCtl& rc, const std::string& reason);
  void finishPending(std::string_view run_id, std::string_view state, const std::string& message);
  zek::Status stopRound(std::string_view run_id);
  std::optional<task::Run> activeRun(std::string_view task_id);
  bool hasActiveRunInProject(const Ctx& ctx, std::string_view project_id);
  Result<int64_t> recover(const Ctx& ctx);
  void shutdown();
  void wait();
  // Joins the threads of rounds that have finished.
  void reapThreads(bool all);

  // ---- hooks with their defaults, lead calls and records (lead.cpp)
  Result<Egressed> egress(const Ctx& ctx, const task::Project& p, const engine::Input& in);
  provider::Binding lead(const Ctx& ctx, const task::Project& p, const task::Task& t);
  LeadReply callLead(RunCtl& rc, const LeadCall& call);
  ledger::Entry record(const Ctx& ctx, std::string_view subtask_id, std::string_view role, std::string_view channel,
                       const task::Project& p, const task::Task& t, const task::Run& r, const provider::Binding& b,
                       const engine::Usage& u);
  void addTrail(const Ctx& ctx, std::string_view task_id, std::string_view run_id, std::string_view subtask_id,
                trail::Entry tmpl);
  // A round note of the round.
  void note(const Ctx& ctx, const task::Run& r, std::string text);
  provider::Channel channelOf(const Ctx& ctx, std::string_view account_id);

  // ---- planning (planning.cpp)
  bool plan(RunCtl& rc, const provider::Channel& channel, const task::Project& p, const task::Task& t,
            const provider::Binding& lead);
  std::string history(const Ctx& ctx, std::string_view task_id);
  Result<std::vector<Candidate>> candidates(const Ctx& ctx);
  Result<std::vector<task::Subtask>> expand(const Plan& plan, std::string_view route,
                                            const std::vector<Candidate>& pool);

  // ---- binding decisions (decide.cpp)
  zek::Status decideBindings(const Ctx& ctx, RunCtl& rc, std::vector<task::Subtask>& subs,
                             const std::vector<Candidate>& pool);

  // ---- gates (gates.cpp)
  Gates gates(const Ctx& ctx, const task::Project& p, const task::Task& t, std::string_view run_id);
  PlanLimits limits(const Ctx& ctx, const task::Project& p, const task::Task& t, std::string_view route,
                    int64_t vendors);

  // ---- controlled writes (writes.cpp)
  Result<std::vector<std::string>> writeScope(const Ctx& ctx, const task::Project& p);
  // Nothing when the path is exactly one of the write scope's; the scope's
  // error, or "write permission absent or revoked".
  zek::Status hasWritePermission(const Ctx& ctx, std::string_view path, const task::Project& p);
  // The absolute path of a batch journal in the data directory.
  std::string journalPath(std::string_view batch_id) const;
  Result<WriteSession> prepareWrite(const Ctx& ctx, const std::string& tmp, const task::Project& p,
                                    const task::Subtask& sub);
  // A write gate on the project's root with the paths as allow-list.
  Result<writegate::Gate> openGate(const task::Project& p, const std::vector<std::string>& paths) const;
  // Settles the batch the previous attempt of a writing subtask left behind:
  // true when a committed batch was taken over (the subtask is recorded
  // "done"), false when the subtask is to run; the failure message.
  Result<bool> settlePreviousBatch(const Ctx& ctx, const task::Run& run, const task::Project& p, task::Subtask& sub);
  // Checks a worker's file proposal and stages it (accurate route) or
  // applies it as one batch.
  zek::Status handleProposal(const Ctx& ctx, const task::Run& run, const task::Project& p, WriteSession& ws,
                             const task::Subtask& sub, std::string_view raw);

  // ---- dispatch (dispatch.cpp)
  bool dispatchAndCollect(RunCtl& rc, const task::Project& p, const task::Task& t);
  void requeueInterrupted(const Ctx& ctx, RunCtl& rc);
  // The refusal of the budget gates for a candidate; empty when it passes.
  static std::string budgetRefusal(const Gates& g, const task::Project& p, const task::Task& t,
                                   const task::Subtask& cand);

  // ---- subtasks (worker.cpp)
  std::string tmpDir(std::string_view subtask_id) const;
  std::string checkpointDir(std::string_view subtask_id) const;
  // Runs a claimed subtask to its end; every outcome is stored and announced.
  void runSubtask(RunCtl& rc, const Ctx& ctx, SubCtl& sc, const task::Project& p, const task::Task& t,
                  task::Subtask sub);
  Result<std::string> dependencyInput(const Ctx& ctx, const task::Subtask& sub);
  // Removes the subtask's temporary and checkpoint folders; the problems met.
  std::vector<std::string> reclaimSubtask(std::string_view subtask_id);
  // Removes them where nobody waits for the outcome: a problem is logged.
  void reclaim(std::string_view subtask_id);
  // Stores the subtask (never cancelled) and announces it.
  void finishSubtask(const task::Subtask& s);
  // The end of a subtask a user cancelled.
  void cancelledByUser(const task::Run& run, task::Subtask s);
  // The subtask's context ended: a user's cancellation is recorded; the end
  // of the whole round only reclaims the folders and leaves the subtask to
  // the round.
  void subtaskEnded(const task::Run& run, const SubCtl& sc, const task::Subtask& s);

  // ---- controls and status (controls.cpp)
  zek::Status setPaused(std::string_view run_id, bool paused);
  Result<task::Subtask> cancel(const Ctx& ctx, std::string_view subtask_id);
  Result<task::Subtask> retry(const Ctx& ctx, std::string_view subtask_id);
  Result<RoundStatus> status(const Ctx& ctx, std::string_view task_id);
  std::shared_ptr<RunCtl> findRun(std::string_view run_id);

  // ---- machine checks (checks.cpp)
  void runVerify(RunCtl& rc, const Ctx& ctx, SubCtl& sc, const task::Project& p, const task::Task& t,
                 task::Subtask sub);

  // ---- isolation warnings (isolation.cpp)
  void warnIsolation(const Ctx& ctx, RunCtl& rc, const task::Subtask& s);

  // ---- candidate groups (groups.cpp)
  // The structural check of a verify subtask's group: the check record's
  // JSON text; nothing when the check does not apply (no worker of the
  // group writes). An error means it applies and failed.
  Result<std::optional<std::string>> verifyAccWriteGroup(const Ctx& ctx, std::string_view run_id,
                                                         const task::Subtask& v);
  Result<std::vector<ArbitrationGroup>> arbitrationGroups(const Ctx& ctx, std::string_view run_id);
  // The arbitration report (report.cpp).
  Result<orchestrator::ArbitrationReport> arbitrationReport(const Ctx& ctx, std::string_view run_id);

  // ---- arbitration (arbitration.cpp): the report text. An error met once
  // the batch is under way carries a BatchNote.
  Result<std::string> arbitrateWrites(RunCtl& rc, const provider::Channel& channel, const task::Project& p,
                                      const task::Task& t, const provider::Binding& lead);

  // ---- closing (closing.cpp)
  void closeRound(RunCtl& rc, const provider::Channel& channel, const task::Project& p, const task::Task& t,
                  const provider::Binding& lead);
};

}  // namespace zek::orchestrator::detail
