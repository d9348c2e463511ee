// The orchestrator, its parts, and the life of a round: starting, the
// round's thread with its phases, stopping, shutting down and taking rounds
// up again after a restart.
#include <fmt/format.h>

#include <algorithm>
#include "base/log.h"

#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator {

namespace {
// Carries a round from request to end. The public Orchestrator forwards to Round, which lists live
// rounds in runs_ and by_task_ under mu_ and gives each its own thread. Execute walks the phases
// on that thread, and its exit drops the round from the maps and starts the next deferred round of
// the same task. Recover brings stored rounds in through the same Launch, or defers them behind a
// live one, while Shutdown cancels what is live and waits for the threads.
constexpr int64_t kDefaultMaxSubtasks = 20;
constexpr int64_t kDefaultAutoRetries = 2;
constexpr int64_t kDefaultHistoryLimit = 12;
constexpr int64_t kMinAccVendors = 2;
constexpr Duration kDefaultLeadTimeout = std::chrono::minutes(15);
}  // namespace

// Zero and negative values count as unset, so AutoRetries of 0 or -1 both become 2. AccVendors has
// a floor instead: 1 is raised to 2, while 3 stays.
Options Options::WithDefaults() const {
  Options o = *this;
  if (o.MaxSubtasks <= 0) o.MaxSubtasks = kDefaultMaxSubtasks;
  if (o.AutoRetries <= 0) o.AutoRetries = kDefaultAutoRetries;
  if (o.RetryBackoff.empty()) o.RetryBackoff = {std::chrono::seconds(5), std::chrono::seconds(15)};
  if (o.LeadTimeout <= Duration::zero()) o.LeadTimeout = kDefaultLeadTimeout;
  if (o.AccVendors < kMinAccVendors) o.AccVendors = kMinAccVendors;
  if (o.HistoryLimit <= 0) o.HistoryLimit = kDefaultHistoryLimit;
  // The built-in catalog lives as long as the process: nothing to own.
  if (!o.Catalog)
    o.Catalog = std::shared_ptr<const provider::Catalog>(std::shared_ptr<void>(), &provider::BuiltInCatalog());
  return o;
}

