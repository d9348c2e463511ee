// zek: the desktop program. Opens the core on the data directory, serves
// the page and its bridge on loopback, attaches the engine and shows the
// page in the main window until it is closed; or, with -selfcheck, prints
// the start-up document and ends.
//
// Test mode (ZEK_E2E=1): nothing is opened outside the program, the folder
// dialog can be answered from a file (ZEK_E2E_PICKDIR_FILE), the window's
// downloads go into ZEK_E2E_DOWNLOAD_DIR without the save dialog, a one-time
// URL of the page is kept in ZEK_E2E_URL_FILE, with ZEK_E2E_HEADLESS=1
// the page is served without a window until SIGTERM or SIGINT, and the
// window runs the script in ZEK_E2E_EVAL_FILE in the page once it has loaded
// (logging "ZEK_E2E_EVAL: " and its value as JSON, or its error).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "app/core.h"
#include "app/service.h"
#include "app/startup.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge/binding.h"
#include "bridge/bridge.h"
#include "bridge/page.h"
#include "cmd/options.h"
#include "engine/probe.h"
#include "mailnet/manager.h"
#include "management/agent.h"
#include "net/tls.h"
#include "orchestrator/orchestrator.h"
#include "platform/files.h"
#include "platform/openurl.h"
#include "platform/process.h"
#include "platform/workarea.h"
#include "version/version.h"
#include "window/pickdir.h"
#include "window/sizing.h"
#include "window/window.h"

namespace {

using namespace zek;

// Test mode: the stand-ins on loopback that page tests start, each named by
// a variable of its own (all optional):
//   ZEK_E2E_CA_FILE              roots (PEM) the mail manager and the
//                                management agent trust besides the system's
//   ZEK_E2E_GMAIL_ENDPOINTS      a JSON file of the Gmail endpoints; Google's
//                                reachability is asked of the authorization page
//   ZEK_E2E_MANAGEMENT_URL       the management server's base address
//   ZEK_E2E_IDENTITY_TOKEN_FILE  the identity sign-in hands back the access
//                                token this file holds (none: it fails)
// The mail sign-in page goes to the desktop's opener (xdg-open from PATH)
// in place of a leased browser.
Result<app::CoreOptions> TestStandIns() {
  app::CoreOptions o;
  std::shared_ptr<const net::TlsClientConfig> tls;
  if (std::string ca = platform::Getenv("ZEK_E2E_CA_FILE"); !ca.empty()) {
    auto pem = ZEK_TRY(platform::ReadFile(ca));
    tls = ZEK_TRY(net::TlsClientConfig::Make({.extra_roots = {pem}}));
  }
  std::optional<mailnet::GmailEndpoints> gmail;
  if (std::string file = platform::Getenv("ZEK_E2E_GMAIL_ENDPOINTS"); !file.empty()) {
    auto text = ZEK_TRY(platform::ReadFile(file));
    gmail = ZEK_TRY(json::Decode<mailnet::GmailEndpoints>(text));
  }
  o.mail = [tls, gmail](mailnet::ManagerOptions& m) {
    if (tls) m.route.tls = tls;
    if (gmail) {
      m.gmail = *gmail;
      m.route.google_probe = gmail->authorization;
    }
    m.launcher = [](std::string_view, std::string_view, std::string_view url) { return platform::OpenURL(url); };
  };
  o.management = [tls, url = platform::Getenv("ZEK_E2E_MANAGEMENT_URL"),
                  token_file = platform::Getenv("ZEK_E2E_IDENTITY_TOKEN_FILE")](management::Options& m) {
    if (tls) m.Client.tls = tls;
    if (!url.empty()) m.FixedURL = url;
    m.Login = [token_file](const Ctx&, std::string_view, std::string_view) -> Result<management::Identity> {
      auto token =
          token_file.empty() ? Result<std::string>(Fail(Error("no identity token"))) : platform::ReadFile(token_file);
      if (!token) return Fail(token.error());
      return management::Identity{.AccessToken = std::string(text::TrimSpace(*token))};
    };
  };
  return o;
}

// Test mode: ZEK_E2E_API_BASE=VENDOR=URL,... sends the key checks of those
// vendors to the stand-ins.
void SetTestAPIBases(app::Core& core) {
  engine::ProbeOptions probe;
  for (const auto& pair : text::Split(platform::Getenv("ZEK_E2E_API_BASE"), ",")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    probe.APIBases[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  if (!probe.APIBases.empty()) core.Engine().SetProbeOptions(std::move(probe));
}

// Attaches the engine ZEK_ENGINE names (see AttachChosenEngine), the demo
// engine answering after ZEK_FAKE_DELAY_MS milliseconds when that is a
// number.
void AttachEngineFromEnv(app::Core& core, std::shared_ptr<orchestrator::Emitter> emitter) {
  const char* v = std::getenv("ZEK_ENGINE");
  app::EngineOptions opts;
  if (const char* ms = std::getenv("ZEK_FAKE_DELAY_MS")) {
    int64_t n = 0;
    std::string_view text(ms);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n >= 0) opts.DemoDelay = std::chrono::milliseconds(n);
  }
  // In test mode, ZEK_E2E_API_BASE (blank-separated VENDOR=URL pairs) puts
  // vendors' HTTP APIs at other addresses, for the engine's calls and the
  // key checks: page tests point them at loopback servers.
  const char* e2e = std::getenv("ZEK_E2E");
  const char* bases = std::getenv("ZEK_E2E_API_BASE");
  if (e2e != nullptr && std::string_view(e2e) == "1" && bases != nullptr) {
    for (std::string_view pair : text::Fields(bases)) {
      auto eq = pair.find('=');
      auto vendor = provider::ParseVendor(pair.substr(0, eq == std::string_view::npos ? 0 : eq));
      if (eq == std::string_view::npos || !vendor) {
        Logf("engine: ZEK_E2E_API_BASE: ignored {} (VENDOR=URL)", pair);
        continue;
      }
      opts.APIBases[*vendor] = std::string(pair.substr(eq + 1));
    }
    core.Engine().SetProbeOptions(engine::ProbeOptions{.APIBases = opts.APIBases});
  }
  app::AttachChosenEngine(core, v == nullptr ? std::string_view() : std::string_view(v), std::move(emitter), opts);
}

// Takes up the rounds the store holds as active.
void RecoverRounds(app::Core& core) {
  auto n = core.Orch().Recover(Ctx::Background());
  if (!n) {
    Log("orchestrator recover: " + n.error().Text());
  } else if (*n > 0) {
    Logf("orchestrator: resumed {} round(s)", *n);
  }
}

// SIGTERM and SIGINT end a headless zek in order. Threads that libraries
// start before main (JavaScriptCore's among them) do not block them, so
// either may land on any thread: the handler only writes a byte to a pipe,
// which WaitForStopSignal reads. A signal that comes while zek still starts
// waits in the pipe.
int stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &b, 1);
  errno = saved;
}

