// The side effects of a workbench workflow: applying the approved changes
// as one journaled batch, and delivery (publishing the artifact's files,
// rendering its video, running the pinned checks, sending the reply mail).
//
// Every side effect is an action of the store begun under an id and an
// input fingerprint before it acts, so a repeated or interrupted step finds
// what an earlier run did instead of doing it again. Outcomes are stored
// on contexts that are never cancelled, so a paused or cancelled job still
// records what happened; the revision checks decide whether it counts.
#include <algorithm>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/errors.h"
#include "app/tasks.h"
#include "app/workbench.h"
#include "artifact/artifact.h"
#include "base/cleanup.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_strings.h"
#include "base/log.h"
#include "base/text.h"
#include "mailnet/smtp.h"
#include "media/media.h"
#include "platform/command.h"
#include "provider/env.h"
#include "redact/redact.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/workflows.h"
#include "workflow/checkrun.h"
#include "workflow/mail.h"
#include "workflow/scenes.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"

namespace zek::app {

namespace {

namespace wf = workflow;

// The folders lie in the data directory. Their names are part of how a later run finds what an
// earlier one left, so changing one hides the existing journals, artifacts and renders.
constexpr std::string_view kJournalFolder = "phase2-journals";
constexpr std::string_view kArtifactFolder = "phase2-artifacts";
constexpr std::string_view kRenderFolder = "phase2-render";
constexpr int kReceiptAttempts = 4;

// The paths a write gate is opened with, in the apply step and again before the checks: exactly
// the snapshot's sources.
std::vector<std::string> SourcePaths(const wf::Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& src : s.Sources) out.push_back(src.Path);
  return out;
}

// The structural check's kind of a changed file: from its extension (after
// the last "/" or "\"), lower-cased.
std::string_view ContentKind(std::string_view path) {
  // Walks back until i stands just behind the last ".", "/" or "\", or at 0. For "a/b.Go" it stops
  // at 4, so the extension is "Go" and the kind "go"; for "a.d/x" it stops behind the slash, so
  // the dot in the folder name does not count.
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '.' && path[i - 1] != '/' && path[i - 1] != '\\') --i;
  // The test for 0 comes first: an empty path or one without any separator or dot would otherwise
  // read before its start.
  if (i == 0 || path[i - 1] != '.') return "text";
  std::string ext = text::ToLower(path.substr(i));
  if (ext == "go") return "go";
  if (ext == "json") return "json";
  return "text";
}

}  // namespace

std::string WorkbenchJournal(Core& c, std::string_view task_id, std::string_view batch_id) {
  // The name depends on the two ids alone, so a repeated run of the same batch arrives at the same
  // journal.
  return c.DataDir() + "/" + std::string(kJournalFolder) + "/" +
         wf::ResultHash(std::string(task_id) + std::string(batch_id)) + ".json";
}

artifact::Repository WorkbenchArtifacts(Core& c) {
  return artifact::Repository{c.DataDir() + "/" + std::string(kArtifactFolder)};
}

// ---- apply

