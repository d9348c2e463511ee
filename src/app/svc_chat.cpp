// ChatService: the chat road of a task. A send stores the user message
// (with the blocks of its file references) and hands the task's lead call
// to a background thread, whose progress, reply and failure reach the page
// as events; in work mode M1 it starts a round instead. The list shows the
// stored conversation, or, for the visible task of a round's subtask, a
// transcript made up from that subtask.
//
// A send runs wholly under the core's workbench lock, so whether a task is
// free is decided once against the workbench and the rounds. The busy mark
// allows one lead call per task; it is set under that lock and cleared by
// the call when it ends.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/accounts.h"
#include "app/bootstrap.h"
#include "app/chat.h"
#include "app/core.h"
#include "app/egress.h"
#include "app/errors.h"
#include "app/refs.h"
#include "app/service.h"
#include "app/tasks.h"
#include "app/workbench_service.h"
#include "base/cleanup.h"
#include "base/log.h"
#include "base/text.h"
#include "context/context.h"
#include "engine/engine.h"
#include "i18n/i18n.h"
#include "ledger/ledger.h"
#include "management/agent.h"
#include "orchestrator/orchestrator.h"
#include "platform/oserror.h"
#include "platform/rootfs.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/trail_ledger.h"
#include "task/task.h"

namespace zek::app {

namespace {

inline constexpr std::string_view kHistoryHeading = "## 任务对话（此前）\n";
inline constexpr std::string_view kCurrentHeading = "\n## 本条\n";
inline constexpr std::string_view kRefsHeading = "\n\n## 引用文件\n";
inline constexpr std::string_view kEmptyReply = "（执行端没有返回内容）";
inline constexpr std::string_view kCompactedNote = "（执行端报告此处发生过自动压缩，PRV-005b）";
inline constexpr std::string_view kForbiddenText =
    "这个工程设了「禁止出站」，正文不会发给任何云端执行端。要发请先在工程设置里改为「每次确认」或「允许」。";

// Earlier messages a history prompt carries, and the characters of each.
constexpr size_t kHistoryMessages = 20;
constexpr size_t kHistoryChars = 1500;
// The most messages one page of a conversation holds.
constexpr int64_t kPageLimit = 500;
// The part of a failure text that events and the audit row carry.
constexpr size_t kFailureBytes = 800;

// The engine states of a send.
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateNotConnected = "not_connected";
inline constexpr std::string_view kStateOrchestrating = "orchestrating";

// The folder of the data directory in which a project without folders has
// its calls run: empty and private, so a read-only engine finds nothing.
inline constexpr std::string_view kEmptyWorkDir = "chat-workdir";

}  // namespace

// One lead call in flight. It ends once, either by its own outcome or by
// the user's stop; every event of the call is emitted under `mu` while it
// runs, so nothing of a stopped call follows the stop's event.
struct LeadCall {
  enum class State { kRunning, kEnded, kStopped };
  std::mutex mu;
  State state = State::kRunning;
  Ctx ctx;  // the engine call's; cancelled by a stop and by the core's end
  CancelFunc cancel;

  // Runs emit while the call runs (a progress event).
  template <typename F>
  void Report(F&& emit) {
    std::lock_guard l(mu);
    if (state == State::kRunning) emit();
  }
  // Ends the call with emit (its outcome), unless it was stopped.
  template <typename F>
  void End(F&& emit) {
    std::lock_guard l(mu);
    if (state != State::kRunning) return;
    state = State::kEnded;
    emit();
  }
};

namespace {

struct EngineEvent {
  std::string TaskID;
  std::string Kind;
  std::string Text;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &EngineEvent::TaskID), json::F("kind", &EngineEvent::Kind),
                      json::F("text", &EngineEvent::Text)};
  }
};

// The payload of "chat:failed" and "chat:egress".
struct Notice {
  std::string TaskID;
  std::string Kind;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("taskId", &Notice::TaskID), json::F("kind", &Notice::Kind),
                      json::F("message", &Notice::Message)};
  }
};

context::Block TextBlock(std::string text) {
  return context::Block{.Kind = std::string(context::kBlockText), .Text = std::move(text), .Portable = true};
}

std::string SessionKey(std::string_view task_id, const provider::Binding& b) {
  return "session:" + std::string(task_id) + ":" + b.Vendor + ":" + b.AccountID;
}

// Whether the last answer of the conversation before its current message
// came from the binding's engine (its vendor and account).
bool LastAnswerFrom(const std::vector<context::Message>& list, const provider::Binding& b) {
  for (size_t i = list.size() - 1; i-- > 0;) {
    if (list[i].Role == context::kRoleAssistant) {
      return list[i].Origin.Vendor == b.Vendor && list[i].Origin.AccountID == b.AccountID;
    }
  }
  return false;
}

