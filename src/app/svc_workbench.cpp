// WorkbenchService: the page's side of the workbench. Preferences and
// per-task drafts; a task's workflow, its events and what this machine can
// deliver; and the three calls that change a workflow: Start, Command and
// Reconcile. Every method that names a task applies the owner check first
// (its refusal reaches the page unchanged); other refusals are bare "P2_"
// codes, which the page receives as ZEK_INVALID_ARGUMENT.
//
// Start, Command and Reconcile decide under the core's workbench lock, so
// that no chat send or round start slips between their checks and their
// store. What reads whole files (hashing check programs and media) runs
// before the lock; what needs the store (task, pre-flight, sources, model
// pool) runs under it but before the store's write transaction, whose step
// only puts the result in place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/chat.h"
#include "app/core.h"
#include "app/egress.h"
#include "app/errors.h"
#include "app/service.h"
#include "app/tasks.h"
#include "app/workbench.h"
#include "artifact/artifact.h"
#include "base/cleanup.h"
#include "base/codec.h"
#include "mailnet/smtp.h"
#include "orchestrator/orchestrator.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/workflows.h"
#include "workflow/workflow.h"
#include "writegate/writegate.h"

namespace zek::app {

namespace {

namespace wf = workflow;

constexpr std::string_view kScenes[] = {wf::kSceneCoding, wf::kSceneKnowledge, wf::kSceneSupport, wf::kSceneSales,
                                        wf::kSceneVideo};
constexpr size_t kMaxFavorites = 10;

struct WorkbenchPreferences {
  std::string View = "free";  // "free", "expert" or "assistant"
  std::string Scene = std::string(wf::kSceneCoding);
  json::List<std::string> Favorites{std::string(wf::kSceneCoding), std::string(wf::kSceneKnowledge),
                                    std::string(wf::kSceneSupport), std::string(wf::kSceneSales),
                                    std::string(wf::kSceneVideo)};
  static constexpr auto JsonFields() {
    return std::tuple{json::F("view", &WorkbenchPreferences::View), json::F("scene", &WorkbenchPreferences::Scene),
                      json::F("favorites", &WorkbenchPreferences::Favorites)};
  }
};

bool IsScene(std::string_view s) {
  for (auto scene : kScenes) {
    if (s == scene) return true;
  }
  return false;
}

// A refusal of the egress gate for a task the user has not confirmed is
// answered as the chat answers it: the page asks and the user confirms.
Error NeedConfirm(Error err) {
  if (Is(err, kEgressNeedsConfirmation)) return CodeError(kNeedConfirm, std::string(kEgressNeedsConfirmation.Text()));
  return err;
}

Error Closed() { return CodeError(kBusy, std::string(kP2Closed)); }

std::string DraftKey(std::string_view task_id) { return std::string(kDraftSettingPrefix) + std::string(task_id); }

Result<WorkbenchPreferences> Preferences(Core& c, const Ctx& ctx) {
  WorkbenchPreferences prefs;
  auto stored = ZEK_TRY(c.Store().GetSetting(ctx, kPreferencesSetting, ""));
  if (stored.empty()) return prefs;
  ZEK_TRY(json::Read(stored, prefs));
  return prefs;
}

Status SavePreferences(Core& c, const Ctx& ctx, WorkbenchPreferences prefs) {
  bool ok = (prefs.View == "free" || prefs.View == "expert" || prefs.View == "assistant") && !prefs.Favorites.empty() &&
            prefs.Favorites.size() <= kMaxFavorites;
  bool scene_listed = false;
  for (size_t i = 0; ok && i < prefs.Favorites.size(); ++i) {
    const std::string& f = prefs.Favorites[i];
    ok =
        IsScene(f) && std::find(prefs.Favorites.begin(), prefs.Favorites.begin() + i, f) == prefs.Favorites.begin() + i;
    scene_listed = scene_listed || f == prefs.Scene;
  }
  if (!ok || !scene_listed) return Fail(wf::ErrInvalid);
  return c.Store().SetSetting(ctx, kPreferencesSetting, json::Write(prefs));
}

Result<std::string> Draft(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  ZEK_TRY(store::GetTask(c.Store(), ctx, task_id));
  return c.Store().GetSetting(ctx, DraftKey(task_id), "");
}

Status SaveDraft(Core& c, const Ctx& ctx, std::string task_id, std::string text) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  if (text.size() > kMaxDraftBytes) return Fail(wf::ErrInvalid);
  ZEK_TRY(store::GetTask(c.Store(), ctx, task_id));
  return c.Store().SetSetting(ctx, DraftKey(task_id), text);
}

Result<std::optional<wf::Snapshot>> Get(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto s = store::Workflow(c.Store(), ctx, task_id);
  if (!s) {
    if (Is(s.error(), store::kNotFound)) return std::optional<wf::Snapshot>();
    return Fail(s.error());
  }
  return std::optional<wf::Snapshot>(std::move(*s));
}

Result<json::List<store::WorkflowEvent>> Events(Core& c, const Ctx& ctx, std::string task_id, int64_t after) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto events = ZEK_TRY(store::WorkflowEvents(c.Store(), ctx, task_id, after));
  if (events.IsNull()) events.SetEmpty();
  return events;
}

