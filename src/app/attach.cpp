// Choosing the engine at start: the demo engine, none, or the vendor CLIs.
#include "app/core.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/cli.h"
#include "engine/clipath.h"
#include "engine/clitable.h"
#include "engine/demo.h"
#include "engine/fake.h"
#include "mailnet/manager.h"

namespace zek::app {

// Ends in one AttachEngine call whichever branch is taken. Only the CLI branch passes `opts` on;
// the fake engine takes just its delay from them.
void AttachChosenEngine(Core& core, std::string_view choice, std::shared_ptr<orchestrator::Emitter> emitter,
                        const EngineOptions& opts) {
  // Case does not matter: "FAKE" and "fake" choose the same engine. Text that matches neither name
  // below, the empty string included, goes on to the vendor CLIs.
  const std::string engine = text::AsciiLower(choice);
  if (engine == kEngineFake) {
    auto fake = std::make_shared<engine::FakeRunner>(engine::DemoScript, opts.DemoDelay);
    core.AttachEngine(std::string(kEngineFake), std::move(fake),
                      std::vector<provider::Vendor>(provider::AllVendors.begin(), provider::AllVendors.end()),
                      std::move(emitter));
    Log("engine: FAKE runner (ZEK_ENGINE=fake) — replies are scripted, not real");
    return;
  }
  if (engine == kEngineNone) {
    // AttachEngine puts a NotConnected runner in place of the null one.
    core.AttachEngine(std::string(kEngineNone), nullptr, {}, std::move(emitter));
    return;
  }
  auto table = engine::LoadCLITable(engine::ReadOverride(core.DataDir()));
  if (!table) {
    Logf("engine: cli table: {} — running without engine", table.error());
    // With this kind AttachEngine builds no router, so API accounts have no engine either.
    core.AttachEngine(std::string(kEngineNone), nullptr, {}, std::move(emitter));
    return;
  }
  auto cli = std::make_shared<engine::CLIRunner>();
  cli->Table = std::move(*table);
  cli->DataDir = core.DataDir();
  cli->LookPath = engine::LookCLIPath;
  cli->MaxOutput = engine::kDefaultMaxOutput;
  cli->Catalog = core.SharedCatalog();
  // While the secure network is on, the CLIs reach it through its proxy.
  std::weak_ptr<route::Route> mail = core.Mail()->Route();
  // Asked through a weak pointer, so the runner does not keep the route alive. The address is read
  // at each call, not captured here; a route that is gone or an empty address means no proxy.
  cli->ProxyFor = [mail]() -> std::optional<provider::ProxyEndpoint> {
    auto m = mail.lock();
    if (!m) return std::nullopt;
    std::string url = m->CLIProxy();
    if (url.empty()) return std::nullopt;
    return provider::ProxyEndpoint{.URL = std::move(url)};
  };
  auto vendors = cli->AvailableVendors();
  // Finding no CLI is not a failure: the kind stays kEngineCLI, which makes AttachEngine add the
  // API runner beside this one.
  if (vendors.empty()) {
    Logf("engine: no vendor CLI found on PATH ({}) — API accounts remain available",
         text::Join(cli->DescribeTable(), "; "));
  }
  // Logged before the attach, because `vendors` is moved from there.
  Logf("engine: CLI runner, vendors=[{}]", text::Join(vendors, " "));
  core.AttachEngine(std::string(kEngineCLI), std::move(cli), std::move(vendors), std::move(emitter), opts);
}

}  // namespace zek::app
