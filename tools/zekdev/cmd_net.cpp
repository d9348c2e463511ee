// zekdev reach, zekdev proxy: reachability probes and the proxy view.
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "engine/probe.h"
#include "engine/reach.h"
#include "zekdev.h"

namespace {

using namespace zek;

struct ReachSummary {
  int64_t ok = 0;
  int64_t blocked = 0;
  engine::ProxyInfo proxy;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("ok", &ReachSummary::ok), json::F("blocked", &ReachSummary::blocked),
                      json::F("proxy", &ReachSummary::proxy)};
  }
};

// Probes every target at once (the built-in list, or a JSON list of
// targets from --targets) and prints the results in target order, then
// the counts and the proxy view.
int Reach(zekdev::Args& a) {
  const engine::Prober prober;
  std::vector<engine::ReachTarget> targets;
  if (auto file = a.Get("targets")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) return zekdev::Fail("cannot open " + Quote(*file));
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    auto r = json::Read(text, targets, json::Mode::kStrict);
    if (!r) return zekdev::Fail(*file + ": " + r.error().Text());
  } else {
    targets = prober.ReachTargets();
  }
  auto timeout_or = a.GetDuration("timeout", Duration{0});
  if (!timeout_or) return zekdev::Fail(timeout_or.error().Text());
  Duration timeout = *timeout_or;
  std::vector<engine::ReachResult> results(targets.size());
  std::vector<std::thread> probes;
  for (size_t i = 0; i < targets.size(); i++) {
    probes.emplace_back([&, i] { results[i] = prober.CheckReach(Ctx(), timeout, targets[i]); });
  }
  for (auto& t : probes) t.join();
  ReachSummary sum;
  for (const auto& r : results) {
    zekdev::PrintLine(json::Write(r));
    if (r.State == "ok") sum.ok++;
    if (r.State == "blocked") sum.blocked++;
  }
  sum.proxy = engine::Proxy();
  zekdev::PrintLine(json::Write(sum));
  return 0;
}

int Proxy(zekdev::Args&) {
  zekdev::PrintLine(json::Write(engine::Proxy()));
  return 0;
}

ZEKDEV_COMMAND("reach", "[--targets FILE] [--timeout 6s]", Reach);
ZEKDEV_COMMAND("proxy", "(the proxy settings of the environment, passwords masked)", Proxy);

}  // namespace
