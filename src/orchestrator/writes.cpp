// Controlled writes of subtasks: a writing worker never writes project
// files itself. It is shown the current content of exactly its authorized
// files and answers with one JSON proposal, which is checked against the
// snapshots, the write scope and the write gate's rules, then staged for
// the accurate route's arbitration or applied at once as one journaled
// batch. The next attempt settles a batch a crash interrupted.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "orchestrator/internal.h"
#include "platform/files.h"

namespace zek::orchestrator::detail {

namespace {

// The same text covers a path that was never in scope and one withdrawn later, so a caller cannot
// tell the two apart.
constexpr std::string_view kPermissionRevoked = "write permission absent or revoked";

// The snapshots of several authorized files.
struct SnapshotFiles {
  std::vector<writegate::Snapshot> Files;
  // The key wraps the list, so a worker with several files is shown {"files":[...]}.
  static constexpr auto JsonFields() { return std::tuple{json::F("files", &SnapshotFiles::Files)}; }
};

}  // namespace

json::List<trail::Evidence> PathEvidence(const std::vector<std::string>& paths) {
  auto out = json::List<trail::Evidence>::Empty();
  for (const auto& p : paths) {
    trail::Evidence e;
    e.Path = p;
    out.push_back(std::move(e));
  }
  return out;
}

// Asks for the scope afresh on each call and keeps no answer, so a withdrawal takes effect at the
// next check. Paths are compared as plain strings: "./a.json" does not match "a.json".
zek::Status WriteArbiter::HasWritePermission(const Ctx& ctx, std::string_view path, const task::Project& p) {
  auto scope = ZEK_TRY(rec_.WriteScope(ctx, p));
  if (std::find(scope.begin(), scope.end(), path) == scope.end()) return Fail(Error(std::string(kPermissionRevoked)));
  return Ok();
}

Result<writegate::Gate> WriteArbiter::OpenGate(const task::Project& p, const std::vector<std::string>& paths) const {
  return writegate::Open(p.RootPath, paths, writegate::GateOptions{rec_.opts.WriteHook});
}

// The name must depend on the batch id alone, because a later attempt rebuilds it to find the
// journal a crash left behind. If the absolute path cannot be worked out, the data directory is
// used as given.
std::string WriteArbiter::JournalPath(std::string_view batch_id) const {
  std::error_code ec;
  std::string base = std::filesystem::absolute(data_dir_, ec).string();
  if (ec) base = data_dir_;
  return base + "/m1-write-journals/" + std::string(batch_id) + ".json";
}

Result<WriteSession> WriteArbiter::PrepareWrite(const Ctx& ctx, const std::string& tmp, const task::Project& p,
                                                const task::Subtask& sub) {
  auto targets = sub.WriteTargets();
  // Every target is checked before the gate is opened, so one refused path means that no file is
  // read.
  for (const auto& path : targets) ZEK_TRY(HasWritePermission(ctx, path, p));
  WriteSession ws;
  ws.gate = ZEK_TRY(OpenGate(p, targets));
  for (const auto& path : targets) ws.bases.push_back(ZEK_TRY(ws.gate.Read(path)));
  // A single target is written as the bare snapshot object, without the "files" wrapper. A reader
  // of the file has to accept both shapes.
  ws.snapshot = ws.bases.size() == 1 ? json::Write(ws.bases.front()) : json::Write(SnapshotFiles{ws.bases});
  ZEK_TRY(platform::WriteFileAtomic(tmp + "/authorized-file.json", ws.snapshot, 0600));
  return ws;
}

// Returns true when the earlier answer was taken over and the engine must not run, false when the
// attempt should go on as usual. The subtask is changed only on the way to true.
Result<bool> WriteArbiter::SettlePreviousBatch(const Ctx& ctx, const task::Run& run, const task::Project& p,
                                               task::Subtask& sub) {
  // Attempt 2 of subtask S looks for batch "S-1", the name HandleProposal gave it when attempt 1
  // applied its files.
  const int64_t previous = sub.Attempt - 1;
  const std::string batch = fmt::format("{}-{}", sub.ID, previous);
  auto targets = sub.WriteTargets();
  writegate::RecoverResult rec;
  {
    auto recover = [&]() -> zek::Status {
      // Recovery may touch project files too, so it needs the same permission as a new write.
      for (const auto& path : targets) ZEK_TRY(HasWritePermission(ctx, path, p));
      auto gate = ZEK_TRY(OpenGate(p, targets));
      rec = writegate::RecoverBatch(gate, JournalPath(batch), batch);
      // Closed before the result is looked at, so a failed recovery closes the gate as well. A
      // close error is only logged.
      LogDropped(gate.Close(), "orchestrator: recovery write gate close");
      if (rec.Err) return Fail(rec.Err);
      return Ok();
    };
    if (auto ok = recover(); !ok) return Fail(Error("batch recovery: " + ok.error().Text()));
  }
  if (!rec.Found) return false;
  if (rec.Receipt.State != writegate::kStateCommitted) {
    rec_.Note(Ctx(), run, "已回滚中断的文件批次，重新执行任务：" + sub.Title);
    return false;
  }
  // The batch of the previous attempt is on disk: its answer is taken over
  // and the engine is not asked again.
  auto archived = store::SubtaskOutput(rec_.st, Ctx(), sub.ID);
  // HandleProposal archives the answer before it applies the batch, so a committed batch must have
  // an archive of the same attempt. Without one the subtask fails rather than running again over
  // files already written.
  if (!archived || archived->Attempt != previous) return Fail(Error("committed batch archive is missing"));
  // The attempt goes back to the one that did the work, for example from 2 to 1.
  sub.Attempt = archived->Attempt;
  sub.State = std::string(task::kSubDone);
  sub.FailureKind.clear();
  sub.FailureMsg.clear();
  trail::Extraction ex = trail::Extract(archived->Raw);
  trail::Entry e = SubtaskEntry(trail::kKindTriplet, "已恢复此前整批写入，未重复执行。" + ex.Conclusion, sub);
  e.Evidence = ex.Evidence;
  rec_.AddTrail(Ctx(), sub.TaskID, sub.RunID, sub.ID, std::move(e));
  return true;
}

zek::Status WriteArbiter::HandleProposal(const Ctx& ctx, const task::Run& run, const task::Project& p, WriteSession& ws,
                                         const task::Subtask& sub, std::string_view raw) {
  writegate::Proposal proposal = ZEK_TRY(writegate::Parse(raw));
  auto items = ZEK_TRY(writegate::Bind(ws.bases, proposal.Changes));
  // All changes are checked before the first is staged or applied, so one bad change rejects the
  // whole proposal.
  for (const auto& it : items) {
    ZEK_TRY(HasWritePermission(ctx, it.Base.Path, p));
    ZEK_TRY(ws.gate.Validate(it.Base, it.Change));
  }
  // This must come before ApplyBatch: after a crash behind the commit, SettlePreviousBatch can
  // finish only from this archive.
  ZEK_TRY(store::PutSubtaskOutput(rec_.st, Ctx(), sub.ID, sub.Attempt, raw));
  auto targets = sub.WriteTargets();
  if (run.Route == task::kRouteAcc) {
    // On this route the content is checked against the verify command before staging, since
    // nothing is applied here.
    for (const auto& it : items) ZEK_TRY(writegate::CheckContent(sub.VerifyCmd, it.Change));
    store::WriteProposal staged;
    staged.Bases = json::List<writegate::Snapshot>(ws.bases);
    staged.Root = p.RootPath;
    // The first snapshot is stored again beside the full list, so there must be at least one
    // target.
    staged.Base = ws.bases.front();
    staged.Proposal = proposal;
    ZEK_TRY(store::StageWriteProposal(rec_.st, Ctx(), sub.ID, sub.Attempt, staged));
    trail::Entry e = SubtaskEntry(trail::kKindNote, "修改方案已保存，等待跨模型仲裁；工程文件尚未修改。", sub);
    e.Evidence = PathEvidence(targets);
    rec_.AddTrail(Ctx(), sub.TaskID, sub.RunID, sub.ID, std::move(e));
    return Ok();
  }
  const std::string batch = fmt::format("{}-{}", sub.ID, sub.Attempt);
  auto applied = writegate::ApplyBatch(ws.gate, ctx, JournalPath(batch), batch, items);
  if (applied.Err) return Fail(applied.Err);
  trail::Entry e = SubtaskEntry(trail::kKindNote, "受控文件写入完成：" + json::Write(applied.Receipt), sub);
  e.Evidence = PathEvidence(targets);
  rec_.AddTrail(Ctx(), sub.TaskID, sub.RunID, sub.ID, std::move(e));
  return Ok();
}

}  // namespace zek::orchestrator::detail