namespace detail {

// The context derives from a fresh Ctx, not from the caller's, so a round outlives the request
// that started it and is ended through its own cancel.
RunCtl::RunCtl(const task::Run& r) : run(r), paused(r.Paused) {
  auto [c, f] = WithCancel(Ctx());
  ctx = std::move(c);
  cancel = std::move(f);
}

task::Run RunCtl::Snapshot() {
  std::lock_guard lock(mu);
  return run;
}

// The reader v is copied into dispatcher and moved into round. Members initialise in the order the
// class declares them, so round has to stay declared after dispatcher.
Impl::Impl(store::Store& s, std::shared_ptr<engine::Runner> r, std::shared_ptr<Emitter> e,
           std::shared_ptr<verify::Reader> v, std::string dir, Options o)
    : records(s, std::move(e), std::move(o)),
      engine(std::move(r)),
      writes(records, dir),
      planner(records, engine),
      dispatcher(records, engine, writes, v, dir),
      round(records, planner, dispatcher, writes, std::move(v)) {}

// ---------------------------------------------------------------- rounds in memory

Result<task::Run> Round::StartRound(const Ctx& ctx, std::string_view task_id, std::string_view prompt) {
  // Held for the whole start, because mu_ is released between the by_task_ check and Launch.
  // Without it two StartRound calls for one task could both pass the check.
  std::lock_guard start(start_mu_);
  // The lookup is read in reverse: a found record refuses the start, kNotFound lets it go on, and
  // another error is returned. It comes before the prompt check, so such a task gets ErrNotAllowed
  // even with an empty prompt.
  if (auto ex = store::TaskExecution(rec_.st, ctx, task_id); ex) {
    return Fail(Errorf("{}: use the existing collaboration task controls; nested planning is disabled", ErrNotAllowed));
  } else if (!Is(ex.error(), store::kNotFound)) {
    return Fail(ex.error());
  }
  std::string goal(text::TrimSpace(prompt));
  if (goal.empty()) return Fail(Error("orchestrator: empty prompt"));
  task::Task t = ZEK_TRY(store::GetTask(rec_.st, ctx, task_id));
  task::Project p = ZEK_TRY(store::GetProject(rec_.st, ctx, t.ProjectID));
  if (p.WorkMode != task::kM1) return Fail(ErrNotM1);
  provider::Binding b = rec_.Lead(ctx, p, t);
  if (auto v = b.Validate(); !v) return Fail(Errorf("orchestrator: lead binding: {}", v.error()));
  task::Route route = task::EffectiveRoute(p, t);
  {
    std::lock_guard lock(mu_);
    if (by_task_.contains(t.ID)) return Fail(ErrTaskHasRound);
  }
  context::Message m;
  m.TaskID = t.ID;
  m.Role = std::string(context::kRoleUser);
  m.Blocks = {context::Block{std::string(context::kBlockText), goal, "", "", true}};
  m.Origin = context::Origin{b.Vendor, b.Model, b.Speed, b.AccountID, ""};
  // This is the first write. The checks above come before it, so a start they refuse leaves
  // neither a message nor a run.
  ZEK_TRY(store::AppendMessage(rec_.st, ctx, std::move(m)));
  task::Run r = ZEK_TRY(store::CreateRun(rec_.st, ctx, t.ID, route, goal));
  Launch(task::kRunIdle, r);
  return r;
}

// Both maps are filled before the thread exists, so even a round that ends at once finds its
// entries to erase.
void Round::Launch(std::string_view start, const task::Run& r) {
  auto rc = std::make_shared<RunCtl>(r);
  {
    std::lock_guard lock(mu_);
    runs_[r.ID] = rc;
    by_task_[r.TaskID] = r.ID;
  }
  StartThread(rc, std::string(start));
}

void Round::StartThread(const std::shared_ptr<RunCtl>& rc, std::string start) {
  const task::Run r = rc->Snapshot();
  // Counted before the thread is created, so Wait can't see a zero count while a round is about to
  // run.
  wg_.Add();
  // Joins threads of rounds that have already finished, so threads_ doesn't grow with each round
  // started.
  ReapThreads(false);
  std::thread th([this, rc, start = std::move(start), id = r.ID, task_id = r.TaskID] {
    // Leaves the maps (handing the task to its next deferred round), notifies
    // `finished`, cancels the round's context and counts the thread down, on
    // every way out.
    struct Exit {
      Round* o;
      RunCtl* rc;
      const std::string& id;
      const std::string& task_id;
      ~Exit() {
        std::shared_ptr<RunCtl> next;
        {
          std::lock_guard lock(o->mu_);
          o->runs_.erase(id);
          // The entry is erased only while it still names this run, so another round's claim on
          // the task survives.
          if (auto it = o->by_task_.find(task_id); it != o->by_task_.end() && it->second == id) o->by_task_.erase(it);
          next = o->TakeDeferredLocked(task_id);
        }
        // Started while this thread still counts and before `finished` is
        // notified, so that no wait ends in between and no reaping joins
        // this thread from its own.
        if (next) o->StartThread(next, next->Snapshot().State);
        // Comes after the maps are updated, so once StopRound returns the stopped round is no
        // longer listed as active.
        rc->finished.Notify();
        rc->cancel();
        o->wg_.Done();
      }
    } exit{this, rc.get(), id, task_id};
    Execute(*rc, start);
  });
  std::lock_guard lock(threads_mu_);
  // The RunCtl is kept beside its thread because ReapThreads reads its finished flag after the
  // round has left runs_.
  threads_.emplace_back(rc, std::move(th));
}

// The caller must hold mu_. The oldest waiting round is registered in the same locked section that
// removed its predecessor, so StartRound can't slip in between. Returns null when nothing waits,
// when stopping, or when the task already has a round.
std::shared_ptr<RunCtl> Round::TakeDeferredLocked(const std::string& task_id) {
  auto it = deferred_.find(task_id);
  if (it == deferred_.end() || stopping_ || by_task_.contains(task_id)) return nullptr;
  auto rc = std::make_shared<RunCtl>(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) deferred_.erase(it);
  runs_[rc->run.ID] = rc;
  by_task_[rc->run.TaskID] = rc->run.ID;
  return rc;
}

// Threads are moved out under threads_mu_ but joined after it is released, since an exiting round
// may need that lock to start its successor.
void Round::ReapThreads(bool all) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all || it->first->finished.HasBeenNotified()) {
        done.push_back(std::move(it->second));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

// The start state picks the entry point and later phases follow from there: "collecting" requeues
// interrupted subtasks, dispatches and closes, while "closing" only closes. A phase that returns
// false ends the walk.
void Round::Execute(RunCtl& rc, std::string_view start) {
  task::Run r = rc.Snapshot();
  auto t = store::GetTask(rec_.st, rc.ctx, r.TaskID);
  if (!t) return rec_.FailRun(rc, "task_missing: " + t.error().Text());
  auto p = store::GetProject(rec_.st, rc.ctx, t->ProjectID);
  if (!p) return rec_.FailRun(rc, "project_missing: " + p.error().Text());
  provider::Binding b = rec_.Lead(rc.ctx, *p, *t);
  provider::Channel channel = rec_.ChannelOf(rc.ctx, b.AccountID);

  if (start == task::kRunIdle || start == task::kRunPlanning) {
    if (start == task::kRunPlanning) rec_.Note(rc.ctx, r, "进程重启：拆分阶段中断，重新拆分");
    if (!planner_.PlanRound(rc, channel, *p, *t, b)) return;
    if (!dispatcher_.DispatchAndCollect(rc, *p, *t)) return;
    CloseRound(rc, channel, *p, *t, b);
  } else if (start == task::kRunDispatching || start == task::kRunCollecting) {
    dispatcher_.RequeueInterrupted(rc.ctx, rc);
    if (!dispatcher_.DispatchAndCollect(rc, *p, *t)) return;
    CloseRound(rc, channel, *p, *t, b);
  } else if (start == task::kRunClosing) {
    CloseRound(rc, channel, *p, *t, b);
  } else {
    rec_.FailRun(rc, "bad resume state " + std::string(start));
  }
}

// Blocks until the round's thread has left Execute and updated the maps. It must not be called
// from that thread, which would wait for itself.
zek::Status Round::StopRound(std::string_view run_id) {
  std::shared_ptr<RunCtl> rc = FindRun(run_id);
  if (!rc) return Fail(ErrNoActiveRound);
  rc->cancel();
  rc->finished.Wait();
  return Ok();
}

// Snapshot takes the round's own mutex while mu_ is held, so code holding rc.mu must not go on to
// take mu_.
std::optional<task::Run> Round::ActiveRun(std::string_view task_id) {
  std::lock_guard lock(mu_);
  auto id = by_task_.find(std::string(task_id));
  if (id == by_task_.end()) return std::nullopt;
  auto rc = runs_.find(id->second);
  if (rc == runs_.end()) return std::nullopt;
  return rc->second->Snapshot();
}

bool Round::HasActiveRunInProject(const Ctx& ctx, std::string_view project_id) {
  std::lock_guard lock(mu_);
  for (const auto& [task_id, run_id] : by_task_) {
    auto t = store::GetTask(rec_.st, ctx, task_id);
    if (t && t->ProjectID == project_id) return true;
  }
  return false;
}

// Returns how many rounds were launched now, not how many were deferred. With two stored rounds of
// one task the first call gives 1, and a second call gives 0 while the first round is still live.
Result<int64_t> Round::Recover(const Ctx& ctx) {
  auto active = ZEK_TRY(store::ActiveRuns(rec_.st, ctx));
  int64_t n = 0;
  // Reads deferred_, so mu_ must be held. It keeps a repeated Recover from queueing the same round
  // twice.
  auto waiting = [&](const task::Run& r) {
    auto it = deferred_.find(r.TaskID);
    return it != deferred_.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](const task::Run& d) { return d.ID == r.ID; });
  };
  for (const auto& r : active) {
    bool behind = false;
    {
      std::lock_guard lock(mu_);
      if (runs_.contains(r.ID) || waiting(r)) continue;  // in memory, or taken up after the one that is
      behind = by_task_.contains(r.TaskID);
    }
    if (behind) {
      // A round of the task is in memory: this one waits for its end, its
      // interrupted subtasks queued meanwhile rather than holding the
      // project's concurrency and budget.
      dispatcher_.RequeueRunning(ctx, r);
      std::lock_guard lock(mu_);
      // Checked again because mu_ was released for the requeue. If the round ahead ended
      // meanwhile, its exit can no longer take this one from the queue, so it is launched
      // directly.
      if (by_task_.contains(r.TaskID)) {
        deferred_[r.TaskID].push_back(r);
        continue;
      }
    }
    Launch(r.State, r);
    ++n;
  }
  return n;
}

