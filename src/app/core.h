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
//   - Runner(), EngineKind(), EngineVendors(), EngineConnected(): the engine
//     chain (management runner in front); Authenticator() its sign-in side,
//     CLIRunner() the vendor CLI runner beneath the channel router;
//     Prober() the key checks and reachability probes.
//   - Orch(): the round orchestrator; Verify(): the verification records.
//   - Management(): the management agent; Mail(): the mail and network
//     manager (route, secure network, sign-in browsers, Gmail, SMTP).
//   - WorkbenchMu() and the workbench job table: the lock under which the
//     chat, rounds and the workbench decide who drives a task.
//   - Shell(): the desktop program's hooks (open a URL, a login window, the
//     folder and save dialogs) and the test-mode flag.
//   - State<T>(): the one T of this core, made on first use, for a
//     service's own tables (running sign-ins, busy marks, sessions, ...).
//   - apiKey, channelOf, reloadUserModels: the account helpers.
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

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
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
struct Bootstrap;
class Core;

// The lock file and the database file of a data directory.
inline constexpr std::string_view kLockFile = ".zek-runtime.lock";
inline constexpr std::string_view kDatabaseFile = "zek.db";
inline constexpr std::string_view kMailFolder = "mailnet";
inline constexpr std::string_view kPreUpgradeFile = "zek.db.preupgrade";

// Engine kinds.
inline constexpr std::string_view kEngineNone = "none";
inline constexpr std::string_view kEngineCLI = "cli";
inline constexpr std::string_view kEngineFake = "fake";

// The default data directory, the first that applies: $ZEK_DATA_DIR when
// not empty; $XDG_DATA_HOME/ZEK/data when absolute; the home folder ($HOME,
// else the password entry's) joined with .local/share/ZEK/data; else the
// relative path .local/share/ZEK/data.
std::string DataDir();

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

// Changes to the settings the core builds the management agent and the
// mail manager with (the desktop program's own by default); the test mode
// points them at stand-ins on loopback.
struct CoreOptions {
  std::function<void(management::Options&)> management;
  std::function<void(mailnet::ManagerOptions&)> mail;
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

  // The data directory exactly as it was opened.
  const std::string& DataDir() const { return dataDir_; }
  // The data directory joined with zek.db.preupgrade.
  std::string SnapshotPath() const;
  // The database's clock: the current time in UTC.
  Time Now() const;
  // When the process started (the opening time until the desktop program
  // sets the process creation time).
  Time Started() const;
  void SetStarted(Time t);

  // ---- the engine
  // Installs the engine chain and the event sink, and rebuilds the
  // orchestrator around them. Once, after OpenCore and before any call is
  // served. kind: "none", "cli" or "fake"; an absent runner means "none".
  // With "cli" a channel router sends "api" accounts to the HTTP API runner
  // and the rest to `runner`; the management runner wraps the result (the
  // orchestrator gets a copy marked for work mode M1). An absent emitter
  // keeps events dropped.
  void AttachEngine(std::string kind, std::shared_ptr<engine::Runner> runner, std::vector<provider::Vendor> vendors,
                    std::shared_ptr<orchestrator::Emitter> emitter, const EngineOptions& opts = {});
  std::shared_ptr<engine::Runner> Runner() const { return runner_; }
  // The sign-in side of the attached engine (under the management runner);
  // null when the engine has none.
  engine::Authenticator* Authenticator() const;
  // The vendor CLI runner beneath the channel router; null unless the
  // engine is "cli".
  engine::CLIRunner* CLIRunner() const;
  // The key checks and reachability probes: the built-in addresses over the
  // mail manager's client until SetProbeOptions.
  std::shared_ptr<const engine::Prober> Prober() const;
  // Before any call is served. Options without a client of their own use
  // the mail manager's client, which follows the route.
  void SetProbeOptions(engine::ProbeOptions opts);
  const std::string& EngineKind() const { return engineKind_; }
  const std::vector<provider::Vendor>& EngineVendors() const { return engineVendors_; }
  // True for "cli" and "fake".
  bool EngineConnected() const;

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

  // ---- start-up document, sample data
  Result<app::Bootstrap> Bootstrap(const Ctx& ctx);
  // Fills an empty database (no project) with the sample accounts,
  // projects, tasks and conversation; false when projects existed.
  Result<bool> SeedSample(const Ctx& ctx);

