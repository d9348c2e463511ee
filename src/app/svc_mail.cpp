// MailService: the page's window onto the mail and network manager (route,
// secure network, mail sign-in and reading). Each method forwards to the
// manager; failures reach the page as the manager's bare code texts.
#include "app/core.h"
#include "app/service.h"
#include "mailnet/manager.h"

namespace zek::app {

void RegisterMailService(ServiceBuilder& s) {
  constexpr auto kAsIs = Errors::kAsIs;
  s.Method(
      "CancelLogin", [](Core& c) { c.Mail()->Gmail()->CancelMailLogin(); }, kAsIs);
  s.Method(
      "Check", [](Core& c, const Ctx& ctx, std::string target) { return c.Mail()->Route()->Check(ctx, target); },
      kAsIs);
  s.Method(
      "ConfigureOAuth", [](Core& c, std::string text) { return c.Mail()->Gmail()->ConfigureOAuth(text); }, kAsIs);
  s.Method(
      "ConnectVPN",
      [](Core& c, const Ctx& ctx, std::string account, std::string password) {
        return c.Mail()->Route()->Connect(ctx, account, password);
      },
      kAsIs);
  s.Method(
      "DisconnectVPN", [](Core& c) { c.Mail()->Route()->Disconnect(); }, kAsIs);
  s.Method(
      "List",
      [](Core& c, const Ctx& ctx, std::string folder, std::string page) {
        return c.Mail()->Gmail()->List(ctx, folder, page);
      },
      kAsIs);
  s.Method(
      "Login", [](Core& c) { return c.Mail()->Gmail()->BeginLogin(); }, kAsIs);
  s.Method(
      "Logout", [](Core& c) { return c.Mail()->Gmail()->Logout(); }, kAsIs);
  s.Method(
      "Read", [](Core& c, const Ctx& ctx, std::string id) { return c.Mail()->Gmail()->Read(ctx, id); }, kAsIs);
  s.Method(
      "Register", [](Core& c) { return c.Mail()->Leases()->Register(); }, kAsIs);
  s.Method(
      "SetMode", [](Core& c, std::string mode) { return c.Mail()->Route()->SetMode(mode); }, kAsIs);
  s.Method(
      "Status", [](Core& c) { return c.Mail()->State(); }, kAsIs);
}

}  // namespace zek::app
