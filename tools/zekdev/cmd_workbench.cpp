// fake vendor-api, workbench run: a loopback vendor chat API answering from
// rules, and one workbench call on a data directory with the vendor CLI
// engine whose API accounts talk to given base addresses.
//
//   fake vendor-api --answers FILE [--log FILE]
// prints {"url":...} and serves until SIGINT or SIGTERM. FILE is a JSON
// array of rules {"match","answer","delayMs"}; the first rule whose match
// occurs in a request answers it. --log appends each request as a JSON line
// {"path","rule","body"}.
//
//   workbench run --data-dir D --api-base VENDOR=URL [--api-base ...]
//                 (--start FILE | --command FILE | --reconcile TASK) [--timeout 25m]
//                 [--hold-at POINT [--hold-state STATE]]
// opens the core as `core call --engine cli` does, with the vendors' API
// base addresses replaced (for the engine's calls and the key checks), makes the call (WorkbenchService.Start with the
// start request in FILE, Command with the command in FILE, or Reconcile),
// prints {"result":...} or {"error":...}, then the events as
// {"name","data"} lines until the task's job has ended, then
// {"snapshot":...}. A command whose revision is 0 gets the stored revision,
// an "authorize" without scopeHash the stored permission hash.
// --hold-at stops the apply step's batch for good at a write point
// ("apply:moved", "journal:saved", ... as the write gate names them), with
// its journal in STATE when --hold-state is given, after printing
// {"held":POINT}: crash tests kill the process there.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/core.h"
#include "app/service.h"
#include "app/workbench.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/options.h"
#include "engine/fakeapi/server.h"
#include "engine/probe.h"
#include "orchestrator/orchestrator.h"
#include "store/workflows.h"
#include "workflow/workflow.h"
#include "zekdev.h"

namespace {

using namespace zek;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(NewError("zekdev: cannot read {}", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FakeVendorAPI(zekdev::Args& a) {
  auto text = ReadFile(a.Require("answers"));
  if (!text) return zekdev::Fail(text.error().Text());
  auto rules = engine::fakeapi::ParseRules(*text);
  if (!rules) return zekdev::Fail("rules: " + rules.error().Text());
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto server = engine::fakeapi::Server::Start(std::move(*rules), a.Get("log", ""));
  if (!server) return zekdev::Fail(server.error().Text());
  zekdev::PrintLine(R"({"url":)" + json::Write((*server)->URL()) + "}");
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Close();
  return 0;
}

// Prints every event as it comes; a mark event tells when everything
// emitted before it was printed.
class Printer final : public orchestrator::Emitter {
 public:
  static constexpr std::string_view kMark = "zekdev:mark";

  void Emit(std::string_view event, std::string_view payload) override {
    if (event == kMark) {
      std::lock_guard l(mu_);
      marked_ = true;
      cv_.notify_all();
      return;
    }
    std::string line = R"({"name":)" + json::Write(event) + R"(,"data":)";
    line += payload.empty() ? std::string_view("null") : payload;
    zekdev::PrintLine(line + "}");
  }

  void Drain(app::Core& c) {
    c.Emit(kMark, "");
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return marked_; });
    marked_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool marked_ = false;
};

// The call's method and its arguments; the task it concerns.
struct Call {
  std::string Method;
  std::string Args;
  std::string TaskID;
};

Result<Call> MakeCall(zekdev::Args& a, app::Core& c) {
  if (auto start = a.Get("start")) {
    auto text = ZEK_TRY(ReadFile(*start));
    auto req = ZEK_TRY(json::Decode<json::Value>(text));
    const json::Value* task = req.IsObject() ? req.Get("taskId") : nullptr;
    return Call{"Start", "[" + text + "]", task != nullptr && task->IsString() ? task->AsString() : ""};
  }
  if (auto file = a.Get("command")) {
    auto text = ZEK_TRY(ReadFile(*file));
    auto cmd = ZEK_TRY(json::Decode<workflow::Command>(text));
    if (cmd.Revision == 0 || (cmd.Kind == workflow::kAuthorize && cmd.ScopeHash.empty())) {
      auto stored = ZEK_TRY(store::Workflow(c.Store(), Ctx(), cmd.TaskID));
      if (cmd.Revision == 0) cmd.Revision = stored.Revision;
      if (cmd.Kind == workflow::kAuthorize && cmd.ScopeHash.empty()) cmd.ScopeHash = stored.PermissionHash;
    }
    return Call{"Command", "[" + json::Write(cmd) + "]", cmd.TaskID};
  }
  std::string task = a.Require("reconcile");
  return Call{"Reconcile", "[" + json::Write(task) + "]", task};
}

// Closes the core: rc, or 1 after printing the failure to close it (the
// database's).
int Closed(app::Core& c, int rc) {
  if (auto st = c.Close(); !st) return zekdev::PrintError("close: " + st.error().Text());
  return rc;
}

// The write hook of --hold-at and --hold-state; absent without them.
writegate::WriteHook HoldHook(zekdev::Args& a) {
  auto point = a.Get("hold-at");
  if (!point) return {};
  return [point = *point, state = a.Get("hold-state", "")](std::string_view at, std::string_view path) -> Status {
    if (at != point) return Ok();
    if (!state.empty()) {
      auto text = ReadFile(std::string(path));
      if (!text) return Ok();
      auto journal = json::Parse(*text);
      const json::Value* now = journal && journal->IsObject() ? journal->Get("state") : nullptr;
      if (now == nullptr || now->AsString() != state) return Ok();
    }
    zekdev::PrintLine(R"({"held":)" + json::Write(point) + "}");
    for (;;) ::pause();
  };
}

int WorkbenchRun(zekdev::Args& a) {
  auto bases = zekdev::APIBases(a);
  if (!bases) return zekdev::Fail(bases.error().Text());
  auto timeout_or = a.GetDuration("timeout", std::chrono::minutes(25));
  if (!timeout_or) return zekdev::Fail(timeout_or.error().Text());
  const Duration timeout = *timeout_or;
  auto opened = app::OpenCore(a.Require("data-dir"), cmd::CoreOptionsFromEnv());
  if (!opened) return zekdev::PrintError(opened.error().Text());
  std::shared_ptr<app::Core> c = *opened;
  engine::ProbeOptions probe;
  probe.APIBases = *bases;
  c->Engine().SetProbeOptions(std::move(probe));
  auto printer = std::make_shared<Printer>();
  app::AttachChosenEngine(*c, app::kEngineCLI, printer, app::EngineOptions{*bases});
  c->Workbench().Options().ApplyHook = HoldHook(a);
  auto table = app::NewServiceTable(c);
  auto call = MakeCall(a, *c);
  if (!call) {
    Closed(*c, 0);
    return zekdev::Fail(call.error().Text());
  }
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), timeout);
  int rc = 0;
  if (auto r = table->Call(ctx, "WorkbenchService", call->Method, call->Args); !r) {
    rc = zekdev::PrintError(r.error().Text());
  } else {
    zekdev::PrintLine("{\"result\":" + (r->empty() ? std::string("null") : *r) + "}");
    if (auto waited = c->Workbench().WaitJob(ctx, call->TaskID); !waited) {
      rc = zekdev::PrintError("job still running: " + waited.error().Text());
    }
  }
  printer->Drain(*c);
  if (auto snap = table->Call(ctx, "WorkbenchService", "Get", "[" + json::Write(call->TaskID) + "]")) {
    zekdev::PrintLine("{\"snapshot\":" + *snap + "}");
  }
  return Closed(*c, rc);
}

