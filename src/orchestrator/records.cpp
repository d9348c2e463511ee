// The records every phase of a round writes: the round's state moves and
// ends, subtask outcomes, trail entries with their retries on a busy
// database, ledger lines; the core's hooks with their defaults, and the
// channel of an account.
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {
// Counts the first attempt too, so there are at most four repeats.
constexpr int kTrailTries = 5;
// Multiplied by the attempt number, so the waits grow: 20, 40, 60 ms and so on.
constexpr auto kTrailBusyStep = std::chrono::milliseconds(20);
}  // namespace

// Goes by the error's text, in any letter case, so other errors that mention "locked" or "busy"
// are retried by AddTrail as well. An unset error is not busy.
bool IsBusy(const zek::Error& err) {
  if (!err) return false;
  std::string lower = text::ToLower(err.Text());
  return text::Contains(lower, "locked") || text::Contains(lower, "busy");
}

// The task, round and subtask ids stay unset here; AddTrail fills them in.
trail::Entry NoteEntry(std::string text) {
  trail::Entry e;
  e.Kind = std::string(trail::kKindNote);
  e.Conclusion = std::move(text);
  e.Origin.Role = "orchestrator";
  return e;
}

Records::Records(store::Store& s, std::shared_ptr<Emitter> e, Options o)
    : st(s), opts(o.WithDefaults()), events_(std::move(e)) {}

void Records::EmitRound(const task::Run& r) {
  Emit(kEventRound, RoundEvent{r.TaskID, r.ID, r.Seq, r.State, r.Paused, r.Failure, r.Route});
}

// ---------------------------------------------------------------- hooks

Result<Egressed> Records::Egress(const Ctx& ctx, const task::Project& p, const engine::Input& in) {
  // Without a hook the input goes on unchanged.
  if (!opts.Egress) return Egressed{in, {}};
  return opts.Egress(ctx, p, in);
}

provider::Binding Records::Lead(const Ctx& ctx, const task::Project& p, const task::Task& t) {
  if (!opts.Lead) return task::EffectiveEngine(p, t);
  return opts.Lead(ctx, p, t);
}

Result<std::vector<std::string>> Records::WriteScope(const Ctx& ctx, const task::Project& p) {
  // Without a hook the result is an empty list, not an error.
  if (!opts.WriteScope) return std::vector<std::string>{};
  return opts.WriteScope(ctx, p);
}

// ---------------------------------------------------------------- the round's state

bool Records::Transition(RunCtl& rc, std::string_view target) {
  // The round is copied under rc.mu and then saved and announced from the copy, so the lock is not
  // held during database work or event delivery.
  task::Run copy;
  {
    std::lock_guard lock(rc.mu);
    auto to = task::TransitionRun(rc.run.State, target);
    // A refused move changes nothing: no save and no event, and the caller learns of it through
    // false.
    if (!to) return false;
    rc.run.State = *to;
    copy = rc.run;
  }
  // Uses a fresh Ctx, not one handed in by a caller. A failed save neither stops the event nor
  // changes the return value, so true means the state moved in memory.
  LogDropped(store::SaveRun(st, Ctx(), copy), "orchestrator: round " + copy.ID + " state");
  EmitRound(copy);
  return true;
}

// Closes the round in a fixed order: save it, end its open subtasks, add the trail note, then send
// the round event. Listeners therefore hear of the round's end after the subtask events.
void Records::FailRun(RunCtl& rc, const std::string& reason) {
  task::Run copy;
  {
    std::lock_guard lock(rc.mu);
    rc.run.Failure = reason;
    // A round that has already ended keeps its state, for example cancelled, and just takes the
    // new failure text.
    if (!task::Terminal(rc.run.State)) rc.run.State = std::string(task::kRunFailed);
    copy = rc.run;
  }
  LogDropped(store::SaveRun(st, Ctx(), copy), "orchestrator: round " + copy.ID + " end");
  FinishPending(copy.ID, task::kRunFailed, reason);
  AddTrail(Ctx(), copy.TaskID, copy.ID, "", NoteEntry("本轮失败：" + reason));
  EmitRound(copy);
}

// Sets the state directly, without asking task::TransitionRun, so it applies from whatever state
// the round is in. Unlike FailRun it adds no trail note.
void Records::CancelRun(RunCtl& rc, const std::string& reason) {
  task::Run copy;
  {
    std::lock_guard lock(rc.mu);
    rc.run.Failure = reason;
    rc.run.State = std::string(task::kRunCancelled);
    copy = rc.run;
  }
  LogDropped(store::SaveRun(st, Ctx(), copy), "orchestrator: round " + copy.ID + " end");
  FinishPending(copy.ID, task::kRunCancelled, reason);
  EmitRound(copy);
}

