// The orchestrator and the life of a round: starting, the round's thread
// with its phases, state moves, ending a round, stopping, shutting down and
// taking rounds up again after a restart.
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator {

namespace {
constexpr int64_t kDefaultMaxSubtasks = 20;
constexpr int64_t kDefaultAutoRetries = 2;
constexpr int64_t kDefaultHistoryLimit = 12;
constexpr int64_t kMinAccVendors = 2;
constexpr Duration kDefaultLeadTimeout = std::chrono::minutes(15);
}  // namespace

Options Options::WithDefaults() const {
  Options o = *this;
  if (o.MaxSubtasks <= 0) o.MaxSubtasks = kDefaultMaxSubtasks;
  if (o.AutoRetries <= 0) o.AutoRetries = kDefaultAutoRetries;
  if (o.RetryBackoff.empty()) o.RetryBackoff = {std::chrono::seconds(5), std::chrono::seconds(15)};
  if (o.LeadTimeout <= Duration::zero()) o.LeadTimeout = kDefaultLeadTimeout;
  if (o.AccVendors < kMinAccVendors) o.AccVendors = kMinAccVendors;
  if (o.HistoryLimit <= 0) o.HistoryLimit = kDefaultHistoryLimit;
  return o;
}

namespace detail {

RunCtl::RunCtl(const task::Run& r) : run(r), paused(r.Paused) {
  auto [c, f] = WithCancel(Ctx());
  ctx = std::move(c);
  cancel = std::move(f);
}

task::Run RunCtl::snapshot() {
  std::lock_guard lock(mu);
  return run;
}

trail::Entry noteEntry(std::string text) {
  trail::Entry e;
  e.Kind = std::string(trail::kKindNote);
  e.Conclusion = std::move(text);
  e.Origin.Role = "orchestrator";
  return e;
}

// ---------------------------------------------------------------- orchestrator

Impl::Impl(store::Store& s, std::shared_ptr<engine::Runner> r, std::shared_ptr<Emitter> e,
           std::shared_ptr<verify::Reader> v, std::string dir, Options o)
    : st(s),
      events(std::move(e)),
      verify(std::move(v)),
      dataDir(std::move(dir)),
      opts(o.WithDefaults()),
      runner_(std::move(r)) {}

void Impl::emitRound(const task::Run& r) {
  emit(kEventRound, RoundEvent{r.TaskID, r.ID, r.Seq, r.State, r.Paused, r.Failure, r.Route});
}

Result<task::Run> Impl::startRound(const Ctx& ctx, std::string_view task_id, std::string_view prompt) {
  std::lock_guard start(startMu);
  if (auto ex = store::TaskExecution(st, ctx, task_id); ex) {
    return Fail(Errorf("{}: use the existing collaboration task controls; nested planning is disabled", ErrNotAllowed));
  } else if (!Is(ex.error(), store::kNotFound)) {
    return Fail(ex.error());
  }
  std::string goal(text::TrimSpace(prompt));
  if (goal.empty()) return Fail(Error("orchestrator: empty prompt"));
  task::Task t = ZEK_TRY(store::GetTask(st, ctx, task_id));
  task::Project p = ZEK_TRY(store::GetProject(st, ctx, t.ProjectID));
  if (p.WorkMode != task::kM1) return Fail(ErrNotM1);
  provider::Binding b = lead(ctx, p, t);
  if (auto v = b.Validate(); !v) return Fail(Errorf("orchestrator: lead binding: {}", v.error()));
  task::Route route = task::EffectiveRoute(p, t);
  {
    std::lock_guard lock(mu);
    if (byTask.contains(t.ID)) return Fail(ErrTaskHasRound);
  }
  context::Message m;
  m.TaskID = t.ID;
  m.Role = std::string(context::kRoleUser);
  m.Blocks = {context::Block{std::string(context::kBlockText), goal, "", "", true}};
  m.Origin = context::Origin{b.Vendor, b.Model, b.Speed, b.AccountID, ""};
  ZEK_TRY(store::AppendMessage(st, ctx, std::move(m)));
  task::Run r = ZEK_TRY(store::CreateRun(st, ctx, t.ID, route, goal));
  launch(task::kRunIdle, r);
  return r;
}

void Impl::launch(std::string_view start, const task::Run& r) {
  auto rc = std::make_shared<RunCtl>(r);
  {
    std::lock_guard lock(mu);
    runs[r.ID] = rc;
    byTask[r.TaskID] = r.ID;
  }
  wg.Add();
  reapThreads(false);
  std::thread th([this, rc, start = std::string(start), id = r.ID, task_id = r.TaskID] {
    // Leaves the maps, closes `finished`, cancels the round's context and
    // counts the thread down, on every way out.
    struct Exit {
      Impl* o;
      RunCtl* rc;
      const std::string& id;
      const std::string& task_id;
      ~Exit() {
        {
          std::lock_guard lock(o->mu);
          o->runs.erase(id);
          if (auto it = o->byTask.find(task_id); it != o->byTask.end() && it->second == id) o->byTask.erase(it);
        }
        rc->finished.Notify();
        rc->cancel();
        o->wg.Done();
      }
    } exit{this, rc.get(), id, task_id};
    execute(*rc, start);
  });
  std::lock_guard lock(threadsMu);
  threads.emplace_back(rc, std::move(th));
}

void Impl::reapThreads(bool all) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threadsMu);
    for (auto it = threads.begin(); it != threads.end();) {
      if (all || it->first->finished.HasBeenNotified()) {
        done.push_back(std::move(it->second));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void Impl::execute(RunCtl& rc, std::string_view start) {
  task::Run r = rc.snapshot();
  auto t = store::GetTask(st, rc.ctx, r.TaskID);
  if (!t) return failRun(rc, "task_missing: " + t.error().Text());
  auto p = store::GetProject(st, rc.ctx, t->ProjectID);
  if (!p) return failRun(rc, "project_missing: " + p.error().Text());
  provider::Binding b = lead(rc.ctx, *p, *t);
  provider::Channel channel = channelOf(rc.ctx, b.AccountID);

  if (start == task::kRunIdle || start == task::kRunPlanning) {
    if (start == task::kRunPlanning) note(rc.ctx, r, "进程重启：拆分阶段中断，重新拆分");
    if (!plan(rc, channel, *p, *t, b)) return;
    if (!dispatchAndCollect(rc, *p, *t)) return;
    closeRound(rc, channel, *p, *t, b);
  } else if (start == task::kRunDispatching || start == task::kRunCollecting) {
    requeueInterrupted(rc.ctx, rc);
    if (!dispatchAndCollect(rc, *p, *t)) return;
    closeRound(rc, channel, *p, *t, b);
  } else if (start == task::kRunClosing) {
    closeRound(rc, channel, *p, *t, b);
  } else {
    failRun(rc, "bad resume state " + std::string(start));
  }
}

bool Impl::transition(RunCtl& rc, std::string_view target) {
  task::Run copy;
  {
    std::lock_guard lock(rc.mu);
    auto to = task::TransitionRun(rc.run.State, target);
    if (!to) return false;
    rc.run.State = *to;
    copy = rc.run;
  }
  LogDropped(store::SaveRun(st, Ctx(), copy), "orchestrator: round " + copy.ID + " state");
  emitRound(copy);
  return true;
}

void Impl::failRun(RunCtl& rc, const std::string& reason) {
  task::Run copy;
  {
    std::lock_guard lock(rc.mu);
    rc.run.Failure = reason;
    if (!task::Terminal(rc.run.State)) rc.run.State = std::string(task::kRunFailed);
    copy = rc.run;
  }
  LogDropped(store::SaveRun(st, Ctx(), copy), "orchestrator: round " + copy.ID + " end");
  finishPending(copy.ID, task::kRunFailed, reason);
  addTrail(Ctx(), copy.TaskID, copy.ID, "", noteEntry("本轮失败：" + reason));
  emitRound(copy);
}

void Impl::cancelRun(RunCtl& rc, const std::string& reason) {
  task::Run copy;
  {
    std::lock_guard lock(rc.mu);
    rc.run.Failure = reason;
    rc.run.State = std::string(task::kRunCancelled);
    copy = rc.run;
  }
  LogDropped(store::SaveRun(st, Ctx(), copy), "orchestrator: round " + copy.ID + " end");
  finishPending(copy.ID, task::kRunCancelled, reason);
  emitRound(copy);
}

void Impl::finishPending(std::string_view run_id, std::string_view state, const std::string& message) {
  auto subs = store::ListSubtasks(st, Ctx(), run_id);
  if (!subs) return;
  for (auto& s : *subs) {
    if (s.State != task::kSubQueued && s.State != task::kSubRunning) continue;
    s.State = std::string(state);
    s.FailureMsg = message;
    if (auto saved = store::SaveSubtask(st, Ctx(), s); !saved) {
      Logf("terminal task update: {}", saved.error());
      continue;
    }
    emit(kEventSubtask, s);
  }
}

zek::Status Impl::stopRound(std::string_view run_id) {
  std::shared_ptr<RunCtl> rc;
  {
    std::lock_guard lock(mu);
    if (auto it = runs.find(std::string(run_id)); it != runs.end()) rc = it->second;
  }
  if (!rc) return Fail(ErrNoActiveRound);
  rc->cancel();
  rc->finished.Wait();
  return Ok();
}

std::optional<task::Run> Impl::activeRun(std::string_view task_id) {
  std::lock_guard lock(mu);
  auto id = byTask.find(std::string(task_id));
  if (id == byTask.end()) return std::nullopt;
  auto rc = runs.find(id->second);
  if (rc == runs.end()) return std::nullopt;
  return rc->second->snapshot();
}

bool Impl::hasActiveRunInProject(const Ctx& ctx, std::string_view project_id) {
  std::lock_guard lock(mu);
  for (const auto& [task_id, run_id] : byTask) {
    auto t = store::GetTask(st, ctx, task_id);
    if (t && t->ProjectID == project_id) return true;
  }
  return false;
}

Result<int64_t> Impl::recover(const Ctx& ctx) {
  auto active = ZEK_TRY(store::ActiveRuns(st, ctx));
  int64_t n = 0;
  for (const auto& r : active) {
    {
      std::lock_guard lock(mu);
      if (byTask.contains(r.TaskID)) continue;
    }
    launch(r.State, r);
    ++n;
  }
  return n;
}

void Impl::shutdown() {
  {
    std::lock_guard lock(mu);
    for (auto& [id, rc] : runs) rc->cancel();
  }
  wait();
}

void Impl::wait() {
  wg.Wait();
  reapThreads(true);
}

}  // namespace detail

// ---------------------------------------------------------------- the public face

Orchestrator::Orchestrator(std::unique_ptr<detail::Impl> impl) : impl_(std::move(impl)) {}

Orchestrator::~Orchestrator() { impl_->shutdown(); }

std::unique_ptr<Orchestrator> Orchestrator::New(store::Store& st, std::shared_ptr<engine::Runner> runner,
                                                std::shared_ptr<Emitter> events, std::shared_ptr<verify::Reader> reader,
                                                std::string data_dir, Options opts) {
  if (!events) events = std::make_shared<NopEmitter>();
  if (!reader) reader = verify::Reader::New(data_dir);
  if (!runner) runner = std::make_shared<engine::NotConnected>();
  return std::unique_ptr<Orchestrator>(new Orchestrator(std::make_unique<detail::Impl>(
      st, std::move(runner), std::move(events), std::move(reader), std::move(data_dir), std::move(opts))));
}

const Options& Orchestrator::Opts() const { return impl_->opts; }
void Orchestrator::SetRunner(std::shared_ptr<engine::Runner> runner) { impl_->setRunner(std::move(runner)); }
Result<task::Run> Orchestrator::StartRound(const Ctx& ctx, std::string_view task_id, std::string_view prompt) {
  return impl_->startRound(ctx, task_id, prompt);
}
zek::Status Orchestrator::StopRound(std::string_view run_id) { return impl_->stopRound(run_id); }
std::optional<task::Run> Orchestrator::ActiveRun(std::string_view task_id) { return impl_->activeRun(task_id); }
bool Orchestrator::HasActiveRunInProject(const Ctx& ctx, std::string_view project_id) {
  return impl_->hasActiveRunInProject(ctx, project_id);
}
Result<int64_t> Orchestrator::Recover(const Ctx& ctx) { return impl_->recover(ctx); }
void Orchestrator::Shutdown() { impl_->shutdown(); }
void Orchestrator::Wait() { impl_->wait(); }

}  // namespace zek::orchestrator