// workbench export --data-dir D --task T --version N --name NAME --save-to PATH
// WorkbenchService.ExportArtifact with a save dialog that answers PATH (""
// stands for a cancelled dialog); prints {"result":...} or {"error":...}.
int WorkbenchExport(zekdev::Args& a) {
  const std::string v = a.Require("version");
  int64_t version = 0;
  if (auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), version);
      ec != std::errc() || end != v.data() + v.size()) {
    return zekdev::Fail("bad --version");
  }
  auto opened = app::OpenCore(a.Require("data-dir"), cmd::CoreOptionsFromEnv());
  if (!opened) return zekdev::PrintError(opened.error().Text());
  std::shared_ptr<app::Core> c = *opened;
  const std::string save_to = a.Require("save-to");
  app::ShellHooks hooks;
  hooks.PickSave = [save_to](const std::string&) -> Result<std::string> { return save_to; };
  c->SetShell(std::move(hooks));
  app::AttachChosenEngine(*c, app::kEngineNone, nullptr);
  auto table = app::NewServiceTable(c);
  const std::string args =
      "[" + json::Write(a.Require("task")) + "," + std::to_string(version) + "," + json::Write(a.Require("name")) + "]";
  int rc = 0;
  if (auto r = table->Call(Ctx::Background(), "WorkbenchService", "ExportArtifact", args); !r) {
    rc = zekdev::PrintError(r.error().Text());
  } else {
    zekdev::PrintLine("{\"result\":" + *r + "}");
  }
  return Closed(*c, rc);
}

ZEKDEV_COMMAND("fake vendor-api", "--answers FILE [--log FILE]", FakeVendorAPI);
ZEKDEV_COMMAND("workbench run",
               "--data-dir D --api-base VENDOR=URL [--api-base ...] (--start FILE | --command FILE | --reconcile TASK) "
               "[--timeout 25m] [--hold-at POINT [--hold-state STATE]]",
               WorkbenchRun);
ZEKDEV_COMMAND("workbench export", "--data-dir D --task T --version N --name NAME --save-to PATH", WorkbenchExport);

}  // namespace
