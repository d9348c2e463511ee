// The application core: the one object that opens a data directory under an
// exclusive lock and owns, for the life of the process, the database, the
// management agent, the mail and network manager, the orchestrator, the
// verification-record reader, the engine chain and the event queue. Both
// programs open it at start and close it at the end; every page-facing
// service reaches the system through it.
//
// Adding a service (see service.h for the table and services.h for the
// list):
//   1. Write src/app/svc_<area>.cpp with
//        void Register<Name>Service(ServiceBuilder& s) {
//          s.Method("Get", [](Core& c, const Ctx& ctx, std::string id) -> Result<Thing> { ... });
//          s.Method("Status", [](Core& c) { return ...; });      // a method without context
//        }
//      Arguments are decoded from the page's JSON array by their C++ types,
//      results encoded as canonical JSON; a failure is converted with wrap
//      unless the method is registered with Errors::kAsIs.
//   2. Add one X(<Name>Service) line to ZEK_APP_SERVICES in services.h, at
//      its place in the registration order.
//
// What a service may use of the core (all safe for concurrent calls):
//   - Store(): the database; every area's operations are free functions of
//     store/<area>.h taking it first. After Close it answers
//     "sql: database is closed".
//   - Now(): the clock every service stamps times with.
//   - Emit / EmitJSON: send an event to the page (never blocks); bulk
//     producers holding no lock call WaitEventRoom before reading more.
//   - Engine(): the engine chain (management runner in front), its kind,
//     vendors, sign-in side and vendor CLI runner, and the key checks and
//     reachability probes.
//   - Orch(): the round orchestrator; Verify(): the verification records.
//   - Management(): the management agent; Mail(): the mail and network
//     manager (route, secure network, sign-in browsers, Gmail, SMTP).
//   - App(), Accounts(), Auth(), Chat(), Egress(), Workbench(): the objects
//     of the services that keep state of their own (the start time, user
//     models, running sign-ins, busy marks, confirmations, the workbench
//     lock and job table); each service's header describes its object.
//   - Shell(): the desktop program's hooks (open a URL, a login window, the
//     folder and save dialogs) and the test-mode flag.
//   - wrap and CodeError (errors.h): the errors the page reads.
// The orchestrator's hooks (egress, lead binding, decision, write scope,
// before and after each call) are bound in hooks.cpp to the operations of
// the services that own them; the recovery of interrupted workbench
// workflows is the workbench's (workbench.h).
// Work that outlives a call (a chat turn, a sign-in, a probe) keeps the core
// alive with shared_from_this(); Close does not wait for it, but cancels
// Lifetime(), the context such work runs its engine calls and child
// processes on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "provider/catalog.h"
#include "provider/provider.h"

namespace zek::store {
class Store;
}
namespace zek::engine {
class Runner;
class Authenticator;
class CLIRunner;
class Prober;
struct ProbeOptions;
}  // namespace zek::engine
namespace zek::orchestrator {
class Orchestrator;
class Emitter;
}  // namespace zek::orchestrator
namespace zek::management {
class Agent;
struct Options;
}  // namespace zek::management
namespace zek::mailnet {
class Manager;
struct ManagerOptions;
}  // namespace zek::mailnet
namespace zek::net {
class HttpClient;
}
namespace zek::verify {
class Reader;
}
namespace zek::platform {
class FileLock;
}