void CatchStopSignals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    Log(std::string("stop signals: pipe: ") + std::strerror(errno));
    app::ExitNow(1);
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Wakes twice a second while it waits: the thread sanitizer runs a handler
// only when the thread that took the signal leaves a library call, and a
// read that never returns would keep the signal from ever being handled.
void WaitForStopSignal() {
  struct pollfd p {};
  p.fd = stop_pipe[0];
  p.events = POLLIN;
  for (;;) {
    const int n = ::poll(&p, 1, 500);
    if (n < 0 && errno != EINTR) {
      Log(std::string("stop signals: poll: ") + std::strerror(errno));
      return;
    }
    char b = 0;
    if (n > 0 && ::read(stop_pipe[0], &b, 1) == 1) return;
  }
}

// Ends the program after the window closed or the signal came: calls still
// running see their context end, the pages their event sockets close; then
// the core closes in order and the process ends at once, so that nothing
// still running under its threads is torn down.
[[noreturn]] void Shutdown(bridge::Bridge& bridge, app::Core& core) {
  bridge.Stop();
  if (auto st = core.Close(); !st) Log("close: " + st.error().Text());
  app::ExitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  const Time started = platform::ProcessStartTime();
  ::signal(SIGPIPE, SIG_IGN);

  bool selfcheck = false;
  bool seed = platform::Getenv("ZEK_SEED_SAMPLE") == "1";
  app::CoreOptions core_opts = cmd::CoreOptionsFromEnv();
  bool diagnostics = core_opts.UIDiagnostics;
  std::string data_dir = cmd::DefaultDataDir();
  flag::FlagSet flags(argc > 0 ? argv[0] : "zek");
  flags.Bool(&selfcheck, "selfcheck", "不启动窗口：打开本地库、组装初始状态并以 JSON 输出，用于环境自检");
  flags.Bool(&seed, "seed-sample", "库为空时写入一组样例工程/任务/账号（名称带「样例」）");
  flags.String(&data_dir, "data-dir",
               "本地数据目录（默认 $XDG_DATA_HOME/ZEK/data 或 ~/.local/share/ZEK/data，可用 ZEK_DATA_DIR 覆盖）");
  flags.Bool(&diagnostics, "ui-diagnostics", "记录不含任务内容的本机界面耗时，用于性能排查");
  flags.ParseCommandLine(argc, argv);

  const bool e2e = platform::Getenv("ZEK_E2E") == "1";
  const bool headless = e2e && !selfcheck && platform::Getenv("ZEK_E2E_HEADLESS") == "1";
  if (headless) CatchStopSignals();

  if (e2e) {
    auto stand_ins = TestStandIns();
    if (!stand_ins) {
      Log("ZEK_E2E stand-ins: " + stand_ins.error().Text());
      app::ExitNow(1);
    }
    core_opts.management = std::move(stand_ins->management);
    core_opts.mail = std::move(stand_ins->mail);
  }
  // Turning the flag off does not turn off what the environment turned on.
  core_opts.UIDiagnostics = core_opts.UIDiagnostics || diagnostics;
  std::shared_ptr<app::Core> core = app::OpenCoreOrExit(data_dir, core_opts);
  if (e2e) SetTestAPIBases(*core);
  core->App().SetStarted(started);
  if (seed) app::SeedSampleOrExit(*core, Ctx::Background());

  if (selfcheck) {
    AttachEngineFromEnv(*core, nullptr);
    json::Raw doc = app::PrintedBootstrapOrExit(*core, Ctx::Background());
    app::PrintIndented(doc.bytes);
    if (auto st = core->Close(); !st) Log("close: " + st.error().Text());
    app::ExitNow(0);
  }

  if (!platform::Getenv("ZEK_E2E_CDP_PORT").empty()) {
    Log("ZEK_E2E_CDP_PORT: the web view has no remote debugging port; ignored (drive the page with "
        "ZEK_E2E_HEADLESS and a browser instead)");
  }

  // The services and the page, on loopback. The bridge answers nothing
  // until the engine, the event sink and the shell hooks are in place:
  // every call reads them.
  std::shared_ptr<const app::ServiceTable> table = app::NewServiceTable(core);
  bridge::BridgeOptions bo;
  bo.DataDir = core->DataDir();
  bo.Call = bridge::BindServices(table);
  bo.Files = bridge::PageFiles();
  if (e2e) bo.URLFile = platform::Getenv("ZEK_E2E_URL_FILE");
  auto bound_bridge = bridge::Bridge::Listen(std::move(bo));
  if (!bound_bridge) {
    Log(bound_bridge.error().Text());
    app::ExitNow(1);
  }
  std::shared_ptr<bridge::Bridge> bridge = std::move(*bound_bridge);

  std::unique_ptr<window::Shell> shell;
  if (!headless) {
    window::ShellOptions so;
    so.AppName = "ZEK Desktop";
    so.WebViewDir = bridge::WebViewDir(core->DataDir());
    so.AppOrigin = bridge->Origin();
    so.OpenExternal = [](const std::string& url) { return platform::OpenURL(url); };
    if (e2e) so.DownloadDir = platform::Getenv("ZEK_E2E_DOWNLOAD_DIR");
    so.DownloadDone = [](const Result<std::string>& saved) {
      if (!saved) Log(saved.error().Text());
    };
    auto s = window::Shell::Init(std::move(so));
    if (!s) {
      Log(s.error().Text());
      app::ExitNow(1);
    }
    shell = std::move(*s);
  }

  AttachEngineFromEnv(*core, std::make_shared<bridge::ShellEmitter>(bridge));

  app::ShellHooks hooks;
  hooks.OpenURL = [](const std::string& url) { return platform::OpenURL(url); };
  if (shell) {
    window::Shell* sh = shell.get();
    hooks.OpenLoginWindow = [sh](const std::string& title, const std::string& url) {
      return sh->OpenLoginWindow(title, url);
    };
    hooks.PickDir = [sh](const std::string& title) { return sh->PickDir(title); };
    hooks.PickSave = [sh](const std::string& name) { return sh->PickSave(name); };
  }
  if (e2e) {
    hooks.NoExternalOpen = true;
    const std::string pick_file = platform::Getenv("ZEK_E2E_PICKDIR_FILE");
    if (!pick_file.empty()) hooks.PickDir = window::PickDirFromFile(pick_file, hooks.PickDir);
    Log("ZEK_E2E hooks active: no external open; pickdir file=" + Quote(pick_file));
  }
  core->SetShell(std::move(hooks));

  RecoverRounds(*core);

  if (auto st = bridge->Serve(); !st) {
    Log(st.error().Text());
    app::ExitNow(1);
  }

  if (headless) {
    Log("ZEK_E2E_HEADLESS: serving the page at " + bridge->Origin() + " without a window");
    WaitForStopSignal();
    Shutdown(*bridge, *core);
  }

  window::MainWindowOptions wo;
  wo.Title = "ZEK Desktop " + std::string(version::kVersion);
  wo.URL = bridge->OneTimeURL();
  wo.Size = window::MainWindowSize(platform::WorkArea(), shell->PrimaryScreen());
  wo.MinSize = window::kMinWindow;
  wo.Maximised = true;
  if (std::string file = e2e ? platform::Getenv("ZEK_E2E_EVAL_FILE") : ""; !file.empty()) {
    auto script = platform::ReadFile(file);
    if (!script) {
      Log("ZEK_E2E_EVAL_FILE: " + script.error().Text());
      app::ExitNow(1);
    }
    wo.Script = std::move(*script);
    wo.ScriptDone = [](const Result<std::string>& value) {
      Log("ZEK_E2E_EVAL: " + (value ? *value : value.error().Text()));
    };
  }
  if (auto st = shell->OpenMainWindow(wo); !st) {
    Log(st.error().Text());
    app::ExitNow(1);
  }
  if (auto st = shell->Run(); !st) {
    Log(st.error().Text());
    app::ExitNow(1);
  }
  Shutdown(*bridge, *core);
}