Result<WorkbenchCapabilities> Capabilities(Core& c, const Ctx& ctx, std::string task_id) {
  auto caps = CapabilitiesOf(c, ctx, task_id);
  if (!caps && Is(caps.error(), ErrOwner)) return Fail(bare(caps.error()));
  return caps;
}

// ---- Start

// The scope of a start, prepared before the workbench lock (it hashes whole
// files) against the project root it was made for.
struct PreparedScope {
  std::string Root;
  Result<wf::Scope> Scope;
};

// Under the workbench lock, a task without workflow: whether the task is
// free, then the new workflow built in the order of the start's refusals.
Result<wf::Snapshot> NewWorkflow(Core& c, const Ctx& ctx, const WorkbenchStart& req,
                                 std::optional<PreparedScope> prepared) {
  store::Store& st = c.Store();
  auto t = ZEK_TRY(store::GetTask(st, ctx, req.TaskID));
  auto p = ZEK_TRY(store::GetProject(st, ctx, t.ProjectID));
  if (t.State != task::kStopped) return Fail(wf::ErrState);
  if (auto sub = store::TaskExecution(st, ctx, t.ID); sub) {
    return Fail(wf::ErrState);
  } else if (!Is(sub.error(), store::kNotFound)) {
    return Fail(sub.error());
  }
  if (c.Chat().Busy(t.ID) || c.Orch().HasActiveRunInProject(ctx, p.ID)) return Fail(wf::ErrState);
  const provider::Binding binding = EffectiveOf(c, ctx, p, t).Binding;
  if (auto ok = Phase2Preflight(c, ctx, p, t, binding); !ok) return Fail(NeedConfirm(ok.error()));
  if (req.Paths.size() > kMaxStartPaths) return Fail(wf::ErrInvalid);
  json::List<writegate::Snapshot> sources;
  if (!req.Paths.empty()) {
    auto gate = ZEK_TRY(writegate::Open(p.RootPath, std::vector<std::string>(req.Paths.begin(), req.Paths.end())));
    Cleanup close([&] { (void)gate.Close(); });  // only the root handle: nothing to lose
    for (const auto& path : req.Paths) {
      if (!IsTextSource(path)) return Fail(ReasonError(kP2SourceFormat));
      sources.push_back(ZEK_TRY(gate.Read(path)));
    }
  }
  auto s = ZEK_TRY(wf::New(t.ID, req.Scene, req.Goal, p.RootPath, binding, sources));
  s.Protocol = kWorkbenchProtocol;
  s.WorkMode = p.WorkMode;
  if (!prepared || prepared->Root != p.RootPath) {
    prepared = PreparedScope{p.RootPath, PrepareWorkbenchScope(c, ctx, p.RootPath, req)};
  }
  s.Scope = ZEK_TRY(std::move(prepared->Scope));
  Error models;
  if (p.WorkMode == task::kM1) {
    if (auto pool = Phase2Models(c, ctx)) {
      s.Scope.Models = std::move(*pool);
    } else {
      models = pool.error();
    }
  }
  if (s.Scene == wf::kSceneKnowledge && s.Sources.empty()) return Fail(ReasonError(kP2Citation));
  s.Owner = WorkbenchPerson(c).ID;
  if (models) return Fail(models);
  return s;
}