// The prompt of a call that cannot resume a session: the earlier messages
// (the last 20, each cut to 1,500 characters), then the current text.
std::string HistoryPrompt(const std::vector<context::Message>& list, std::string_view current) {
  std::string out(kHistoryHeading);
  size_t earlier = list.size() - 1;
  for (size_t i = earlier > kHistoryMessages ? earlier - kHistoryMessages : 0; i < earlier; ++i) {
    std::string text = list[i].PlainText();
    if (text::RuneCount(text) > kHistoryChars) text = std::string(text::FirstRunes(text, kHistoryChars)) + "…";
    out += "[" + list[i].Role + "] " + text + "\n";
  }
  out += kCurrentHeading;
  out += current;
  return out;
}

// The private empty folder of the data directory (made 0700 when missing).
Result<std::string> EmptyWorkDir(const Core& c) {
  std::string dir = ZEK_TRY(platform::AbsPath(c.DataDir() + "/" + std::string(kEmptyWorkDir)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(platform::PathError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(platform::PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("chat: {} is not a directory", dir));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(platform::PathError("chmod", dir, errno));
  }
  return dir;
}

// Reports a call the egress gate refused: the audit row, "chat:egress" and,
// for a call that had begun, "chat:engine" "failed".
void EgressRefused(Core& c, std::string_view task_id, const Error& refusal, bool begun) {
  const bool ask = Is(refusal, kEgressNeedsConfirmation);
  const std::string kind = ask ? "egress_ask" : "egress_forbidden";
  const std::string message(ask ? kEgressNeedsConfirmation.Text() : kForbiddenText);
  LogDropped(c.Store().Audit(Ctx::Background(), "chat." + kind, task_id, ""), "chat: audit egress refusal");
  c.EmitJSON("chat:egress", Notice{std::string(task_id), kind, message});
  if (begun) c.EmitJSON("chat:engine", EngineEvent{std::string(task_id), "failed", message});
}

// Stores the reply of a successful lead call (and the session it returned,
// where the engine can resume it) and reports it.
void Deliver(Core& c, const provider::Binding& b, const std::string& task_id, const provider::Channel& channel,
             bool resumes, const engine::CallResult& r) {
  const Ctx bg;
  if (resumes && !r.SessionID.empty())
    LogDropped(c.Store().SetSetting(bg, SessionKey(task_id, b), r.SessionID), "chat: save the session");
  context::Message reply;
  reply.TaskID = task_id;
  reply.Role = std::string(context::kRoleAssistant);
  std::string text(text::TrimSpace(r.Text));
  reply.Blocks.push_back(TextBlock(text.empty() ? std::string(kEmptyReply) : std::move(text)));
  if (r.Compacted) reply.Blocks.push_back(TextBlock(std::string(kCompactedNote)));
  reply.Origin = context::Origin{b.Vendor, b.Model, b.Speed, b.AccountID, channel};
  reply.Usage =
      context::Usage{r.Usage.Known, r.Usage.InputTokens, r.Usage.OutputTokens, r.Usage.CacheRead, r.Usage.CacheCreate};
  auto stored = store::AppendMessage(c.Store(), bg, std::move(reply));
  if (!stored) {
    c.EmitJSON("chat:failed", Notice{task_id, "store", stored.error().Text()});
    return;
  }
  c.EmitJSON("chat:engine", EngineEvent{task_id, "done", ""});
  c.EmitJSON("chat:message", *stored);
}

// The lead call of a direct send, on a thread of its own. `list` ends with
// the user message just stored. Its engine call runs on the call's context
// (a child of the core's lifetime that a stop cancels); the store is used
// without cancellation.
void RunLead(const std::shared_ptr<Core>& self, const std::shared_ptr<LeadCall>& call, const provider::Binding& b,
             const task::Project& p, const task::Task& t, const std::vector<context::Message>& list) {
  Core& c = *self;
  Cleanup idle([&] { c.Chat().Unmark(t.ID, call.get()); });
  const Ctx bg;
  auto engineEvent = [&](std::string_view kind, std::string text) {
    c.EmitJSON("chat:engine", EngineEvent{t.ID, std::string(kind), std::move(text)});
  };
  const provider::Channel channel = c.Accounts().ChannelOf(b.AccountID);
  // A stored session stands in for the conversation only where the engine
  // can resume it, and only while no other engine has answered in the task
  // since it was stored (that answer is not in the session); otherwise the
  // call carries the conversation itself.
  const bool resumes = c.Engine().Runner()->Resumes(b);
  const std::string session = resumes && LastAnswerFrom(list, b)
                                  ? c.Store().GetSetting(bg, SessionKey(t.ID, b), "").value_or("")
                                  : std::string();
  const std::string current = list.back().PlainText();
  std::string prompt = session.empty() && list.size() > 1 ? HistoryPrompt(list, current) : current;

  call->Report([&] { engineEvent("started", b.Model); });
  auto failed = [&](const Error& err) {
    call->End([&] {
      const std::string kind = engine::Classify(err);
      const std::string message = err.Text().substr(0, kFailureBytes);
      LogDropped(c.Store().Audit(bg, "chat.engine_failed", t.ID, kind + ": " + message),
                 "chat: audit chat.engine_failed");
      c.EmitJSON("chat:failed", Notice{t.ID, kind, message});
      engineEvent("failed", message);
    });
  };

  engine::Input in;
  in.Prompt = std::move(prompt);
  in.WorkDir = p.RootPath;
  if (in.WorkDir.empty()) {
    auto dir = EmptyWorkDir(c);
    if (!dir) return failed(dir.error());
    in.WorkDir = std::move(*dir);
  }
  in.ReadOnly = true;
  in.SessionID = session;
  in.Tag = "chat:" + t.ID;

  auto out = GateEgress(c, bg, p, in);
  if (!out) {
    if (Is(out.error(), kEgressForbidden) || Is(out.error(), kEgressNeedsConfirmation)) {
      return call->End([&] { EgressRefused(c, t.ID, out.error(), true); });
    }
    return failed(out.error());
  }

  engine::EventFunc progress = [&](const engine::Event& ev) {
    if (ev.Kind == engine::kEventLine || ev.Kind == engine::kEventDelta) {
      call->Report([&] { engineEvent(ev.Kind, ev.Text); });
    }
  };
  engine::Outcome o = c.Engine().Runner()->Run(call->ctx, b, out->Input, progress);
  const engine::CallResult& r = o.Result;
  if (r.Usage.Known || !o.Err) RecordLeadCost(c, p, t, b, channel, r.Usage);
  if (o.Err) return failed(o.Err);
  // A call the user stopped keeps no answer that came anyway.
  call->End([&] { Deliver(c, b, t.ID, channel, resumes, r); });
}

// The task's messages, or an empty list when they cannot be read.
std::vector<context::Message> Messages(Core& c, const Ctx& ctx, std::string_view task_id) {
  auto list = store::ListMessages(c.Store(), ctx, task_id);
  return list ? std::move(*list) : std::vector<context::Message>{};
}

// A send in work mode M1 with an engine: a round with the references
// appended to the prompt.
Result<SendResult> SendRound(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t,
                             const std::string& text, const std::vector<FileRef>& refs) {
  if (auto agent = c.ManagementAgent()) {
    if (auto st = agent->CheckM1(); !st) return Fail(bare(st.error()));
  }
  // A project that asks before anything leaves starts no round for a task
  // the user has not confirmed.
  if (auto st = CloudEgressOK(c, p, t.ID); !st && Is(st.error(), kEgressNeedsConfirmation)) {
    EgressRefused(c, t.ID, st.error(), false);
    return Fail(CodeError(kNeedConfirm, std::string(kEgressNeedsConfirmation.Text())));
  }
  auto blocks = ZEK_TRY(refBlocks(c, ctx, p.ID, refs));
  std::string prompt = text;
  if (!blocks.empty()) {
    prompt += kRefsHeading;
    for (const auto& b : blocks) prompt += "\n```" + b.Lang + "\n" + b.Text + "\n```\n";
  }
  auto run = ZEK_TRY(c.Orch().StartRound(ctx, t.ID, prompt));
  std::vector<context::Message> list = Messages(c, ctx, t.ID);
  SendResult res;
  if (!list.empty()) res.Message = list.back();
  res.EngineState = std::string(kStateOrchestrating);
  res.Fingerprint = context::Fingerprint(list);
  res.RunID = run.ID;
  res.WorkMode = std::string(task::kM1);
  return res;
}

Result<SendResult> SendWithRefs(Core& c, const Ctx& ctx, std::string task_id, std::string text,
                                std::vector<FileRef> refs) {
  std::lock_guard l(c.Workbench().Mu());
  ZEK_TRY(RequireIndependentTask(c, ctx, task_id));
  text.resize(text.find_last_not_of(" \r\n") + 1);  // npos + 1 == 0
  if (text::IsBlank(text) && refs.empty()) return Fail(CodeError(kInvalidArgument, "empty message"));
  auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, task_id));
  auto p = ZEK_TRY(store::GetProject(c.Store(), ctx, t.ProjectID));
  if (p.WorkMode == task::kM1 && c.Engine().Connected()) return SendRound(c, ctx, p, t, text, refs);

  if (c.Chat().Busy(t.ID)) return Fail(CodeError(kBusy, "task already has an engine call in flight"));
  const provider::Binding b = EffectiveOf(c, ctx, p, t).Binding;
  context::Message m;
  m.TaskID = t.ID;
  m.Role = std::string(context::kRoleUser);
  m.Blocks.push_back(TextBlock(text));
  for (auto& block : ZEK_TRY(refBlocks(c, ctx, p.ID, refs))) m.Blocks.push_back(std::move(block));
  m.Origin = context::Origin{b.Vendor, b.Model, b.Speed, b.AccountID, ""};
  auto stored = ZEK_TRY(store::AppendMessage(c.Store(), ctx, std::move(m)));

  std::vector<context::Message> list = Messages(c, ctx, t.ID);
  SendResult res{stored, std::string(kStateNotConnected), context::Fingerprint(list), "", p.WorkMode};
  if (!c.Engine().Connected() || !b.Validate()) return res;
  // The call always carries the message just stored, also when the list
  // could not be read.
  if (list.empty() || list.back().ID != stored.ID) list = {stored};
  auto call = c.Chat().MarkBusy(t.ID);
  std::thread(RunLead, c.shared_from_this(), std::move(call), b, std::move(p), std::move(t), std::move(list)).detach();
  res.EngineState = std::string(kStateRunning);
  return res;
}

