#include "app/core.h"

#include <tuple>
#include <utility>

#include "app/accounts.h"
#include "app/auth.h"
#include "app/bootstrap.h"
#include "app/chat.h"
#include "app/egress.h"
#include "app/errors.h"
#include "app/events.h"
#include "app/hooks.h"
#include "app/workbench.h"
#include "base/cleanup.h"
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
#include "platform/leftover.h"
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

// The records of the children the program runs (platform/leftover.h).
constexpr std::string_view kChildrenFolder = "children";

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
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

Result<std::shared_ptr<Core>> OpenCore(const std::string& dir) { return OpenCore(dir, CoreOptions{}); }

Result<std::shared_ptr<Core>> OpenCore(const std::string& given, const CoreOptions& opts) {
  // The write gate, the journals and the artifact store take absolute paths
  // only: a relative directory is resolved once, against the folder the
  // program started in.
  const std::string dir = ZEK_TRY(platform::AbsPath(given));
  // The lock comes first: no second holder may open the database.
  auto lock = ZEK_TRY(LockDataDir(dir));
  // What the children of a program killed on this directory left running
  // ends before anything runs again; this program's own are recorded.
  const std::string children = Join(dir, kChildrenFolder);
  if (int ended = platform::EndLeftChildren(children); ended > 0) {
    Logf("processes: ended {} left running by a program that was killed", ended);
  }
  // Without the folder the children start unrecorded: only a kill would
  // show it.
  LogDropped(platform::RecordChildrenIn(children), "processes: recording the children");
  Cleanup stop_recording([&] { platform::StopRecordingChildrenIn(children); });
  // What a snapshot cut short by the program's end left beside the copy.
  if (auto settled = store::SettleSnapshot(Join(dir, kPreUpgradeFile)); !settled) {
    Log("snapshot: " + settled.error().Text());
  }
  auto st = store::Store::Open(Join(dir, kDatabaseFile));
  if (!st) return Fail(st.error());  // the lock is released with `lock`
  std::shared_ptr<Core> c(new Core());
  c->data_lock_ = std::move(lock);
  c->store_ = std::move(*st);
  // Until AttachEngine, calls find no engine and events go nowhere; the
  // services' objects exist before anything can call them.
  c->opts_ = opts;
  c->verify_ = verify::Reader::New(dir, opts.VerifyDir);
  c->catalog_ = std::make_shared<provider::Catalog>();
  c->data_dir_ = dir;
  c->engine_ = std::make_unique<EngineChain>();
  c->events_ = std::make_shared<EventQueue>(nullptr);
  c->app_ = std::make_unique<AppService>(*c, c->Now(), opts.UIDiagnostics);
  c->accounts_ = std::make_unique<AccountService>(*c);
  c->auth_ = std::make_unique<AuthService>();
  c->chat_ = std::make_unique<ChatService>(*c);
  c->egress_ = std::make_unique<EgressService>();
  c->workbench_ = std::make_unique<WorkbenchService>();
  // The management agent keeps its state in the settings table.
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
    LogDropped(c->store_->Close(), "core: close the store after a failed open");
    c->data_lock_->Release();
    c->closed_ = true;
    return Fail(agent.error());
  }
  c->management_ = std::move(*agent);
  c->management_->Start();
  // The orchestrator exists from the start so that recovery and the
  // services can reach it; AttachEngine rebuilds it around the engine.
  c->BuildOrchestrator(c->engine_->runner_);
  mailnet::ManagerOptions mail;
  mail.route.conf_dir = opts.ConfDir;
  if (opts.mail) opts.mail(mail);
  c->mail_ = mailnet::Manager::New(Join(dir, kMailFolder), std::move(mail));
  // Key checks and probes go out over the route of the moment: through the
  // manager's client, which follows it.
  c->engine_->SetProbeClient(c->mail_->Route()->NativeHTTPClient());
  // Before any call: the catalog knows the stored user models, and an
  // account a sign-in wizard left half made does not show up.
  c->accounts_->ReloadUserModels(Ctx::Background());
  c->accounts_->CleanupPending();
  // A workflow a job was driving when the program ended waits for the user
  // instead of looking as if it still ran.
  if (auto rec = RecoverWorkbench(*c); !rec) {
    LogDropped(c->Close(), "core: close after a failed recovery");
    return Fail(rec.error());
  }
  stop_recording.Cancel();
  return c;
}

Core::~Core() { LogDropped(Close(), "core: close"); }