void ApplyWorkbench(Core& c, const Ctx& ctx, const wf::Snapshot& s) {
  // Nothing to apply and nothing stored; back() below needs at least one artifact.
  if (s.Artifacts.empty()) return;
  const wf::Artifact& last = s.Artifacts.back();
  writegate::BatchReceipt receipt;
  Error err;
  // Run on the spot so that each early return still reaches the storing of the outcome below. It
  // leaves either err or a receipt behind, and the gate is closed before the workflow is changed.
  [&] {
    if (auto ok = Phase2WritePolicy(c, ctx, s); !ok) {
      err = ok.error();
      return;
    }
    auto gate = writegate::Open(s.Root, SourcePaths(s), {c.Workbench().Options().ApplyHook});
    if (!gate) {
      err = gate.error();
      return;
    }
    Cleanup close([&] { (void)gate->Close(); });  // only the root handle: nothing to lose
    const std::string journal = WorkbenchJournal(c, s.TaskID, s.ApplyID);
    // Recovery has to come before any new batch. When an earlier run left one under this ApplyID,
    // its settled receipt is taken as the result and the changes are not written a second time.
    auto rec = writegate::RecoverBatch(*gate, journal, s.ApplyID);
    if (rec.Err) {
      err = rec.Err;
      return;
    }
    if (rec.Found) {
      receipt = std::move(rec.Receipt);
      return;
    }
    // Every change is paired with its current source and checked before ApplyBatch sees any of
    // them, so a bad third change also keeps the first two from being written.
    const auto current = s.CurrentSources();
    std::vector<writegate::BatchItem> items;
    for (const auto& change : last.Outcome.Changes) {
      auto base =
          std::find_if(current.begin(), current.end(), [&](const auto& src) { return src.Path == change.Path; });
      // A change may only touch a file that is already among the sources; an unknown path refuses
      // the whole batch.
      if (base == current.end()) {
        err = Error(wf::ErrScope);
        return;
      }
      if (auto ok = writegate::CheckContent(ContentKind(change.Path), change); !ok) {
        err = ok.error();
        return;
      }
      items.push_back({*base, change});
    }
    auto applied = writegate::ApplyBatch(*gate, ctx, journal, s.ApplyID, items);
    receipt = std::move(applied.Receipt);
    err = applied.Err;
  }();
  // At revision 7 this is "applied-7". The change is made against s.Revision, the revision this
  // job worked from; if it is not stored, no event goes out.
  const std::string id = fmt::format("applied-{}", s.Revision);
  auto stored = store::MutateWorkflow(c.Store(), Ctx::Background(), s.TaskID, s.Revision, id, "file_receipt", id,
                                      [&](wf::Snapshot& w) -> Status {
                                        // The state is left alone, so the step can run again under
                                        // the same ApplyID. Whatever err was, the workflow shows
                                        // only the conflict code.
                                        if (err) {
                                          w.Error = std::string(kP2WriteConflict);
                                          return Ok();
                                        }
                                        // Review is the default that a rollback keeps. After a
                                        // commit, protocol 1 stays in review too, while protocol 2
                                        // and later replace it with "delivering" and the check
                                        // step.
                                        w.State = std::string(wf::kReview);
                                        if (receipt.State != writegate::kStateCommitted) {
                                          w.Error = std::string(kP2WriteRolledBack);
                                          return Ok();
                                        }
                                        w.Error.clear();
                                        wf::Artifact& a = w.Artifacts.back();
                                        // CheckWorkbench refuses an artifact with changes until
                                        // this is set.
                                        a.Applied = true;
                                        a.Receipt = receipt;
                                        if (w.Protocol >= kWorkbenchProtocol) {
                                          w.State = std::string(wf::kDelivering);
                                          w.Dispatch = std::string(wf::kCheck);
                                        }
                                        return Ok();
                                      });
  if (stored) EmitWorkbenchChanged(c, s.TaskID, stored->Revision);
}

// ---- delivery

Status DeliveryPreflight(Core& c, const Ctx& ctx, const wf::Snapshot& s) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto stored = ZEK_TRY(store::Workflow(c.Store(), ctx, s.TaskID));
  // The snapshot was read earlier. Reading the workflow again notices a pause, a cancellation or
  // any other new revision before the next side effect.
  if (stored.State != wf::kDelivering || stored.Revision != s.Revision) return Fail(wf::ErrState);
  ZEK_TRY(WorkbenchOwner(c, ctx, s.TaskID));
  // The hash is computed afresh from the snapshot's scope, so a grant given for a different scope
  // counts as little as none.
  if (!s.Grant || s.Grant->ScopeHash != s.ScopeHash()) return Fail(wf::ErrScope);
  auto t = ZEK_TRY(store::GetTask(c.Store(), ctx, s.TaskID));
  auto p = ZEK_TRY(store::GetProject(c.Store(), ctx, t.ProjectID));
  // A changed root refuses under every protocol; a changed work mode refuses only from protocol 2.
  if (p.RootPath != s.Root || (s.Protocol >= kWorkbenchProtocol && p.WorkMode != s.WorkMode)) {
    return Fail(wf::ErrScope);
  }
  return Phase2Preflight(c, ctx, p, t, s.Binding);
}