// Stops the task's lead call (see ChatService::StopLeadCall); nothing when none runs.
Status Stop(Core& c, const Ctx&, std::string task_id) {
  c.Chat().StopLeadCall(task_id);
  return Ok();
}

// The transcript of a collaboration task, made up from its subtask.
Result<json::List<context::Message>> CollaborationMessages(Core& c, const Ctx& ctx, const task::Subtask& s,
                                                           std::string_view visible) {
  auto locale = ZEK_TRY(c.Store().GetSetting(ctx, kLocaleKey, i18n::kZh));
  auto dict = ZEK_TRY(i18n::Dict(i18n::Parse(locale)));
  static const std::pair<std::string_view, std::string_view> kStateKeys[] = {
      {"queued", "orch.q.queued"}, {"running", "orch.q.run"},      {"done", "orch.q.done"},
      {"failed", "orch.q.fail"},   {"cancelled", "orch.q.cancel"},
  };
  std::string word = s.State;
  for (const auto& [state, key] : kStateKeys) {
    if (state == s.State) word = std::string(dict[key]);
  }
  auto message = [&](std::string suffix, int64_t seq, std::string_view role, Time at, std::string text) {
    context::Message m;
    m.ID = s.ID + suffix;
    m.TaskID = std::string(visible);
    m.Seq = seq;
    m.Role = std::string(role);
    m.Blocks = {TextBlock(std::move(text))};
    m.CreatedAt = at;
    return m;
  };
  auto out = json::List<context::Message>::Empty();
  out.push_back(message("-input", 1, context::kRoleSystem, s.CreatedAt,
                        s.Title + "\n\n" + s.Input + "\n\n" + std::string(dict["m1.expected"]) + ": " + s.Expected +
                            "\n" + std::string(dict["m1.dependencies"]) + ": " + text::Join(s.DependsOn, ", ") + "\n" +
                            std::string(dict["m1.state"]) + ": " + word + "\n" + std::string(dict["m1.attempt"]) +
                            ": " + std::to_string(s.Attempt)));
  if (auto output = store::SubtaskOutput(c.Store(), ctx, s.ID)) {
    auto m = message("-output-" + std::to_string(output->Attempt), 2, context::kRoleAssistant, s.UpdatedAt,
                     std::move(output->Raw));
    m.Origin = context::Origin{s.Binding.Vendor, s.Binding.Model, s.Binding.Speed, s.Binding.AccountID, ""};
    out.push_back(std::move(m));
  } else if (!Is(output.error(), store::kNotFound)) {
    return Fail(output.error());
  }
  if (!s.FailureMsg.empty()) out.push_back(message("-status", 3, context::kRoleSystem, s.UpdatedAt, s.FailureMsg));
  return out;
}