namespace zek::app {

class EventQueue;
class Core;
class AppService;
class AccountService;
class AuthService;
class ChatService;
class EgressService;
class WorkbenchService;
struct CoreOptions;

// The lock file and the database file of a data directory.
inline constexpr std::string_view kLockFile = ".zek-runtime.lock";
inline constexpr std::string_view kDatabaseFile = "zek.db";
inline constexpr std::string_view kMailFolder = "mailnet";
inline constexpr std::string_view kPreUpgradeFile = "zek.db.preupgrade";

// Engine kinds.
inline constexpr std::string_view kEngineNone = "none";
inline constexpr std::string_view kEngineCLI = "cli";
inline constexpr std::string_view kEngineFake = "fake";

// Opens the core on a data directory (a relative one is made absolute
// against the current folder; DataDir gives the absolute form): locks it
// (created 0700 with its parents; the lock file 0600), opens and migrates
// the database, opens and starts the management agent, creates the
// orchestrator and the reader, loads the user models, removes accounts left
// pending by an interrupted sign-in and returns interrupted workbench
// workflows to a safe state.
// A directory locked by another holder (in this process too) fails at once
// with the plain "ZEK_DATA_DIR_IN_USE". Errors are returned unconverted;
// nothing stays open on failure.
Result<std::shared_ptr<Core>> OpenCore(const std::string& dir);

// What a program chooses about the core it opens. The programs fill these
// from their command line and environment; the core reads neither.
struct CoreOptions {
  // Changes to the settings the core builds the management agent and the
  // mail manager with (the desktop program's own by default); the test
  // mode points them at stand-ins on loopback.
  std::function<void(management::Options&)> management;
  std::function<void(mailnet::ManagerOptions&)> mail;
  // The interface timing log is kept (ZEK_UI_DIAGNOSTICS, -ui-diagnostics).
  bool UIDiagnostics = false;
  // The decision model's configuration file in place of tessly.json in the
  // data directory (ZEK_TESSLY_CONFIG); it must exist when named.
  std::string TesslyConfig;
  // The installation's conf folder in place of the one beside the program
  // (ZEK_CONF_DIR).
  std::string ConfDir;
  // A folder of verification records read after the data directory's
  // (ZEK_VERIFY_DIR).
  std::string VerifyDir;
  // The renderer's programs in place of the ones beside the program or the
  // system's (ZEK_FFMPEG, ZEK_FFPROBE).
  std::string FFmpeg;
  std::string FFprobe;
};
Result<std::shared_ptr<Core>> OpenCore(const std::string& dir, const CoreOptions& opts);

// The desktop program's hooks into the shell. Each may be absent (the
// self-check program installs none).
struct ShellHooks {
  std::function<Status(const std::string& url)> OpenURL;
  std::function<Status(const std::string& title, const std::string& url)> OpenLoginWindow;
  std::function<Result<std::string>(const std::string& title)> PickDir;
  std::function<Result<std::string>(const std::string& default_name)> PickSave;
  // Test mode: nothing is opened outside the program (no login window,
  // sign-in browser, folder or file).
  bool NoExternalOpen = false;
};

// How long the demo engine takes to answer a call.
inline constexpr Duration kDemoDelay = std::chrono::milliseconds(400);

// What a program may choose about the engine it attaches besides its kind.
struct EngineOptions {
  // Base addresses of vendors' HTTP APIs in place of the built-in ones
  // (tests and zekdev point them at loopback servers).
  std::map<provider::Vendor, std::string> APIBases;
  // The demo engine's answer delay (page tests hold a call in flight).
  Duration DemoDelay = kDemoDelay;
};

// The engine the core has attached: the chain every engine call goes
// through (management runner in front), what it offers, and the key checks
// and reachability probes. Set up by Core::AttachEngine; the probe options
// may change while calls are served.
class EngineChain {
 public:
  EngineChain();
  ~EngineChain();

  // The engine chain, management runner in front.
  std::shared_ptr<engine::Runner> Runner() const { return runner_; }
  // The sign-in side of the attached engine (under the management runner);
  // null when the engine has none.
  engine::Authenticator* Authenticator() const;
  // The vendor CLI runner beneath the channel router; null unless the
  // engine is "cli".
  engine::CLIRunner* CLIRunner() const;
  // "none", "cli" or "fake".
  const std::string& Kind() const { return kind_; }
  const std::vector<provider::Vendor>& Vendors() const { return vendors_; }
  // True for "cli" and "fake".
  bool Connected() const;

  // The key checks and reachability probes: the built-in addresses over the
  // mail manager's client until SetProbeOptions.
  std::shared_ptr<const engine::Prober> Prober() const;
  // Before any call is served. Options without a client of their own use
  // the mail manager's client, which follows the route.
  void SetProbeOptions(engine::ProbeOptions opts);

 private:
  friend class Core;
  friend Result<std::shared_ptr<Core>> OpenCore(const std::string& dir, const CoreOptions& opts);
  void SetProbeClient(std::shared_ptr<const net::HttpClient> client);
  void RebuildProberLocked();

  std::shared_ptr<engine::Runner> runner_;
  std::shared_ptr<engine::Runner> engine_;  // the attached engine under the management runner
  std::string kind_;
  std::vector<provider::Vendor> vendors_;
  mutable std::mutex prober_mu_;
  std::shared_ptr<const engine::Prober> prober_;
  std::shared_ptr<const engine::ProbeOptions> probe_opts_;  // absent: the defaults
  std::shared_ptr<const net::HttpClient> probe_client_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- the owners
  store::Store& Store() const { return *store_; }
  management::Agent& Management() const { return *management_; }
  std::shared_ptr<management::Agent> ManagementAgent() const { return management_; }
  // The mail and network manager over the folder "mailnet"; never null
  // once OpenCore has succeeded.
  mailnet::Manager* Mail() const { return mail_.get(); }
  orchestrator::Orchestrator& Orch() const { return *orch_; }
  verify::Reader& Verify() const { return *verify_; }
  // The models this core knows: the built-in catalog and the stored user
  // models (AccountService::ReloadUserModels keeps them current). The
  // engines and the orchestrator share it.
  provider::Catalog& Catalog() const { return *catalog_; }
  std::shared_ptr<provider::Catalog> SharedCatalog() const { return catalog_; }
  // The attached engine and the probes.
  EngineChain& Engine() const { return *engine_; }