namespace {

// The artifact's render folder: by the result hash of the task id, then the
// artifact's hash.
std::string RenderFolder(Core& c, const wf::Snapshot& s, const wf::Artifact& a) {
  // The same artifact always leads to the same folder, which is where PublishWorkbench picks up
  // the files of a render that an earlier run finished.
  return c.DataDir() + "/" + std::string(kRenderFolder) + "/" + wf::ResultHash(s.TaskID) + "/" + a.Hash;
}

// The repository key of a task: its id as bare bytes (the repository hashes
// it).
std::string_view Key(const wf::Snapshot& s) { return s.TaskID; }

// The video of the artifact: rendered once per artifact and revision, or
// the report of a render that succeeded before.
Result<media::Report> Render(Core& c, const Ctx& ctx, const wf::Snapshot& s, const wf::Artifact& a,
                             const std::string& folder) {
  // Version 3 at revision 12 gives "render-v3-r12". With the revision in the id, a render that
  // failed can be tried again by a delivery at a later revision.
  const std::string id = fmt::format("render-v{}-r{}", a.Version, s.Revision);
  auto begun = ZEK_TRY(store::BeginWorkflowAction(c.Store(), ctx, s.TaskID, id, "render", a.Hash, 0));
  // An action still "running" is rendered again, unlike a check or a mail, which are not repeated
  // in that state. The scene must have a video here; PublishWorkbench tests that before calling.
  if (begun.Started || begun.Action.State == store::kActionRunning) {
    auto report = media::Available(c.Options().FFmpeg, c.Options().FFprobe)
                      .Render(ctx, s.Root, folder, s.Scope, *a.Outcome.Scene.Video);
    if (!report) {
      // The receipt of a failed render is an object with the error text alone. It is not read back
      // as a report, since only a succeeded action's receipt is parsed below.
      struct Failed {
        std::string Error;
        static constexpr auto JsonFields() { return std::tuple{json::F("error", &Failed::Error)}; }
      };
      if (auto st = store::FinishWorkflowAction(c.Store(), Ctx::Background(), s.TaskID, id, store::kActionFailed,
                                                Failed{WorkbenchErrorText(report.error())});
          !st) {
        // The render's failure is the one reported; the action left
        // "running" renders again on the next delivery at this revision.
        Logf("workbench: render action {} of task {} not finished: {}", id, s.TaskID, st.error().Text());
      }
      return Fail(report.error());
    }
    ZEK_TRY(store::FinishWorkflowAction(c.Store(), ctx, s.TaskID, id, store::kActionSucceeded, *report));
    return report;
  }
  if (begun.Action.State == store::kActionSucceeded) {
    media::Report report;
    ZEK_TRY(json::Read(begun.Action.Receipt, report));
    return report;
  }
  // A render that already failed at this revision is not repeated; the caller gets the general
  // render error.
  return Fail(media::ErrRenderFailed);
}

}  // namespace