Result<json::List<context::Message>> List(Core& c, const Ctx& ctx, std::string task_id) {
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto sub = store::TaskExecution(c.Store(), ctx, task_id);
  if (sub) return CollaborationMessages(c, ctx, *sub, task_id);
  if (!Is(sub.error(), store::kNotFound)) return Fail(sub.error());
  auto list = ZEK_TRY(store::ListMessages(c.Store(), ctx, task_id));
  if (list.IsNull()) list.SetEmpty();
  return list;
}

// A long conversation a page at a time: the last `limit` (at most 500)
// messages numbered below `before` (the latest when `before` is 0), in
// order. A collaboration task's transcript is cut the same way.
Result<json::List<context::Message>> ListBefore(Core& c, const Ctx& ctx, std::string task_id, int64_t before,
                                                int64_t limit) {
  if (limit < 1) return Fail(CodeError(kInvalidArgument, "limit must be at least 1"));
  limit = std::min(limit, kPageLimit);
  ZEK_TRY(bare(WorkbenchOwner(c, ctx, task_id)));
  auto sub = store::TaskExecution(c.Store(), ctx, task_id);
  if (!sub && !Is(sub.error(), store::kNotFound)) return Fail(sub.error());
  if (!sub) return store::ListMessagesBefore(c.Store(), ctx, task_id, before, limit);
  auto all = ZEK_TRY(CollaborationMessages(c, ctx, *sub, task_id));
  auto out = json::List<context::Message>::Empty();
  for (auto& m : all) {
    if (before <= 0 || m.Seq < before) out.push_back(std::move(m));
  }
  if (std::cmp_greater(out.size(), limit)) out.erase(out.begin(), out.end() - limit);
  return out;
}

}  // namespace