void Records::FinishPending(std::string_view run_id, std::string_view state, const std::string& message) {
  auto subs = store::ListSubtasks(st, Ctx(), run_id);
  if (!subs) return;
  for (auto& s : *subs) {
    // Subtasks that are neither queued nor running keep the outcome they have.
    if (s.State != task::kSubQueued && s.State != task::kSubRunning) continue;
    s.State = std::string(state);
    s.FailureMsg = message;
    if (auto saved = store::SaveSubtask(st, Ctx(), s); !saved) {
      Logf("terminal task update: {}", saved.error());
      // No event goes out for a subtask that could not be saved, and the remaining ones are still
      // handled.
      continue;
    }
    Emit(kEventSubtask, s);
  }
}

// Unlike FinishPending, the event is sent even when the save fails.
void Records::FinishSubtask(const task::Subtask& s) {
  LogDropped(store::SaveSubtask(st, Ctx(), s), "orchestrator: subtask " + s.ID + " outcome");
  Emit(kEventSubtask, s);
}

// ---------------------------------------------------------------- trail, ledger, accounts

ledger::Entry Records::Record(const Ctx& ctx, std::string_view subtask_id, std::string_view role,
                              std::string_view channel, const task::Project& p, const task::Task& t, const task::Run& r,
                              const provider::Binding& b, const engine::Usage& u) {
  ledger::Entry e;
  e.ProjectID = p.ID;
  e.TaskID = t.ID;
  e.RunID = r.ID;
  e.SubtaskID = std::string(subtask_id);
  e.Role = std::string(role);
  e.Route = r.Route;
  e.Binding = b;
  e.Channel = std::string(channel);
  // A cost reported without token counts is kept: the budget gates sum a
  // round's lines.
  ledger::PriceLine(
      Catalog(), e, b.Model,
      ledger::Reported{u.Known, u.InputTokens, u.OutputTokens, u.Tier == engine::kTierOfficial, u.Amount, u.Currency},
      /*keep_cost_without_tokens=*/true);
  auto stored = store::RecordLedger(st, ctx, e);
  if (!stored) {
    LogDropped(stored.error(), "orchestrator: ledger line");
    // The entry built here already went through PriceLine, so the caller can still use it when it
    // could not be stored.
    return e;
  }
  return *stored;
}

// The template is taken by value and its three ids are overwritten, so callers need not set them.
// Nothing is returned: a failure shows up as a log line and an alert event.
void Records::AddTrail(const Ctx& ctx, std::string_view task_id, std::string_view run_id, std::string_view subtask_id,
                       trail::Entry tmpl) {
  tmpl.TaskID = std::string(task_id);
  tmpl.RunID = std::string(run_id);
  tmpl.SubtaskID = std::string(subtask_id);
  zek::Error last;
  for (int n = 1; n <= kTrailTries; ++n) {
    auto stored = store::AppendTrail(st, ctx, tmpl);
    if (stored) {
      // Sends the entry as the store returned it, not the template.
      Emit(kEventTrail, *stored);
      return;
    }
    last = stored.error();
    // Other errors end the loop at once; waiting is meant for a database that is in use by someone
    // else.
    if (!IsBusy(last)) break;
    std::this_thread::sleep_for(kTrailBusyStep * n);
  }
  Logf("orchestrator: trail append failed (task={} run={} sub={} kind={}): {}", task_id, run_id, subtask_id, tmpl.Kind,
       last);
  Emit(kEventAlert, AlertEvent{std::string(task_id), std::string(run_id), std::string(subtask_id),
                               "线索流写入失败：" + last.Text()});
}

void Records::Note(const Ctx& ctx, const task::Run& r, std::string text) {
  AddTrail(ctx, r.TaskID, r.ID, "", NoteEntry(std::move(text)));
}

// The subscription constant is the answer both for an unknown account and when the accounts cannot
// be read, so callers cannot tell these cases apart.
provider::Channel Records::ChannelOf(const Ctx& ctx, std::string_view account_id) {
  if (auto accounts = store::ListAccounts(st, ctx); accounts) {
    for (const auto& a : *accounts) {
      if (a.ID == account_id) return a.Channel;
    }
  }
  return std::string(provider::kChannelSub);
}

ZEK_JSON_CODEC_DEFINE(RoundEvent)
ZEK_JSON_CODEC_DEFINE(AlertEvent)
ZEK_JSON_CODEC_DEFINE(LeadQuotaEvent)

}  // namespace zek::orchestrator::detail