// A closing core answers before it reads anything (its store may be gone).
Status NotClosing(Core& c) {
  std::lock_guard l(c.Workbench().Mu());
  if (c.Workbench().ClosedLocked()) return Fail(Closed());
  return Ok();
}

Result<wf::Snapshot> Start(Core& c, const Ctx& ctx, WorkbenchStart req) {
  ZEK_TRY(NotClosing(c));
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, req.TaskID)));
  if (req.RequestID.empty() || req.RequestID.size() > store::kMaxRequestIDBytes) return Fail(wf::ErrInvalid);
  store::Store& st = c.Store();
  const std::string fingerprint = store::WorkflowFingerprint(req);
  // Hashing reads the check programs and media files whole: not under the
  // lock. A task with a workflow needs no scope (its start is a repeat or a
  // conflict).
  std::optional<PreparedScope> prepared;
  if (auto info = store::WorkflowListInfo(st, ctx, req.TaskID); !info && Is(info.error(), store::kNotFound)) {
    auto t = store::GetTask(st, ctx, req.TaskID);
    auto p = t ? store::GetProject(st, ctx, t->ProjectID) : Result<task::Project>(std::unexpected(t.error()));
    if (p) prepared = PreparedScope{p->RootPath, PrepareWorkbenchScope(c, ctx, p->RootPath, req)};
  }
  std::lock_guard l(c.Workbench().Mu());
  if (c.Workbench().ClosedLocked()) return Fail(Closed());
  std::optional<wf::Snapshot> built;
  if (auto info = store::WorkflowListInfo(st, ctx, req.TaskID); !info) {
    if (!Is(info.error(), store::kNotFound)) return Fail(info.error());
    built = ZEK_TRY(NewWorkflow(c, ctx, req, std::move(prepared)));
  }
  // With a stored workflow the store answers a repeat with it and anything
  // else with P2_CONFLICT, before the step runs.
  auto stored = ZEK_TRY(store::MutateWorkflow(st, ctx, req.TaskID, 0, req.RequestID, "start", fingerprint,
                                              [&](wf::Snapshot& w) -> Status {
                                                if (!built) return Fail(wf::ErrConflict);
                                                w = *built;
                                                return Ok();
                                              }));
  StartWorkbenchLocked(c, stored);
  return stored;
}

// ---- Command

// Marks the first pass of a command's mutation: the stored snapshot was
// read, the request is no repeat and its revision is current.
const Sentinel kFirstPass{"workbench: checks before the change"};

// Whether the command moves the workflow into a step that calls the model.
bool CallsModel(const wf::Snapshot& before, const wf::Command& cmd) {
  wf::Snapshot after = before;
  if (!wf::Apply(after, cmd)) return false;
  return after.State == wf::kUnderstanding || after.State == wf::kWorking;
}