  // ---- accounts
  // The API key of an account: its stored protected key, unprotected; empty
  // when none is stored.
  Result<std::string> apiKey(const Ctx& ctx, std::string_view account_id);
  // The account's channel; "sub" when it cannot be read or is empty.
  provider::Channel channelOf(std::string_view account_id);
  // Makes the stored user models the catalogue's user models; a failed read
  // leaves them as they were.
  void reloadUserModels(const Ctx& ctx);
  // Deletes the accounts a sign-in wizard left pending, with their CLI
  // homes (audit "account.wizard_cleanup"); failures are ignored.
  void cleanupPending();

  // ---- the workbench lock and job table
  // One task is driven by the chat, by rounds or by the workbench, never
  // two at once; those checks run under this lock.
  std::mutex& WorkbenchMu() { return workbenchMu_; }
  // With WorkbenchMu held: enters the running job of a task with its cancel
  // function and counts it; false once Close has begun (no job starts
  // then). A job entered leaves with EndWorkbenchJobLocked and, as its very
  // last step, WorkbenchJobDone.
  bool AddWorkbenchJobLocked(const std::string& task_id, std::function<void()> cancel);
  // With WorkbenchMu held.
  bool WorkbenchJobRunningLocked(const std::string& task_id) const;
  bool WorkbenchClosedLocked() const { return workbenchClosed_; }
  // With WorkbenchMu held: calls the cancel function of the task's job, if
  // one runs (the entry stays until the job ends).
  void CancelWorkbenchJobLocked(const std::string& task_id);
  // With WorkbenchMu held: the task's job has finished its work; its entry
  // goes (a next job of the task may be entered right after).
  void EndWorkbenchJobLocked(const std::string& task_id);
  // The job's thread is about to end (takes WorkbenchMu); Close waits for
  // every job to get here.
  void WorkbenchJobDone();
  // Waits until no job of the task is entered; the context's error when it
  // ends first.
  Status WaitWorkbenchJob(const Ctx& ctx, const std::string& task_id);

  // ---- the shell
  const ShellHooks& Shell() const { return shell_; }
  // Before any call is served.
  void SetShell(ShellHooks hooks) { shell_ = std::move(hooks); }

  // ---- work that outlives a call
  // Cancelled when Close begins, so that nothing started on it (a vendor
  // CLI of a chat turn) outlives the program.
  const Ctx& Lifetime() const { return lifetime_; }

  // ---- per-service state
  template <typename T>
  T& State() {
    std::lock_guard l(statesMu_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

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
  void buildOrchestrator(std::shared_ptr<engine::Runner> runner);
  void rebuildProberLocked();

  std::string dataDir_;
  std::unique_ptr<platform::FileLock> dataLock_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<verify::Reader> verify_;
  mutable std::mutex startedMu_;
  Time started_;
  std::shared_ptr<management::Agent> management_;
  std::shared_ptr<mailnet::Manager> mail_;
  std::shared_ptr<engine::Runner> runner_;
  std::shared_ptr<engine::Runner> engine_;  // the attached engine under the management runner
  std::string engineKind_;
  mutable std::mutex proberMu_;
  std::shared_ptr<const engine::Prober> prober_;
  std::shared_ptr<const engine::ProbeOptions> probeOpts_;  // absent: the defaults
  std::shared_ptr<const net::HttpClient> probeClient_;
  std::vector<provider::Vendor> engineVendors_;
  std::shared_ptr<EventQueue> events_;
  ShellHooks shell_;

  std::mutex statesMu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  std::mutex workbenchMu_;
  std::condition_variable workbenchIdle_;
  std::map<std::string, std::function<void()>> workbenchJobs_;
  int64_t workbenchRunning_ = 0;  // job threads not yet done
  bool workbenchClosed_ = false;

  // Last: destroyed first, so its rounds end while everything they use is
  // still there.
  std::unique_ptr<orchestrator::Orchestrator> orch_;

  std::mutex closeMu_;
  bool closed_ = false;
  Ctx lifetime_;
  CancelFunc endLifetime_;
};

// Chooses the engine by `choice` (compared in lower case: "fake" the demo
// engine, "none" no engine, anything else the vendor CLIs, falling back to
// none when the CLI driver table does not load) and attaches it with the
// emitter. Logs the choice.
void AttachChosenEngine(Core& core, std::string_view choice, std::shared_ptr<orchestrator::Emitter> emitter,
                        const EngineOptions& opts = {});
// AttachChosenEngine with $ZEK_ENGINE, and the demo engine's delay in
// milliseconds from $ZEK_FAKE_DELAY_MS when that is a number.
void attachEngine(Core& core, std::shared_ptr<orchestrator::Emitter> emitter);

}  // namespace zek::app
