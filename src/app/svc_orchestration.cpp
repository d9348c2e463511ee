// OrchestrationService: the page's controls of rounds. Each asks the owner
// check by task, round or subtask first and passes its answer (a refusal,
// or a round or subtask not found) on unchanged; the orchestrator's own
// refusals reach the page converted by wrap.
//
// StartRound decides under the core's workbench lock, as the chat send and
// the workbench start do, whether the task is free.
#include <mutex>
#include <string>

#include "app/core.h"
#include "app/errors.h"
#include "app/service.h"
#include "app/tasks.h"
#include "app/workbench_service.h"
#include "base/text.h"
#include "management/agent.h"
#include "orchestrator/orchestrator.h"
#include "store/rounds.h"
#include "store/store.h"

namespace zek::app {

namespace {

inline constexpr std::string_view kNoEngine = "engine not connected: no vendor CLI on PATH (or ZEK_ENGINE=none)";

Result<orchestrator::RoundStatus> Status(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  return c.Orch().Status(ctx, task_id);
}

Result<json::List<task::Run>> Runs(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto runs = ZEK_TRY(store::ListRuns(c.Store(), ctx, task_id));
  if (runs.IsNull()) runs.SetEmpty();
  return runs;
}

Result<orchestrator::ArbitrationReport> Arbitration(Core& c, const Ctx& ctx, std::string run_id) {
  ZEK_TRY(bare(WorkbenchRunOwner(c, ctx, run_id)));
  return c.Orch().ArbitrationReport(ctx, run_id);
}

zek::Status Pause(Core& c, const Ctx& ctx, std::string run_id) {
  ZEK_TRY(bare(WorkbenchRunOwner(c, ctx, run_id)));
  return c.Orch().Pause(run_id);
}

zek::Status Resume(Core& c, const Ctx& ctx, std::string run_id) {
  ZEK_TRY(bare(WorkbenchRunOwner(c, ctx, run_id)));
  return c.Orch().Resume(run_id);
}

Result<task::Subtask> Cancel(Core& c, const Ctx& ctx, std::string subtask_id) {
  ZEK_TRY(bare(WorkbenchSubtaskOwner(c, ctx, subtask_id)));
  return c.Orch().Cancel(ctx, subtask_id);
}

Result<task::Subtask> Retry(Core& c, const Ctx& ctx, std::string subtask_id) {
  ZEK_TRY(bare(WorkbenchSubtaskOwner(c, ctx, subtask_id)));
  return c.Orch().Retry(ctx, subtask_id);
}

Result<task::Run> StartRound(Core& c, const Ctx& ctx, std::string task_id, std::string prompt) {
  std::lock_guard l(c.Workbench().Mu());
  ZEK_TRY(RequireIndependentTask(c, ctx, task_id));
  if (auto agent = c.ManagementAgent()) ZEK_TRY(bare(agent->CheckM1()));
  if (text::TrimSpace(prompt).empty()) return Fail(CodeError(kInvalidArgument, "empty prompt"));
  if (!c.Engine().Connected()) return Fail(CodeError(kEngineNotConnected, std::string(kNoEngine)));
  return c.Orch().StartRound(ctx, task_id, prompt);
}

}  // namespace

void RegisterOrchestrationService(ServiceBuilder& s) {
  s.Method("Status", Status);
  s.Method("Runs", Runs);
  s.Method("Arbitration", Arbitration);
  s.Method("Pause", Pause);
  s.Method("Resume", Resume);
  s.Method("Cancel", Cancel);
  s.Method("Retry", Retry);
  s.Method("StartRound", StartRound);
}

}  // namespace zek::app
