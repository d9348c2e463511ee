// ReachService: whether the vendors' APIs and sign-in sites can be reached
// from here over the current route: one probe per target, all at once,
// each within 6 seconds, reported together.
#include <thread>

#include "app/core.h"
#include "app/service.h"
#include "base/log.h"
#include "engine/probe.h"
#include "engine/reach.h"
#include "store/store.h"

namespace zek::app {

namespace {

constexpr Duration kProbeLimit = std::chrono::seconds(6);

struct ReachReport {
  std::string CheckedAt;
  engine::ProxyInfo Proxy;
  std::vector<engine::ReachResult> Results;
  int64_t OK = 0;
  int64_t Blocked = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("checkedAt", &ReachReport::CheckedAt), json::F("proxy", &ReachReport::Proxy),
                      json::F("results", &ReachReport::Results), json::F("ok", &ReachReport::OK),
                      json::F("blocked", &ReachReport::Blocked)};
  }
};

ReachReport Check(Core& c, const Ctx& ctx) {
  auto prober = c.Engine().Prober();
  std::vector<engine::ReachTarget> targets = prober->ReachTargets();
  ReachReport r;
  r.Results.resize(targets.size());
  {
    std::vector<std::jthread> probes;
    probes.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      probes.emplace_back([&, i] { r.Results[i] = prober->CheckReach(ctx, kProbeLimit, targets[i]); });
    }
  }  // every probe has ended here
  r.CheckedAt = c.Now().FormatRFC3339();
  r.Proxy = engine::Proxy();
  for (const auto& res : r.Results) {
    if (res.State == "ok") ++r.OK;
    if (res.State == "blocked") ++r.Blocked;
  }
  LogDropped(c.Store().Audit(Ctx(), "net.reach", "", fmt::format("{} ok / {} blocked", r.OK, r.Blocked)),
             "reach: audit net.reach");
  c.EmitJSON("reach:changed", r);
  return r;
}

}  // namespace

void RegisterReachService(ServiceBuilder& s) {
  s.Method("Check", Check);
  s.Method("Targets", [](Core& c, const Ctx&) { return c.Engine().Prober()->ReachTargets(); });
}

}  // namespace zek::app