// The flag and the cancels share one hold of mu_. An exiting round has either registered its
// successor already, which is then cancelled here, or sees stopping_ and starts none.
void Round::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    deferred_.clear();  // still active in the store: the next start takes them up
    for (auto& [id, rc] : runs_) rc->cancel();
  }
  Wait();
}

// A successor is counted before its predecessor counts down, so this also waits out deferred
// rounds. The count falls just before a thread really returns, hence the joins afterwards.
void Round::Wait() {
  wg_.Wait();
  ReapThreads(true);
}

}  // namespace detail

// ---------------------------------------------------------------- the public face

Orchestrator::Orchestrator(std::unique_ptr<detail::Impl> impl) : impl_(std::move(impl)) {}

// Round threads hold a raw pointer to the Round inside impl_, so they must be joined before it is
// destroyed.
Orchestrator::~Orchestrator() { impl_->round.Shutdown(); }

std::unique_ptr<Orchestrator> Orchestrator::New(store::Store& st, std::shared_ptr<engine::Runner> runner,
                                                std::shared_ptr<Emitter> events, std::shared_ptr<verify::Reader> reader,
                                                std::string data_dir, Options opts) {
  if (!events) events = std::make_shared<NopEmitter>();
  if (!reader) reader = verify::Reader::New(data_dir);
  if (!runner) runner = std::make_shared<engine::NotConnected>();
  return std::unique_ptr<Orchestrator>(new Orchestrator(std::make_unique<detail::Impl>(
      st, std::move(runner), std::move(events), std::move(reader), std::move(data_dir), std::move(opts))));
}

const Options& Orchestrator::Opts() const { return impl_->records.opts; }
void Orchestrator::SetRunner(std::shared_ptr<engine::Runner> runner) { impl_->engine.Replace(std::move(runner)); }
Result<task::Run> Orchestrator::StartRound(const Ctx& ctx, std::string_view task_id, std::string_view prompt) {
  return impl_->round.StartRound(ctx, task_id, prompt);
}
zek::Status Orchestrator::StopRound(std::string_view run_id) { return impl_->round.StopRound(run_id); }
std::optional<task::Run> Orchestrator::ActiveRun(std::string_view task_id) { return impl_->round.ActiveRun(task_id); }
bool Orchestrator::HasActiveRunInProject(const Ctx& ctx, std::string_view project_id) {
  return impl_->round.HasActiveRunInProject(ctx, project_id);
}
Result<int64_t> Orchestrator::Recover(const Ctx& ctx) { return impl_->round.Recover(ctx); }
void Orchestrator::Shutdown() { impl_->round.Shutdown(); }
void Orchestrator::Wait() { impl_->round.Wait(); }

}  // namespace zek::orchestrator
