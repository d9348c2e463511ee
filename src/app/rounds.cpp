/*
 * Finds and runs the decision model, turns a project's write policy into a list of paths, gates
 * and records the model calls of a workflow, and runs its evidence round. Calls and evidence
 * rounds both lean on the store's workflow actions: an action is begun before the work and
 * finished after it, so the stored state tells a repeated step what happened. WorkbenchM1 starts a
 * round through the orchestrator, polls the stored run until it is terminal and writes the receipt
 * that a repeat reads back. Finishing uses a fresh context, so that a cancelled caller can still
 * leave a recorded outcome.
 */
#include "app/rounds.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "app/accounts.h"
#include "app/core.h"
#include "app/errors.h"
#include "app/hooks.h"
#include "app/tasks.h"
#include "app/workbench.h"
#include "base/cleanup.h"
#include "base/codec.h"
#include "base/log.h"
#include "decision/decision.h"
#include "orchestrator/orchestrator.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "platform/rootfs.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/workflows.h"
#include "task/rounds.h"
#include "workflow/scenes.h"
#include "writegate/writegate.h"

namespace zek::app {

namespace {

// The configuration path and whether the core's options named it.
struct ConfigPath {
  std::string Path;
  bool Named = false;
};

// The flag travels with the path because a missing file means different things: at the default
// place nothing is configured, at a named place it is a failure.
ConfigPath ResolveConfig(const Core& c) {
  const std::string& named = c.Options().TesslyConfig;
  if (!named.empty()) return {named, true};
  return {c.DataDir() + "/tessly.json", false};
}

// Follows symbolic links, so a dangling link counts as missing. Directories count as existing, and
// a stat that fails for another reason, such as a parent that may not be searched, counts as
// missing too.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One project's entry of the write policy.
struct PolicyEntry {
  std::string Root;
  json::List<std::string> Paths;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("root", &PolicyEntry::Root), json::F("paths", &PolicyEntry::Paths)};
  }
};

struct WritePolicy {
  std::map<std::string, PolicyEntry> Projects;

  static constexpr auto JsonFields() { return std::tuple{json::F("projects", &WritePolicy::Projects)}; }
};

// The policy file's bytes, one more than the limit at most; nothing when
// there is no file.
Result<std::optional<std::string>> ReadPolicy(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; it changes
  // nothing for a regular file.
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // Copied at once, since later library calls may overwrite errno. Only ENOENT means "no
    // policy"; a file that exists but may not be opened must fail rather than look like an empty
    // scope.
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return Fail(platform::PathError("open", path, err));
  }
  auto bytes = ZEK_TRY(platform::ReadUpTo(fd.get(), kMaxWritePolicyBytes + 1, path));
  return std::optional<std::string>(std::move(bytes));
}

// Whether the binding names the same engine on the same account as one the
// workflow authorized.
bool SameEngine(const provider::Binding& a, const provider::Binding& b) {
  return a.Vendor == b.Vendor && a.Model == b.Model && a.AccountID == b.AccountID;
}

// The workflow's own binding passes even when the scope's models do not list it.
bool Authorized(const workflow::Snapshot& s, const provider::Binding& b) {
  if (SameEngine(s.Binding, b)) return true;
  for (const auto& m : s.Scope.Models) {
    if (SameEngine(m, b)) return true;
  }
  return false;
}

// The receipt of an evidence round that could not start, or was stopped.
struct RoundError {
  std::string Error;
  static constexpr auto JsonFields() { return std::tuple{json::F("error", &RoundError::Error)}; }
};
struct RoundInterrupted {
  std::string Error;
  std::string RunID;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("error", &RoundInterrupted::Error), json::F("runId", &RoundInterrupted::RunID)};
  }
};

inline constexpr std::string_view kActionOrchestration = "orchestration";

// A round summary the model step may take.
Result<std::string> Usable(std::string summary) {
  // Counts bytes, not characters. Fresh and repeated steps both come through here, so a summary of
  // 65,537 bytes gives the same refusal each time although its action is stored as succeeded.
  if (summary.size() > kMaxEvidenceSummary) return Fail(Error("P2_CONTEXT_LIMIT"));
  return summary;
}

}  // namespace

// ---- the decision model

std::string TesslyConfigPath(const Core& c) { return ResolveConfig(c).Path; }