ChatService::ChatService(Core& core) : core_(core) {}

ChatService::~ChatService() = default;

std::shared_ptr<LeadCall> ChatService::MarkBusy(std::string_view task_id) {
  auto call = std::make_shared<LeadCall>();
  std::tie(call->ctx, call->cancel) = WithCancel(core_.Lifetime());
  std::lock_guard l(mu_);
  tasks_[std::string(task_id)] = call;
  return call;
}

std::shared_ptr<LeadCall> ChatService::Unmark(std::string_view task_id, const LeadCall* call) {
  std::lock_guard l(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end() || (call != nullptr && it->second.get() != call)) return nullptr;
  std::shared_ptr<LeadCall> was = std::move(it->second);
  tasks_.erase(it);
  return was;
}

bool ChatService::StopLeadCall(std::string_view task_id) {
  std::shared_ptr<LeadCall> call = Unmark(task_id);
  if (!call) return false;
  {
    std::lock_guard l(call->mu);
    if (call->state != LeadCall::State::kRunning) return false;
    call->state = LeadCall::State::kStopped;
    LogDropped(core_.Store().Audit(Ctx::Background(), "chat.engine_cancelled", task_id, ""),
               "chat: audit chat.engine_cancelled");
    core_.EmitJSON("chat:engine", EngineEvent{std::string(task_id), "cancelled", ""});
  }
  call->cancel();
  return true;
}

bool ChatService::Busy(std::string_view task_id) {
  std::lock_guard l(mu_);
  return tasks_.contains(task_id);
}

void RecordLeadCost(Core& c, const task::Project& p, const task::Task& t, const provider::Binding& b,
                    std::string_view channel, const engine::Usage& u) {
  ledger::Entry e;
  e.ProjectID = p.ID;
  e.TaskID = t.ID;
  e.Role = std::string(ledger::kRoleLead);
  e.Binding = b;
  e.Channel = std::string(channel);
  // A lead call that reported a cost without token counts is "unknown".
  ledger::PriceLine(
      c.Catalog(), e, b.Model,
      ledger::Reported{u.Known, u.InputTokens, u.OutputTokens, u.Tier == engine::kTierOfficial, u.Amount, u.Currency},
      /*keep_cost_without_tokens=*/false);
  LogDropped(store::RecordLedger(c.Store(), Ctx::Background(), std::move(e)), "chat: ledger line");
}

void RegisterChatService(ServiceBuilder& s) {
  s.Method("List", List);
  s.Method("ListBefore", ListBefore);
  s.Method("SendWithRefs", SendWithRefs);
  s.Method("Stop", Stop);
  s.Method("Send", [](Core& c, const Ctx& ctx, std::string task_id, std::string text) {
    return SendWithRefs(c, ctx, std::move(task_id), std::move(text), {});
  });
}

ZEK_JSON_CODEC_DEFINE(SendResult)

}  // namespace zek::app
