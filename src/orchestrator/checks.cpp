// Machine checks of verify subtasks: on the accurate route the structure of
// the group's proposed file contents; otherwise the check command run by
// the shell in the project's root under the item's time limit, its exit
// code deciding.
// The command gets the cleaned child environment (no keys, tokens or proxy
// settings) and runs in a process group of its own; at the time limit or a
// cancel its whole tree is killed, and whatever it left behind is killed
// when it returns.
#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"
#include "orchestrator/internal.h"
#include "platform/process.h"
#include "provider/env.h"

namespace zek::orchestrator::detail {

namespace {

constexpr size_t kOutputRunes = 2000;
constexpr int64_t kMaxCheckSec = int64_t{100} * 365 * 24 * 3600;
constexpr std::string_view kWorkbenchRefusal = "P2_SCOPE: model-generated shell commands are forbidden";

// The stored output: trimmed; past the limit "…" and the last characters.
std::string CheckOutput(std::string_view raw) {
  std::string_view t = text::TrimSpace(raw);
  size_t n = text::RuneCount(t);
  if (n <= kOutputRunes) return std::string(t);
  size_t skip = n - kOutputRunes;
  size_t pos = 0;
  while (skip-- > 0) pos += text::DecodeRune(t, pos).size;
  return "…" + std::string(t.substr(pos));
}

trail::Entry CheckEntry(std::string_view kind, std::string conclusion) {
  trail::Entry e;
  e.Kind = std::string(kind);
  e.Conclusion = std::move(conclusion);
  e.Origin.Role = "verify";
  return e;
}

}  // namespace

void Dispatcher::RunVerify(Work& w) {
  if (!CheckAllowed(w)) return;
  // On the accurate route a group whose workers propose writes is checked
  // by structure: its proposed contents against the verify kind, no
  // command run.
  if (w.run.Route == task::kRouteAcc && CheckStructure(w)) return;
  RunCheckCommand(w);
}

// Only a task without a workbench workflow runs checks; a workflow that
// cannot be read runs nothing.
bool Dispatcher::CheckAllowed(Work& w) {
  auto wf = store::Workflow(rec_.st, w.ctx, w.run.TaskID);
  if (!wf && Is(wf.error(), store::kNotFound)) return true;
  if (!wf && w.ctx.Done()) {
    Ended(w);
    return false;
  }
  w.sub.State = std::string(task::kSubFailed);
  w.sub.FailureKind = std::string(task::kFailTool);
  w.sub.FailureMsg = wf ? std::string(kWorkbenchRefusal) : wf.error().Text();
  Finish(w);
  return false;
}

bool Dispatcher::CheckStructure(Work& w) {
  task::Subtask& sub = w.sub;
  auto checked = writes_.VerifyAccWriteGroup(w.ctx, w.run.ID, sub);
  if (checked && !*checked) return false;
  if (w.ctx.Done()) {
    CancelledByUser(w.run, std::move(sub));
    return true;
  }
  zek::Error err = ErrOf(checked);
  const std::string record = checked ? **checked : "";
  if (!err) {
    if (auto stored = store::PutSubtaskOutput(rec_.st, Ctx(), sub.ID, sub.Attempt, record); !stored) {
      err = stored.error();
    }
  }
  trail::Entry e;
  if (err) {
    sub.State = std::string(task::kSubFailed);
    sub.FailureKind = std::string(task::kFailTool);
    sub.FailureMsg = err.Text();
    e = CheckEntry(trail::kKindFailure, "候选方案结构检查失败：" + err.Text());
  } else {
    sub.State = std::string(task::kSubDone);
    e = CheckEntry(trail::kKindVerify, "候选方案结构检查通过；未运行功能测试，工程文件尚未修改。");
    trail::Evidence ev;
    ev.Ref = sub.ID;
    ev.Note = record;
    e.Evidence = {ev};
  }
  rec_.AddTrail(Ctx(), sub.TaskID, sub.RunID, sub.ID, std::move(e));
  Finish(w);
  return true;
}

void Dispatcher::RunCheckCommand(Work& w) {
  task::Subtask& sub = w.sub;
  const int64_t secs = std::clamp<int64_t>(sub.TimeoutSec, 0, kMaxCheckSec);
  auto [check_ctx, release] = WithTimeout(w.ctx, std::chrono::seconds(secs));
  const std::string command(text::TrimSpace(sub.Input));
  platform::Command cmd;
  cmd.Program = "/bin/sh";
  cmd.Args = {"-c", command};
  cmd.Env = provider::CleanEnviron();
  cmd.Dir = w.project.RootPath;
  cmd.MergeStderr = true;
  std::string output;
  platform::WaitOptions wo;
  wo.OnStdout = [&](std::string_view chunk) { output.append(chunk); };
  auto began = MonoNow();
  int64_t code = -1;
  if (auto proc = platform::Process::Start(cmd); proc) {
    platform::ExitStatus es = (*proc)->Wait(check_ctx, wo);
    LogDropped((*proc)->KillTree(), "orchestrator: check " + sub.ID + " process tree kill");
    if (es.Exited) code = es.Code;
  } else {
    output = proc.error().Text();
  }
  const double seconds = std::chrono::duration<double>(MonoNow() - began).count();
  const bool timed_out = Is(check_ctx.Err(), kDeadlineExceeded) && !w.ctx.Done();
  release();
  if (w.ctx.Done()) return Ended(w);

  LogDropped(store::PutSubtaskOutput(rec_.st, Ctx(), sub.ID, sub.Attempt, CheckOutput(output)),
             "orchestrator: check " + sub.ID + " output");
  trail::Evidence ev;
  ev.Cmd = command;
  ev.Exit = code;
  trail::Entry e;
  if (timed_out) {
    std::string msg = "机验超时（" + FormatDuration(std::chrono::seconds(secs)) + "）";
    sub.State = std::string(task::kSubFailed);
    sub.FailureKind = std::string(task::kFailTimeout);
    sub.FailureMsg = msg;
    e = CheckEntry(trail::kKindFailure, msg);
  } else {
    sub.State = std::string(task::kSubDone);
    e = CheckEntry(trail::kKindVerify, code == 0 ? "机验通过（exit 0）" : fmt::format("机验未通过（exit {}）", code));
  }
  e.Evidence = {ev};
  e.Cost.Seconds = seconds;
  rec_.AddTrail(Ctx(), sub.TaskID, sub.RunID, sub.ID, std::move(e));
  Finish(w);
}

}  // namespace zek::orchestrator::detail