Result<orchestrator::Trace> TesslyDecision(Core& c, const Ctx& ctx, std::string_view question,
                                           const std::vector<orchestrator::Choice>& choices) {
  ConfigPath where = ResolveConfig(c);
  auto cfg = decision::ReadConfig(where.Path);
  if (!cfg) {
    if (!where.Named && platform::IsNotExist(cfg.error())) return Fail(orchestrator::ErrDecisionNotConfigured);
    return Fail(cfg.error());
  }
  return cfg->Choose(ctx, question, choices);
}

std::string TesslyStatus(const Core& c) {
  ConfigPath where = ResolveConfig(c);
  auto cfg = decision::ReadConfig(where.Path);
  if (!cfg) {
    if (!where.Named && platform::IsNotExist(cfg.error())) return "rules";
    return "invalid";
  }
  // A configuration can read well and still name a path that is gone, so each is looked up on
  // disk. The model is not run, so a "tessly-" status does not promise that a decision will
  // succeed.
  for (const std::string* p : {&cfg->Python, &cfg->Script, &cfg->Source, &cfg->Checkpoint}) {
    if (!Exists(*p)) return "invalid";
  }
  return "tessly-" + cfg->Device;
}

// ---- the write policy

Result<std::vector<std::string>> M1WriteScope(Core& c, const Ctx&, const task::Project& p) {
  auto bytes = ZEK_TRY(ReadPolicy(c.DataDir() + "/" + std::string(kWritePolicyFile)));
  if (!bytes) return std::vector<std::string>{};
  // Checked before parsing: a longer file was cut at 65,537 bytes, and parsing the cut text would
  // blame the JSON instead of the size.
  if (bytes->size() > kMaxWritePolicyBytes) return Fail(Error("write policy too large"));
  WritePolicy policy;
  ZEK_TRY(json::Read(*bytes, policy));
  auto it = policy.Projects.find(p.ID);
  if (it == policy.Projects.end()) return std::vector<std::string>{};
  const PolicyEntry& entry = it->second;
  if (!entry.Root.starts_with('/') || platform::CleanPath(entry.Root) != platform::CleanPath(p.RootPath)) {
    return Fail(Errorf("write policy root differs from project {}", p.ID));
  }
  std::vector<std::string> paths;
  paths.reserve(entry.Paths.size());
  for (const auto& path : entry.Paths) {
    // One refused path fails the whole call, so the caller gets no shortened list.
    ZEK_TRY(writegate::ValidatePath(path));
    paths.push_back(path);
  }
  return paths;
}

// ---- round calls of workbench tasks

std::string M1CallActionID(std::string_view call_id) { return "m1call-" + workflow::ResultHash(call_id); }

Status WorkflowBeforeCall(Core& c, const Ctx& ctx, const task::Task& t, const provider::Binding& b,
                          std::string_view call_id) {
  store::Store& st = c.Store();
  auto s = store::Workflow(st, ctx, t.ID);
  if (!s) {
    // No workflow means nothing to enforce or record. Any other store error blocks the call, since
    // it leaves open whether a workflow exists.
    if (Is(s.error(), store::kNotFound)) return Ok();
    return Fail(s.error());
  }
  ZEK_TRY(WorkbenchOwner(c, ctx, t.ID));
  // The hash is recomputed from the current snapshot, so changing a hashed part, such as the goal,
  // voids the grant without anyone revoking it.
  if (s->State != workflow::kWorking || !s->Grant || s->Grant->ScopeHash != s->ScopeHash()) {
    return Fail(workflow::ErrScope);
  }
  if (!Authorized(*s, b)) return Fail(workflow::ErrScope);
  // Looked up now and not taken from the grant, so an account that left the "api" channel after
  // the authorization is refused.
  if (c.Accounts().ChannelOf(b.AccountID) != provider::kChannelAPI) return Fail(workflow::ErrScope);
  auto p = ZEK_TRY(store::GetProject(st, ctx, t.ProjectID));
  if (p.RootPath != s->Root || p.WorkMode != s->WorkMode) return Fail(workflow::ErrScope);
  ZEK_TRY(Phase2Preflight(c, ctx, p, t, b));
  // Comes last so that a call refused above takes no place in the limit. With a limit of 2, two
  // call ids begin and a third gets kCallLimit.
  auto begun = ZEK_TRY(store::BeginWorkflowAction(st, ctx, t.ID, M1CallActionID(call_id), store::kActionModel,
                                                  workflow::ResultHash(b), s->Scope.MaxCalls));
  if (!begun.Started) return Fail(store::kCallLimit);
  return Ok();
}