Delivered PublishWorkbench(Core& c, const Ctx& ctx, const wf::Snapshot& s, const wf::Artifact& a,
                           const wf::Fulfillment& from) {
  Delivered out{from, {}};
  const artifact::Repository repo = WorkbenchArtifacts(c);
  const wf::Outcome& o = a.Outcome;
  const wf::SceneResult& sc = o.Scene;
  // Collected apart from out.F, so that a failure halfway leaves the earlier file list whole
  // instead of replacing it with a partial one.
  auto files = json::List<wf::File>::Empty();
  bool rendered = false;
  auto put = [&](std::string_view name, std::string_view mime, std::string_view content) -> Status {
    // Put takes no context, so this is what stops a cancelled job between two files.
    if (ctx.Done()) return Fail(ctx.Err());
    files.push_back(ZEK_TRY(repo.Put(Key(s), a.Version, name, mime, content)));
    return Ok();
  };
  auto import = [&](std::string_view name, std::string_view mime, const std::string& path) -> Status {
    if (ctx.Done()) return Fail(ctx.Err());
    files.push_back(ZEK_TRY(repo.Import(ctx, Key(s), a.Version, name, mime, path)));
    return Ok();
  };
  auto publish = [&]() -> Status {
    // These two are made for every artifact, the rest only for the parts it has. One with a
    // proposal and a mail with recipients, but no citations or video, gets five files: two
    // results, the CSV, reply.txt and reply.eml.
    ZEK_TRY(put("result.md", "text/markdown", o.Content));
    ZEK_TRY(put("result.html", "text/html", artifact::HTML(o.Summary, o.Content)));
    if (!sc.Citations.empty()) ZEK_TRY(put("sources.json", "application/json", json::WriteIndented(sc.Citations)));
    if (sc.Proposal) ZEK_TRY(put("milestones.csv", "text/csv", wf::ProposalCSV(*sc.Proposal)));
    if (sc.Mail) {
      ZEK_TRY(put("reply.txt", "text/plain", sc.Mail->Subject + "\n\n" + sc.Mail->Body));
      if (!sc.Mail->To.empty()) {
        // Built with the same Message-ID that SendWorkbench uses for this version, so the stored
        // file and the sent mail carry one id.
        auto eml = ZEK_TRY(wf::MailBytes(s.Scope.MailAccount, {sc.Mail->To.begin(), sc.Mail->To.end()},
                                         sc.Mail->Subject, sc.Mail->Body, WorkbenchMessageID(s.TaskID, a.Version)));
        ZEK_TRY(put("reply.eml", "message/rfc822", eml));
      }
    }
    if (sc.Video) {
      const std::string folder = RenderFolder(c, s, a);
      // The render comes before the imports, which read the video and the frames from its folder.
      // The subtitles are made from the scene itself.
      auto report = ZEK_TRY(Render(c, ctx, s, a, folder));
      ZEK_TRY(import("video.mp4", "video/mp4", folder + "/video.mp4"));
      ZEK_TRY(put("subtitles.srt", "application/x-subrip", media::Subtitles(*sc.Video, false)));
      ZEK_TRY(put("subtitles.vtt", "text/vtt", media::Subtitles(*sc.Video, true)));
      ZEK_TRY(put("video-check.json", "application/json", json::WriteIndented(report)));
      for (const auto& frame : report.Frames) ZEK_TRY(import(frame, "image/png", folder + "/" + frame));
      rendered = true;
    }
    return Ok();
  };
  if (auto ok = publish(); !ok) {
    out.Err = ok.error();
    return out;
  }
  out.F.Files = std::move(files);
  // Only ever raised here: publishing without a video keeps the value the fulfillment came with.
  if (rendered) out.F.Rendered = true;
  // Publishing again does not hide a sending whose outcome is unknown.
  if (!out.F.MessageID.empty() && !out.F.Sent) out.Err = Error(std::string(mailnet::kCodeMailUnknown));
  return out;
}

// ---- checks

Delivered CheckWorkbench(Core& c, const Ctx& ctx, const wf::Snapshot& s, const wf::Artifact& a) {
  if (s.Scope.Checks.empty()) return PublishWorkbench(c, ctx, s, a, a.Fulfillment);
  Delivered out{a.Fulfillment, {}};
  // The checks run in the project's folder, so without the applied changes they would judge files
  // other than the artifact's.
  if (!a.Outcome.Changes.empty() && !a.Applied) {
    out.Err = Error(wf::ErrState);
    return out;
  }
  // The files must be those the artifact was judged against.
  const auto current = s.CurrentSources();
  {
    auto gate = writegate::Open(s.Root, SourcePaths(s));
    if (!gate) {
      out.Err = ReasonError(kP2WriteConflict);
      return out;
    }
    Cleanup close([&] { (void)gate->Close(); });  // only the root handle: nothing to lose
    // One source that is unreadable or whose hash differs stops the step before any check has run.
    for (const auto& src : current) {
      auto disk = gate->Read(src.Path);
      if (!disk || disk->SHA256 != src.SHA256) {
        out.Err = ReasonError(kP2WriteConflict);
        return out;
      }
    }
  }
  // Kept with the result of each check run here, to tie it to the sources it was run on.
  const std::string input_hash = wf::ResultHash(current);
  auto results = json::List<wf::CheckResult>::Empty();
  bool failed = false;
  for (size_t i = 0; i < s.Scope.Checks.size(); ++i) {
    const wf::Check& check = s.Scope.Checks[i];
    // Repeated for every check because the one before may have taken up to its time-out, and the
    // user may have paused or cancelled meanwhile.
    if (auto ok = DeliveryPreflight(c, ctx, s); !ok) {
      out.Err = ok.error();
      return out;
    }
    // The first check of version 2 is "check-v2-0". There is no revision in the id, so delivering
    // the same version again finds the earlier action.
    const std::string id = fmt::format("check-v{}-{}", a.Version, i);
    auto begun = store::BeginWorkflowAction(c.Store(), ctx, s.TaskID, id, "check", wf::ResultHash(check) + a.Hash, 0);
    if (!begun) {
      out.Err = begun.error();
      return out;
    }
    wf::CheckResult result;
    if (begun->Started) {
      const std::vector<std::string> args(check.Args.begin(), check.Args.end());
      auto run = platform::RunCommand(ctx, s.Root, check.Program, args, provider::CleanEnviron(), check.TimeoutSec,
                                      check.SHA256);
      // Taken before run is moved away. The action's state tells whether the command could be run;
      // the verdict of the check is result.Success.
      const bool run_failed = static_cast<bool>(run.Err);
      result = wf::CheckResultOf(check.Program, args, std::move(run));
      result.InputHash = input_hash;
      // Redacted before it is stored, so neither the action's receipt nor the fulfillment holds
      // the raw output.
      result.Output = redact::Text(result.Output).Text;
      if (auto ok = store::FinishWorkflowAction(c.Store(), Ctx::Background(), s.TaskID, id,
                                                run_failed ? store::kActionFailed : store::kActionSucceeded, result);
          !ok) {
        out.Err = ok.error();
        return out;
      }
    } else if (begun->Action.State == store::kActionRunning || begun->Action.State == store::kActionUnknown) {
      // An earlier run began this check and its outcome was not recorded. It is not run again; the
      // step ends with the unknown code.
      out.Err = ReasonError(kP2CheckUnknown);
      return out;
    } else if (auto ok = json::Read(begun->Action.Receipt, result); !ok) {
      out.Err = ok.error();
      return out;
    }
    // A failed check does not end the loop. With results true, false, true all three are kept and
    // published, and the step then reports P2_CHECK_FAILED. A result read from an earlier receipt
    // counts the same way.
    failed = failed || !result.Success;
    results.push_back(std::move(result));
  }
  wf::Fulfillment with_checks = a.Fulfillment;
  with_checks.Checks = std::move(results);
  out = PublishWorkbench(c, ctx, s, a, with_checks);
  // A publishing error takes precedence over the failed check.
  if (!out.Err && failed) out.Err = ReasonError(kP2CheckFailed);
  return out;
}