void Core::BuildOrchestrator(std::shared_ptr<engine::Runner> runner) {
  orch_ = orchestrator::Orchestrator::New(*store_, std::move(runner), events_, verify_, data_dir_, HookOptions(*this));
}

std::string Core::SnapshotPath() const { return Join(data_dir_, kPreUpgradeFile); }

Time Core::Now() const { return store::Store::Now(); }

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
    return c ? c->Accounts().ChannelOf(account_id) : std::string(provider::kChannelSub);
  };
  if (kind == kEngineCLI) {
    auto api = std::make_shared<engine::APIRunner>();
    api->Key = [self](const Ctx& ctx, std::string_view account_id) -> Result<std::string> {
      auto c = self.lock();
      if (!c) return Fail(NewError("core: closed"));
      return c->Accounts().APIKey(ctx, account_id);
    };
    api->Chats = engine::APIChats(opts.APIBases);
    api->Catalog = catalog_;
    runner = std::make_shared<engine::Router>(std::move(runner), std::move(api), channel);
  }
  engine_->engine_ = runner;
  engine_->runner_ = std::make_shared<management::Runner>(management_, runner, channel, false);
  engine_->kind_ = std::move(kind);
  engine_->vendors_ = std::move(vendors);
  if (emitter) events_ = std::make_shared<EventQueue>(std::move(emitter));
  BuildOrchestrator(std::make_shared<management::Runner>(management_, std::move(runner), std::move(channel), true));
}

EngineChain::EngineChain()
    : runner_(std::make_shared<engine::NotConnected>("engine not attached")),
      kind_(kEngineNone),
      prober_(std::make_shared<const engine::Prober>()) {}

EngineChain::~EngineChain() = default;

engine::Authenticator* EngineChain::Authenticator() const {
  return dynamic_cast<engine::Authenticator*>(engine_.get());
}

engine::CLIRunner* EngineChain::CLIRunner() const {
  auto* router = dynamic_cast<engine::Router*>(engine_.get());
  return router == nullptr ? nullptr : dynamic_cast<engine::CLIRunner*>(router->CLI.get());
}

bool EngineChain::Connected() const { return kind_ == kEngineCLI || kind_ == kEngineFake; }

std::shared_ptr<const engine::Prober> EngineChain::Prober() const {
  std::lock_guard l(prober_mu_);
  return prober_;
}

void EngineChain::SetProbeOptions(engine::ProbeOptions opts) {
  std::lock_guard l(prober_mu_);
  probe_opts_ = std::make_shared<const engine::ProbeOptions>(std::move(opts));
  RebuildProberLocked();
}

void EngineChain::SetProbeClient(std::shared_ptr<const net::HttpClient> client) {
  std::lock_guard l(prober_mu_);
  probe_client_ = std::move(client);
  RebuildProberLocked();
}

void EngineChain::RebuildProberLocked() {
  engine::ProbeOptions opts = probe_opts_ ? *probe_opts_ : engine::ProbeOptions{};
  if (!opts.Client) opts.Client = probe_client_;
  prober_ = std::make_shared<const engine::Prober>(std::move(opts));
}

void Core::Emit(std::string_view event, std::string_view payload) { events_->Emit(event, payload); }

Status Core::WaitEventRoom(const Ctx& ctx) { return events_->WaitRoom(ctx); }

std::shared_ptr<orchestrator::Emitter> Core::Events() const { return events_; }

Core::Core() { std::tie(lifetime_, end_lifetime_) = WithCancel(Ctx::Background()); }

Status Core::Close() {
  std::lock_guard close(close_mu_);
  if (closed_) return Ok();
  closed_ = true;
  end_lifetime_();
  // Workbench jobs first: they call the agent, the mail manager and the
  // store, so none may still run when those close.
  if (workbench_) workbench_->CloseJobs();
  if (management_) management_->Close();
  // The mail manager cancels its requests and sign-ins and disconnects the
  // secure network.
  if (mail_) mail_->Close();
  // The rounds end before the event queue, so that what they report last
  // still reaches the page.
  if (orch_) orch_->Shutdown();
  if (events_) events_->Close();
  // The lock goes last: another opener may take the directory only once the
  // database is closed.
  Status st = store_ ? store_->Close() : Ok();
  platform::StopRecordingChildrenIn(Join(data_dir_, kChildrenFolder));
  if (data_lock_) data_lock_->Release();
  return st;
}

}  // namespace zek::app
