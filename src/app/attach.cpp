// Choosing the engine at start: the demo engine, none, or the vendor CLIs.
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "app/core.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/cli.h"
#include "engine/clipath.h"
#include "engine/clitable.h"
#include "engine/demo.h"
#include "engine/fake.h"
#include "engine/probe.h"
#include "mailnet/manager.h"

namespace zek::app {

void AttachChosenEngine(Core& core, std::string_view choice, std::shared_ptr<orchestrator::Emitter> emitter,
                        const EngineOptions& opts) {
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
    core.AttachEngine(std::string(kEngineNone), nullptr, {}, std::move(emitter));
    return;
  }
  auto table = engine::LoadCLITable(engine::ReadOverride(core.DataDir()));
  if (!table) {
    Logf("engine: cli table: {} — running without engine", table.error());
    core.AttachEngine(std::string(kEngineNone), nullptr, {}, std::move(emitter));
    return;
  }
  auto cli = std::make_shared<engine::CLIRunner>();
  cli->Table = std::move(*table);
  cli->DataDir = core.DataDir();
  cli->LookPath = engine::LookCLIPath;
  cli->MaxOutput = engine::kDefaultMaxOutput;
  // While the secure network is on, the CLIs reach it through its proxy.
  std::weak_ptr<route::Route> mail = core.Mail()->Route();
  cli->ProxyFor = [mail]() -> std::optional<provider::ProxyEndpoint> {
    auto m = mail.lock();
    if (!m) return std::nullopt;
    std::string url = m->CLIProxy();
    if (url.empty()) return std::nullopt;
    return provider::ProxyEndpoint{.URL = std::move(url)};
  };
  auto vendors = cli->AvailableVendors();
  if (vendors.empty()) {
    Logf("engine: no vendor CLI found on PATH ({}) — API accounts remain available",
         text::Join(cli->DescribeTable(), "; "));
  }
  Logf("engine: CLI runner, vendors=[{}]", text::Join(vendors, " "));
  core.AttachEngine(std::string(kEngineCLI), std::move(cli), std::move(vendors), std::move(emitter), opts);
}

void attachEngine(Core& core, std::shared_ptr<orchestrator::Emitter> emitter) {
  const char* v = std::getenv("ZEK_ENGINE");
  EngineOptions opts;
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
    core.SetProbeOptions(engine::ProbeOptions{.APIBases = opts.APIBases});
  }
  AttachChosenEngine(core, v == nullptr ? std::string_view() : std::string_view(v), std::move(emitter), opts);
}

}  // namespace zek::app