  // The options the core was opened with.
  const CoreOptions& Options() const { return opts_; }
  // The data directory exactly as it was opened.
  const std::string& DataDir() const { return data_dir_; }
  // The data directory joined with zek.db.preupgrade.
  std::string SnapshotPath() const;
  // The database's clock: the current time in UTC.
  Time Now() const;

  // Installs the engine chain and the event sink, and rebuilds the
  // orchestrator around them. Once, after OpenCore and before any call is
  // served. kind: "none", "cli" or "fake"; an absent runner means "none".
  // With "cli" a channel router sends "api" accounts to the HTTP API runner
  // and the rest to `runner`; the management runner wraps the result (the
  // orchestrator gets a copy marked for work mode M1). An absent emitter
  // keeps events dropped.
  void AttachEngine(std::string kind, std::shared_ptr<engine::Runner> runner, std::vector<provider::Vendor> vendors,
                    std::shared_ptr<orchestrator::Emitter> emitter, const EngineOptions& opts = {});

  // ---- events
  // Sends an event to the page; `payload` is canonical JSON. Never blocks.
  void Emit(std::string_view event, std::string_view payload);
  template <typename T>
  void EmitJSON(std::string_view event, const T& payload) {
    Emit(event, json::Write(payload));
  }
  // Waits until the event queue has room (bulk producers, see events.h).
  Status WaitEventRoom(const Ctx& ctx);
  // The core's emitter (the queue), for parts that take an Emitter.
  std::shared_ptr<orchestrator::Emitter> Events() const;

  // ---- the services' own state
  AppService& App() const { return *app_; }
  AccountService& Accounts() const { return *accounts_; }
  AuthService& Auth() const { return *auth_; }
  ChatService& Chat() const { return *chat_; }
  EgressService& Egress() const { return *egress_; }
  WorkbenchService& Workbench() const { return *workbench_; }

  // ---- the shell
  const ShellHooks& Shell() const { return shell_; }
  // Before any call is served.
  void SetShell(ShellHooks hooks) { shell_ = std::move(hooks); }

  // Cancelled when Close begins, so that nothing started on it (a vendor
  // CLI of a chat turn) outlives the program.
  const Ctx& Lifetime() const { return lifetime_; }

  // Shuts down, in order: Lifetime() cancelled, workbench jobs (cancelled
  // and awaited), the management agent, the mail manager, the orchestrator
  // (rounds cancelled and awaited), the event queue (pending events
  // delivered, later ones dropped), the database, the lock. Returns the database's close error.
  // Work still running keeps the core alive; what it asks of the store
  // fails from then on. A second Close does nothing.
  Status Close();

 private:
  friend Result<std::shared_ptr<Core>> OpenCore(const std::string& dir, const CoreOptions& opts);
  Core();
  void BuildOrchestrator(std::shared_ptr<engine::Runner> runner);

  CoreOptions opts_;
  std::string data_dir_;
  std::unique_ptr<platform::FileLock> data_lock_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<verify::Reader> verify_;
  std::shared_ptr<provider::Catalog> catalog_;
  std::shared_ptr<management::Agent> management_;
  std::shared_ptr<mailnet::Manager> mail_;
  std::unique_ptr<EngineChain> engine_;
  std::shared_ptr<EventQueue> events_;
  ShellHooks shell_;

  std::unique_ptr<AppService> app_;
  std::unique_ptr<AccountService> accounts_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<ChatService> chat_;
  std::unique_ptr<EgressService> egress_;
  std::unique_ptr<WorkbenchService> workbench_;

  // Last: destroyed first, so its rounds end while everything they use is
  // still there.
  std::unique_ptr<orchestrator::Orchestrator> orch_;

  std::mutex close_mu_;
  bool closed_ = false;
  Ctx lifetime_;
  CancelFunc end_lifetime_;
};

// Chooses the engine by `choice` (compared in lower case: "fake" the demo
// engine, "none" no engine, anything else the vendor CLIs, falling back to
// none when the CLI driver table does not load) and attaches it with the
// emitter. Logs the choice.
void AttachChosenEngine(Core& core, std::string_view choice, std::shared_ptr<orchestrator::Emitter> emitter,
                        const EngineOptions& opts = {});

}  // namespace zek::app