// ---- mail

Delivered SendWorkbench(Core& c, const Ctx& ctx, const wf::Snapshot& s, const wf::Artifact& a) {
  Delivered out{a.Fulfillment, {}};
  const auto& draft = a.Outcome.Scene.Mail;
  if (!draft) {
    out.Err = Error(wf::ErrState);
    return out;
  }
  const std::string dir = c.DataDir() + "/" + std::string(kMailFolder);
  auto account = mailnet::SMTPAccount(dir);
  // The saved account must still be the one in the scope, by address and by configuration hash.
  // This stands before MessageID is set, so a refusal here does not look like a begun sending.
  if (account.Err || account.Config.From != s.Scope.MailAccount ||
      mailnet::ConfigHash(account.Config) != s.Scope.MailConfigHash) {
    out.Err = ReasonError(mailnet::kCodeMailConfig);
    return out;
  }
  const std::string message_id = WorkbenchMessageID(s.TaskID, a.Version);
  // Each return from here on carries the id. Together with Sent false, PublishWorkbench reads it
  // as a sending whose outcome is unknown.
  out.F.MessageID = message_id;
  // One action per artifact version, without the revision: however often version 2 is delivered,
  // "send-v2" is started once.
  const std::string id = fmt::format("send-v{}", a.Version);
  auto begun = store::BeginWorkflowAction(c.Store(), ctx, s.TaskID, id, wf::kSend, a.Hash + wf::ResultHash(*draft), 0);
  if (!begun) {
    out.Err = begun.error();
    return out;
  }
  if (!begun->Started) {
    // Only a recorded success counts as sent. Any other state, a failed one included, is reported
    // as unknown and nothing is sent again.
    if (begun->Action.State == store::kActionSucceeded) {
      out.F.Sent = true;
    } else {
      out.Err = ReasonError(mailnet::kCodeMailUnknown);
    }
    return out;
  }
  auto compose = [&](std::string_view from) {
    return wf::MailBytes(from, draft->To, draft->Subject, draft->Body, message_id);
  };
  auto sent = mailnet::SendSMTPChecked(ctx, dir, draft->To, compose, message_id, s.Scope.MailConfigHash);
  // The outcome is recorded before it is judged. If that fails, the answer is unknown even when
  // the mail went out, because no later run could tell.
  if (!store::FinishWorkflowAction(c.Store(), Ctx::Background(), s.TaskID, id, sent.Receipt.State, sent.Receipt)) {
    out.Err = ReasonError(mailnet::kCodeMailUnknown);
    return out;
  }
  if (sent.Err) {
    out.Err = sent.Err;
    return out;
  }
  out.F.Sent = true;
  return out;
}

