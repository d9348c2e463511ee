// The arbitration report: a round's candidate groups rebuilt from the
// stored proposals, the lead's saved decisions and the write state of each
// group. It only reads: no engine, no write, no lock of the orchestrator.
#include "orchestrator/internal.h"
#include "platform/oserror.h"

namespace zek::orchestrator {
namespace detail {

Result<orchestrator::ArbitrationReport> WriteArbiter::ArbitrationReport(const Ctx& ctx, std::string_view run_id) {
  orchestrator::ArbitrationReport out;
  task::Run run = ZEK_TRY(store::GetRun(rec_.st, ctx, run_id));
  out.RunID = std::string(run_id);
  out.State = run.State;
  out.Failure = run.Failure;

  auto groups = ArbitrationGroups(ctx, run_id);
  if (!groups) {
    out.Failure = groups.error().Text();
    return out;
  }
  std::vector<ArbitrationChoice> choices;
  if (auto saved = store::Arbitration(rec_.st, ctx, run_id); saved) {
    if (auto parsed = ParseArbitration(saved->Raw, *groups); parsed) {
      choices = std::move(*parsed);
    } else {
      out.Failure = "Invalid saved arbitration: " + parsed.error().Text();
    }
  } else if (!Is(saved.error(), store::kNotFound)) {
    return Fail(saved.error());
  }

  // The round's batch journal: absent is no problem, unreadable is.
  std::optional<writegate::BatchReceipt> journal;
  bool unreadable = false;
  if (auto status = writegate::BatchStatus(JournalPath(run_id), run_id); status) {
    journal = std::move(*status);
  } else if (!platform::IsNotExist(status.error())) {
    unreadable = true;
    out.Failure = "Cannot read write journal: " + status.error().Text();
  }

  for (const auto& g : *groups) {
    ArbitrationGroupReport entry;
    entry.Group = g;
    entry.State = "staged";
    for (const auto& c : choices) {
      if (c.GroupID == g.ID) entry.Choice = c;
    }
    if (entry.Choice && entry.Choice->Decision == "abstain") entry.State = "abstained";
    auto commit = store::GetWriteCommit(rec_.st, ctx, run_id, g.ID);
    if (commit) {
      entry.State = commit->State;
      entry.Receipt = commit->Commit.Receipt;
      entry.Receipts = commit->Commit.Receipts;
      if (journal && journal->State != writegate::kStateCommitted) entry.State = journal->State;
      if (unreadable) entry.State = "unknown";
    } else if (!Is(commit.error(), store::kNotFound)) {
      return Fail(commit.error());
    }
    out.Groups.push_back(std::move(entry));
  }
  return out;
}

}  // namespace detail

Result<ArbitrationReport> Orchestrator::ArbitrationReport(const Ctx& ctx, std::string_view run_id) {
  return impl_->writes.ArbitrationReport(ctx, run_id);
}

}  // namespace zek::orchestrator
