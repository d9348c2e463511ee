#include "app/core.h"

#include <pwd.h>
#include <unistd.h>

#include <tuple>
#include <utility>

#include "app/errors.h"
#include "app/events.h"
#include "app/hooks.h"
#include "app/workbench.h"
#include "base/log.h"
#include "engine/api.h"
#include "engine/cli.h"
#include "engine/engine.h"
#include "engine/probe.h"
#include "mailnet/manager.h"
#include "management/agent.h"
#include "management/runner.h"
#include "orchestrator/orchestrator.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/rootfs.h"
#include "provider/catalog.h"
#include "secret/secret.h"
#include "store/accounts.h"
#include "store/store.h"
#include "verify/verify.h"
#include "version/version.h"
#include "vpnclient/vyridentity.h"

namespace zek::app {

namespace {

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// $HOME, else the password entry's home folder; empty when neither is known.
std::string HomeFolder() {
  std::string home = platform::Getenv("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// Locks the data directory: creates it (0700, with its parents), opens or
// creates the lock file and locks it without waiting.
Result<std::unique_ptr<platform::FileLock>> LockDataDir(const std::string& dir) {
  ZEK_TRY(platform::MakeDirs(dir, 0700));
  auto lock = platform::FileLock::Acquire(Join(dir, kLockFile));
  if (!lock) {
    if (Is(lock.error(), platform::kLocked)) return Fail(kDataDirInUse);
    return Fail(lock.error());
  }
  return std::make_unique<platform::FileLock>(std::move(*lock));
}

// The management agent's customer sign-in: the identity provider's browser
// sign-in for the product word the agent passes, opened in the system browser.
Result<management::Identity> BrowserLogin(const Ctx& ctx, std::string_view issuer, std::string_view product) {
  namespace vi = vpnclient::vyridentity;
  auto id = vi::Login(ctx, issuer, product, nullptr, vi::OpenBrowser);
  if (!id) return Fail(id.error());
  return management::Identity{
      .Subject = std::move(id->Subject), .Email = std::move(id->Email), .AccessToken = std::move(id->AccessToken)};
}

}  // namespace

std::string DataDir() {
  std::string dir = platform::Getenv("ZEK_DATA_DIR");
  if (!dir.empty()) return dir;
  std::string xdg = platform::Getenv("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return Join(Join(xdg, "ZEK"), "data");
  std::string home = HomeFolder();
  std::string rel = ".local/share/ZEK/data";
  return home.empty() ? rel : Join(home, rel);
}

Result<std::shared_ptr<Core>> OpenCore(const std::string& dir) { return OpenCore(dir, CoreOptions{}); }

Result<std::shared_ptr<Core>> OpenCore(const std::string& given, const CoreOptions& opts) {
  // The write gate, the journals and the artifact store take absolute paths
  // only: a relative directory is resolved once, against the folder the
  // program started in.
  const std::string dir = ZEK_TRY(platform::AbsPath(given));
  // 1. The lock.
  auto lock = ZEK_TRY(LockDataDir(dir));
  // What a snapshot cut short by the program's end left beside the copy.
  if (auto settled = store::SettleSnapshot(Join(dir, kPreUpgradeFile)); !settled) {
    Log("snapshot: " + settled.error().Text());
  }
  // 2. The database.
  auto st = store::Store::Open(Join(dir, kDatabaseFile));
  if (!st) return Fail(st.error());  // the lock is released with `lock`
  std::shared_ptr<Core> c(new Core());
  c->dataLock_ = std::move(lock);
  c->store_ = std::move(*st);
  // 3-5. The opening time, the reader, the placeholders of the engine and
  // the event sink.
  c->started_ = c->Now();
  c->verify_ = verify::Reader::New(dir);
  c->dataDir_ = dir;
  c->runner_ = std::make_shared<engine::NotConnected>("engine not attached");
  c->engineKind_ = std::string(kEngineNone);
  c->prober_ = std::make_shared<const engine::Prober>();
  c->events_ = std::make_shared<EventQueue>(nullptr);
  // 6-7. The management agent over the settings table.
  auto storage = std::make_shared<management::SettingsStorage<store::Store>>(*c->store_);
  auto agent = [&]() -> Result<std::shared_ptr<management::Agent>> {
    if (!opts.management) return management::Agent::OpenDesktop(storage, std::string(version::kVersion), BrowserLogin);
    management::Options o{.Version = std::string(version::kVersion),
                          .FixedURL = std::string(management::BuiltinURL()),
                          .Login = BrowserLogin};
    opts.management(o);
    return management::Agent::Open(storage, std::move(o));
  }();
  if (!agent) {
    (void)c->store_->Close();
    c->dataLock_->Release();
    c->closed_ = true;
    return Fail(agent.error());
  }
  c->management_ = std::move(*agent);
  c->management_->Start();
  // 8. The orchestrator with the placeholder engine.
  c->buildOrchestrator(c->runner_);
  // 9. The mail and network manager over its folder.
  mailnet::ManagerOptions mail;
  if (opts.mail) opts.mail(mail);
  c->mail_ = mailnet::Manager::New(Join(dir, kMailFolder), std::move(mail));
  // Key checks and probes go out over the route of the moment: through the
  // manager's client, which follows it.
  {
    std::lock_guard l(c->proberMu_);
    c->probeClient_ = c->mail_->Route()->NativeHTTPClient();
    c->rebuildProberLocked();
  }
  // 10-11. User models, pending accounts.
  c->reloadUserModels(Ctx::Background());
  c->cleanupPending();
  // 12. Interrupted workbench workflows.
  if (auto rec = recoverWorkbench(*c); !rec) {
    (void)c->Close();
    return Fail(rec.error());
  }
  return c;
}

Core::~Core() { (void)Close(); }

void Core::buildOrchestrator(std::shared_ptr<engine::Runner> runner) {
  orch_ = orchestrator::Orchestrator::New(*store_, std::move(runner), events_, verify_, dataDir_, HookOptions(*this));
}

std::string Core::SnapshotPath() const { return Join(dataDir_, kPreUpgradeFile); }

Time Core::Now() const { return store::Store::Now(); }

Time Core::Started() const {
  std::lock_guard l(startedMu_);
  return started_;
}

void Core::SetStarted(Time t) {
  std::lock_guard l(startedMu_);
  started_ = t;
}

void Core::AttachEngine(std::string kind, std::shared_ptr<engine::Runner> runner, std::vector<provider::Vendor> vendors,
                        std::shared_ptr<orchestrator::Emitter> emitter, const EngineOptions& opts) {
  if (!runner) {
    kind = std::string(kEngineNone);
    runner = std::make_shared<engine::NotConnected>();
    vendors.clear();
  }
  std::weak_ptr<Core> self = weak_from_this();
  engine::ChannelFunc channel = [self](std::string_view account_id) -> provider::Channel {
    auto c = self.lock();
    return c ? c->channelOf(account_id) : std::string(provider::kChannelSub);
  };
  if (kind == kEngineCLI) {
    auto api = std::make_shared<engine::APIRunner>();
    api->Key = [self](const Ctx& ctx, std::string_view account_id) -> Result<std::string> {
      auto c = self.lock();
      if (!c) return Fail(NewError("core: closed"));
      return c->apiKey(ctx, account_id);
    };
    api->Chats = engine::APIChats(opts.APIBases);
    runner = std::make_shared<engine::Router>(std::move(runner), std::move(api), channel);
  }
  engine_ = runner;
  runner_ = std::make_shared<management::Runner>(management_, runner, channel, false);
  engineKind_ = std::move(kind);
  engineVendors_ = std::move(vendors);
  if (emitter) events_ = std::make_shared<EventQueue>(std::move(emitter));
  buildOrchestrator(std::make_shared<management::Runner>(management_, std::move(runner), std::move(channel), true));
}

engine::Authenticator* Core::Authenticator() const { return dynamic_cast<engine::Authenticator*>(engine_.get()); }

engine::CLIRunner* Core::CLIRunner() const {
  auto* router = dynamic_cast<engine::Router*>(engine_.get());
  return router == nullptr ? nullptr : dynamic_cast<engine::CLIRunner*>(router->CLI.get());
}

std::shared_ptr<const engine::Prober> Core::Prober() const {
  std::lock_guard l(proberMu_);
  return prober_;
}

void Core::SetProbeOptions(engine::ProbeOptions opts) {
  std::lock_guard l(proberMu_);
  probeOpts_ = std::make_shared<const engine::ProbeOptions>(std::move(opts));
  rebuildProberLocked();
}

void Core::rebuildProberLocked() {
  engine::ProbeOptions opts = probeOpts_ ? *probeOpts_ : engine::ProbeOptions{};
  if (!opts.Client) opts.Client = probeClient_;
  prober_ = std::make_shared<const engine::Prober>(std::move(opts));
}

bool Core::EngineConnected() const { return engineKind_ == kEngineCLI || engineKind_ == kEngineFake; }

void Core::Emit(std::string_view event, std::string_view payload) { events_->Emit(event, payload); }

Status Core::WaitEventRoom(const Ctx& ctx) { return events_->WaitRoom(ctx); }

std::shared_ptr<orchestrator::Emitter> Core::Events() const { return events_; }

Result<std::string> Core::apiKey(const Ctx& ctx, std::string_view account_id) {
  auto stored = ZEK_TRY(store::AccountSecret(*store_, ctx, account_id));
  if (stored.empty()) return std::string();
  return secret::Unprotect(stored);
}

provider::Channel Core::channelOf(std::string_view account_id) {
  auto a = store::GetAccount(*store_, Ctx::Background(), account_id);
  if (a && !a->Channel.empty()) return a->Channel;
  return std::string(provider::kChannelSub);
}

void Core::reloadUserModels(const Ctx& ctx) {
  auto models = store::ListModels(*store_, ctx);
  if (!models) return;
  provider::SetUserModels(std::vector<provider::Model>(models->begin(), models->end()));
}

void Core::cleanupPending() {
  const Ctx bg;
  auto pending = store::PendingAccounts(*store_, bg);
  if (!pending) return;
  // The homes lie where the CLI runner keeps them; no engine is attached yet.
  engine::CLIRunner homes;
  homes.DataDir = dataDir_;
  for (const auto& a : *pending) {
    (void)store::DeleteAccount(*store_, bg, a.ID);
    (void)homes.RemoveHome(a.ID);
    (void)store_->Audit(bg, "account.wizard_cleanup", a.ID, a.Vendor);
  }
}

bool Core::AddWorkbenchJobLocked(const std::string& task_id, std::function<void()> cancel) {
  if (workbenchClosed_) return false;
  workbenchJobs_[task_id] = std::move(cancel);
  ++workbenchRunning_;
  return true;
}

bool Core::WorkbenchJobRunningLocked(const std::string& task_id) const { return workbenchJobs_.contains(task_id); }

void Core::CancelWorkbenchJobLocked(const std::string& task_id) {
  auto it = workbenchJobs_.find(task_id);
  if (it != workbenchJobs_.end() && it->second) it->second();
}

void Core::EndWorkbenchJobLocked(const std::string& task_id) {
  workbenchJobs_.erase(task_id);
  workbenchIdle_.notify_all();
}

void Core::WorkbenchJobDone() {
  {
    std::lock_guard l(workbenchMu_);
    --workbenchRunning_;
  }
  workbenchIdle_.notify_all();
}

Status Core::WaitWorkbenchJob(const Ctx& ctx, const std::string& task_id) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard l(workbenchMu_);
    workbenchIdle_.notify_all();
  });
  std::unique_lock l(workbenchMu_);
  workbenchIdle_.wait(l, [&] { return !workbenchJobs_.contains(task_id) || ctx.Done(); });
  if (workbenchJobs_.contains(task_id)) return Fail(ctx.Err());
  return Ok();
}

Core::Core() { std::tie(lifetime_, endLifetime_) = WithCancel(Ctx::Background()); }

Status Core::Close() {
  std::lock_guard close(closeMu_);
  if (closed_) return Ok();
  closed_ = true;
  endLifetime_();
  // 1-2. Workbench jobs: no new one, the running ones cancelled and awaited.
  {
    std::unique_lock l(workbenchMu_);
    workbenchClosed_ = true;
    for (auto& [task, cancel] : workbenchJobs_) {
      if (cancel) cancel();
    }
    workbenchIdle_.wait(l, [&] { return workbenchRunning_ == 0; });
  }
  // 3. The management agent.
  if (management_) management_->Close();
  // 4. The mail manager: requests and sign-ins cancelled, the secure
  // network disconnected.
  if (mail_) mail_->Close();
  // 5. The orchestrator, then the events its rounds left.
  if (orch_) orch_->Shutdown();
  if (events_) events_->Close();
  // 6-8. The database, the lock.
  Status st = store_ ? store_->Close() : Ok();
  if (dataLock_) dataLock_->Release();
  return st;
}

}  // namespace zek::app
