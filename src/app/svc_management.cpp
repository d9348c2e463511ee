// ManagementService: the page's window onto the management agent. Failures
// reach the page as the agent's bare code texts.
#include "app/core.h"
#include "app/service.h"
#include "base/text.h"
#include "management/agent.h"

namespace zek::app {

void RegisterManagementService(ServiceBuilder& s) {
  constexpr auto kAsIs = Errors::kAsIs;
  s.Method(
      "Enroll",
      [](Core& c, const Ctx& ctx, std::string url, std::string code) -> Status {
        if (text::TrimSpace(code).empty()) return Fail(management::kCodeRequired);
        return c.Management().Configure(ctx, url, code);
      },
      kAsIs);
  s.Method(
      "Refresh", [](Core& c, const Ctx& ctx) { return c.Management().Sync(ctx); }, kAsIs);
  s.Method(
      "SignIn", [](Core& c, const Ctx& ctx) { return c.Management().SignIn(ctx); }, kAsIs);
  s.Method(
      "SignOut", [](Core& c, const Ctx& ctx) { return c.Management().SignOut(ctx); }, kAsIs);
  s.Method(
      "Status", [](Core& c) { return c.Management().Snapshot(); }, kAsIs);
}

}  // namespace zek::app