void WorkflowAfterCall(Core& c, const Ctx&, const task::Task& t, std::string_view call_id, const engine::CallResult& r,
                       const zek::Error& err) {
  const Ctx bg;  // the action is finished also after a cancellation
  if (!store::WorkflowState(c.Store(), bg, t.ID)) return;
  // Unfinished, the action still counts against the limit; the call itself
  // is over either way.
  LogDropped(store::FinishWorkflowAction(c.Store(), bg, t.ID, M1CallActionID(call_id),
                                         err ? store::kActionFailed : store::kActionSucceeded,
                                         CallReceipt{r.Usage, r.Elapsed}),
             "rounds: finish the call action");
}

// ---- the evidence round

std::string M1RoundActionID(int64_t revision) { return "m1-round-" + std::to_string(revision); }

Result<std::string> WorkbenchM1(Core& c, const Ctx& ctx, std::string_view prompt, const workflow::Snapshot& s) {
  store::Store& st = c.Store();
  const std::string action = M1RoundActionID(s.Revision);
  // The prompt's hash is the action's fingerprint, so the same revision asked with another prompt
  // fails as a conflict instead of getting the old summary.
  auto begun = ZEK_TRY(
      store::BeginWorkflowAction(st, ctx, s.TaskID, action, kActionOrchestration, workflow::ResultHash(prompt), 0));
  if (!begun.Started) {
    // The step ran before at this revision: its round is not run twice.
    if (begun.Action.State != store::kActionSucceeded) return Fail(Error("P2_M1_INTERRUPTED"));
    // This method marks the action succeeded only together with a RoundReceipt, so the stored text
    // has that shape here.
    auto receipt = ZEK_TRY(json::Decode<RoundReceipt>(begun.Action.Receipt));
    return Usable(std::move(receipt.Summary));
  }

  std::string instruction(kEvidenceInstruction);
  instruction += '\n';
  instruction += prompt;
  auto run = c.Orch().StartRound(ctx, s.TaskID, instruction);
  if (!run) {
    // The round's own failure is the one to report.
    LogDropped(store::FinishWorkflowAction(st, Ctx(), s.TaskID, action, store::kActionFailed,
                                           RoundError{WorkbenchErrorText(run.error())}),
               "rounds: finish the failed round action");
    return Fail(run.error());
  }

  bool ended = false;
  // Runs on every way out from here on, but acts only if ctx is done and the round was not seen to
  // end. That covers both the end of the loop and a store read that fails because ctx ended.
  Cleanup stop([&] {
    if (ended || !ctx.Done()) return;
    // Stopping a round that ended meanwhile fails harmlessly; an action
    // left unfinished makes the next step answer P2_M1_INTERRUPTED.
    (void)c.Orch().StopRound(run->ID);
    LogDropped(store::FinishWorkflowAction(st, Ctx(), s.TaskID, action, store::kActionFailed,
                                           RoundInterrupted{"P2_INTERRUPTED", run->ID}),
               "rounds: finish the interrupted round action");
  });
  while (!ctx.WaitFor(kEvidencePoll)) {
    auto now = ZEK_TRY(store::GetRun(st, ctx, run->ID));
    if (!task::Terminal(now.State)) continue;
    // Set before the action is finished below; otherwise a ctx ending just then would make the
    // cleanup stop the round and report an interruption.
    ended = true;
    // A terminal run may also be failed or cancelled; only kRunDone makes the action succeed.
    bool done = now.State == task::kRunDone;
    // The step answers from the round itself; an action left unfinished
    // only keeps a repeated step from taking its summary.
    LogDropped(
        store::FinishWorkflowAction(st, Ctx(), s.TaskID, action, done ? store::kActionSucceeded : store::kActionFailed,
                                    RoundReceipt{now.ID, now.Summary, now.Failure}),
        "rounds: finish the round action");
    if (!done) return Fail(Error("P2_M1_FAILED"));
    return Usable(std::move(now.Summary));
  }
  return Fail(ctx.Err());
}

ZEK_JSON_CODEC_DEFINE(CallReceipt)
ZEK_JSON_CODEC_DEFINE(RoundReceipt)

}  // namespace zek::app