// The checks a command needs before it changes the stored snapshot.
Status CommandChecks(Core& c, const Ctx& ctx, const wf::Snapshot& before, const wf::Command& cmd) {
  if (before.TaskID.empty()) return Ok();  // no workflow: the change itself refuses the command
  // Writing needs the write policy, when it is granted and again when the
  // changes are applied: a project whose root or work mode moved since
  // would otherwise strand the workflow in "applying".
  if ((cmd.Kind == wf::kAuthorize && cmd.Write) || cmd.Kind == wf::kApply) {
    if (auto ok = Phase2WritePolicy(c, ctx, before); !ok) return Fail(NeedConfirm(ok.error()));
    return Ok();
  }
  if (!CallsModel(before, cmd)) return Ok();
  auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, before.TaskID));
  auto p = ZEK_TRY(store::GetProject(c.Store(), ctx, t.ProjectID));
  if (auto ok = CloudEgressOK(c, p, t.ID); !ok && Is(ok.error(), kEgressNeedsConfirmation)) {
    return Fail(NeedConfirm(ok.error()));
  }
  return Ok();
}

Result<wf::Snapshot> Command(Core& c, const Ctx& ctx, wf::Command cmd) {
  ZEK_TRY(NotClosing(c));
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, cmd.TaskID)));
  std::lock_guard l(c.Workbench().Mu());
  if (c.Workbench().ClosedLocked()) return Fail(Closed());
  store::Store& st = c.Store();
  const std::string fingerprint = store::WorkflowFingerprint(cmd);
  std::optional<wf::Snapshot> before;
  auto step = [&](wf::Snapshot& w) -> Status {
    if (!before) {
      before = w;
      return Fail(kFirstPass);
    }
    return wf::Apply(w, cmd);
  };
  auto stored = store::MutateWorkflow(st, ctx, cmd.TaskID, cmd.Revision, cmd.RequestID, cmd.Kind, fingerprint, step);
  if (!stored && Is(stored.error(), kFirstPass)) {
    ZEK_TRY(CommandChecks(c, ctx, *before, cmd));
    stored = store::MutateWorkflow(st, ctx, cmd.TaskID, cmd.Revision, cmd.RequestID, cmd.Kind, fingerprint, step);
  }
  if (!stored) return Fail(stored.error());
  if (stored->State == wf::kPaused || stored->State == wf::kCancelled) c.Workbench().CancelJobLocked(cmd.TaskID);
  EmitWorkbenchChanged(c, cmd.TaskID, stored->Revision);
  StartWorkbenchLocked(c, *stored);
  return std::move(*stored);
}

// ---- Reconcile

Result<wf::Snapshot> Reconcile(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  std::lock_guard l(c.Workbench().Mu());
  auto s = ZEK_TRY(store::Workflow(c.Store(), ctx, task_id));
  if (s.State != wf::kApplying) return Fail(wf::ErrState);
  StartWorkbenchLocked(c, s);
  return s;
}

// ---- delivery

Result<json::List<store::WorkflowAction>> Actions(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto actions = ZEK_TRY(store::WorkflowActions(c.Store(), ctx, task_id));
  if (actions.IsNull()) actions.SetEmpty();
  return actions;
}

Status ConfigureMail(Core& c, const Ctx&, mailnet::SMTPConfig config) {
  return mailnet::ConfigureSMTP(c.DataDir() + "/" + std::string(kMailFolder), config);
}

constexpr size_t kMinEvidenceBytes = 10, kMaxEvidenceBytes = 1000;

Result<wf::Snapshot> ConfirmMailReceipt(Core& c, const Ctx& ctx, std::string task_id, int64_t revision,
                                        std::string request_id, std::string message_id, std::string evidence) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  if (evidence.size() < kMinEvidenceBytes || evidence.size() > kMaxEvidenceBytes) return Fail(wf::ErrInvalid);
  const std::string fingerprint = wf::ResultHash(std::vector<std::string>{message_id, evidence});
  auto stored = ZEK_TRY(store::MutateWorkflow(c.Store(), ctx, task_id, revision, request_id, "manual_mail_receipt",
                                              fingerprint, [&](wf::Snapshot& w) -> Status {
                                                if (w.State != wf::kReview || w.Artifacts.empty())
                                                  return Fail(wf::ErrState);
                                                wf::Fulfillment& f = w.Artifacts.back().Fulfillment;
                                                if (message_id.empty() || f.MessageID != message_id ||
                                                    f.Error != mailnet::kCodeMailUnknown) {
                                                  return Fail(wf::ErrState);
                                                }
                                                f.Sent = true;
                                                f.Error.clear();
                                                f.ReceiptEvidence = evidence;
                                                w.Error.clear();
                                                return Ok();
                                              }));
  EmitWorkbenchChanged(c, task_id, stored.Revision);
  return stored;
}