// ---- the delivery step

namespace {

// The stored text of a delivery's failure. The cancellation of the job
// itself, as the checks between the steps report it, is an interruption;
// its deadline is a time-out. A child or a connection that the
// cancellation ended reports the code of its own step.
std::string DeliveryError(const Ctx& ctx, const Error& err) {
  // The context is asked as well as the error: a step may report a cancellation although the job's
  // deadline was the cause, and that is stored as "P2_EXECUTION_FAILED:timeout".
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded)) {
    if (Is(ctx.Err(), kDeadlineExceeded) || Is(err, kDeadlineExceeded)) {
      return std::string(kP2ExecutionFailed) + "timeout";
    }
    return std::string(kP2DeliveryInterrupted);
  }
  return WorkbenchErrorText(err);
}

}  // namespace

void DeliverWorkbench(Core& c, const Ctx& ctx, const wf::Snapshot& s) {
  if (s.Artifacts.empty()) return;
  const wf::Artifact& a = s.Artifacts.back();
  Delivered d{a.Fulfillment, {}};
  // A refusal here does not return: it goes through the same receipt as a failed step, so a
  // workflow still at this revision moves on to review with the reason.
  if (auto ok = DeliveryPreflight(c, ctx, s); !ok) {
    d.Err = ok.error();
  } else if (s.Dispatch == wf::kSend) {
    d = SendWorkbench(c, ctx, s, a);
  } else if (s.Dispatch == wf::kCheck) {
    d = CheckWorkbench(c, ctx, s, a);
  } else if (s.Dispatch == wf::kLookup) {
    d.Err = ReasonError(mailnet::kCodeMailUnknown);
  } else {
    d = PublishWorkbench(c, ctx, s, a, a.Fulfillment);
  }
  // Assigned on success too, which clears the error of an earlier delivery.
  d.F.Error = d.Err ? DeliveryError(ctx, d.Err) : std::string();

  const Ctx bg;
  // The id stays the same over the attempts, while the revision the change is made against is read
  // anew each time.
  const std::string id = fmt::format("delivery-{}", s.Revision);
  for (int attempt = 0; attempt < kReceiptAttempts; ++attempt) {
    auto stored = store::Workflow(c.Store(), bg, s.TaskID);
    if (!stored || stored->Artifacts.empty()) return;
    // The user paused or cancelled while the step ran. If delivery began at revision 9 and the
    // pause made it 10, the receipt is still accepted; only ResumeState becomes review, so
    // resuming does not deliver again.
    const bool stopped =
        (stored->State == wf::kPaused || stored->State == wf::kCancelled) && stored->ResumeState == wf::kDelivering;
    const wf::Artifact& now = stored->Artifacts.back();
    // The result belongs to one artifact, dispatch and batch. If any of them has changed since, it
    // is dropped, as it would describe something else.
    if (now.Hash != a.Hash || now.Version != a.Version || stored->Dispatch != s.Dispatch ||
        stored->ApplyID != s.ApplyID) {
      return;
    }
    // A workflow that was not stopped but has a new revision was moved on by someone else, and
    // this result no longer counts.
    if (!stopped && stored->Revision != s.Revision) return;
    auto done = store::MutateWorkflow(c.Store(), bg, s.TaskID, stored->Revision, id, "delivery_receipt", id,
                                      [&](wf::Snapshot& w) -> Status {
                                        if (stopped) {
                                          w.ResumeState = std::string(wf::kReview);
                                        } else {
                                          w.State = std::string(wf::kReview);
                                        }
                                        w.Artifacts.back().Fulfillment = d.F;
                                        w.Error = d.F.Error;
                                        return Ok();
                                      });
    if (done) {
      EmitWorkbenchChanged(c, s.TaskID, done->Revision);
      return;
    }
    // Only a conflict, a change between the read and the write, is worth another attempt. Other
    // errors end the step without a receipt, as does a conflict on the fourth attempt.
    if (!Is(done.error(), wf::ErrConflict)) return;
  }
}

}  // namespace zek::app