// The record of a stored file of an artifact: the owner check, then the
// version and the name against the workflow.
Result<wf::File> StoredFile(Core& c, const Ctx& ctx, const std::string& task_id, int64_t version,
                            const std::string& name, bool bad_offset = false) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto s = ZEK_TRY(store::Workflow(c.Store(), ctx, task_id));
  if (bad_offset || version < 1 || version > static_cast<int64_t>(s.Artifacts.size())) return Fail(wf::ErrInvalid);
  for (const auto& f : s.Artifacts[static_cast<size_t>(version - 1)].Fulfillment.Files) {
    if (f.Name == name) return f;
  }
  return Fail(store::kNotFound);
}

// Creates the file at path, which must not exist (mode 0600), with the
// content flushed to disk. An existing path is never overwritten.
Status WriteNewFile(const std::string& path, std::string_view content) {
  platform::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Fail(ReasonError(kP2ExportExists));
  ZEK_TRY(platform::WriteAll(fd.get(), content, path));
  if (::fsync(fd.get()) != 0) return Fail(platform::PathError("sync", path, errno));
  return fd.Close(path);
}

Result<bool> ExportArtifact(Core& c, const Ctx& ctx, std::string task_id, int64_t version, std::string name) {
  auto file = ZEK_TRY(StoredFile(c, ctx, task_id, version, name));
  const auto& pick = c.Shell().PickSave;
  if (!pick) return false;
  auto content = ZEK_TRY(WorkbenchArtifacts(c).Read(task_id, version, file));
  auto path = ZEK_TRY(pick(name));
  if (path.empty()) return true;  // the user cancelled
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  ZEK_TRY(WriteNewFile(path, content));
  return true;
}

constexpr int64_t kChunkBytes = 1 << 20;

// A piece of a stored file, hashed once per identity of the file (a
// download in pieces would otherwise hash the whole file for every piece).
Result<std::string> ArtifactChunk(Core& c, const Ctx& ctx, std::string task_id, int64_t version, std::string name,
                                  int64_t offset) {
  auto file = ZEK_TRY(StoredFile(c, ctx, task_id, version, name, offset < 0));
  auto piece =
      ZEK_TRY(c.Workbench().Reads().ReadRange(WorkbenchArtifacts(c), task_id, version, file, offset, kChunkBytes));
  return Base64Encode(piece);
}

}  // namespace

void RegisterWorkbenchService(ServiceBuilder& s) {
  s.Method("Preferences", Preferences);
  s.Method("SavePreferences", SavePreferences);
  s.Method("Draft", Draft);
  s.Method("SaveDraft", SaveDraft);
  s.Method("Get", Get);
  s.Method("Events", Events);
  s.Method("Capabilities", Capabilities);
  s.Method("Start", Start);
  s.Method("Command", Command);
  s.Method("Reconcile", Reconcile);
  s.Method("Actions", Actions);
  s.Method("ConfigureMail", ConfigureMail);
  s.Method("ConfirmMailReceipt", ConfirmMailReceipt);
  s.Method("ExportArtifact", ExportArtifact);
  s.Method("ArtifactChunk", ArtifactChunk);
}

ZEK_JSON_CODEC_DEFINE(WorkbenchStart)
ZEK_JSON_CODEC_DEFINE(WorkbenchCapabilities)

}  // namespace zek::app
