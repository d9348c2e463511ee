// zekdev vpn: the secure-network client from the command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "vpnclient/client.h"
#include "vpnclient/fakegateway.h"
#include "zekdev.h"

namespace {

using namespace zek;

struct Printed {
  std::string op;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("op", &Printed::op), json::F("error", &Printed::error, json::kOmitEmpty)};
  }
};

void PrintOutcome(const std::string& op, const Status& st) {
  zekdev::PrintLine(json::Write(Printed{op, st ? "" : st.error().Text()}));
}

// The checked configuration, certificate paths made absolute.
int Config(zekdev::Args& a) {
  auto c = vpnclient::LoadConfig(a.Require("path"));
  if (!c) return zekdev::Fail(c.error().Text());
  zekdev::PrintLine(json::Write(*c));
  return 0;
}

// A client of the file, signed in with the account and the password named
// by an environment variable.
Result<std::unique_ptr<vpnclient::Client>> SignIn(zekdev::Args& a) {
  std::string env = a.Require("password-env");
  const char* pw = std::getenv(env.c_str());
  if (pw == nullptr) return Fail(NewError("the environment variable {} is not set", env));
  auto cfg = ZEK_TRY(vpnclient::LoadConfig(a.Require("config")));
  auto c = ZEK_TRY(vpnclient::Client::New(cfg));
  std::string password = pw;
  auto st = c->LoginAccount(Ctx(), a.Require("account"), password);
  Wipe(password);
  if (!st) return Fail(st.error());
  return c;
}

struct Refresh {
  vpnclient::NetworkConfig network;
  std::vector<vpnclient::Budget> budgets;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("network", &Refresh::network), json::F("budgets", &Refresh::budgets)};
  }
};

// Signs in, prints the session, optionally the network configuration and
// budgets, and signs out.
int Session(zekdev::Args& a) {
  auto c = SignIn(a);
  if (!c) return zekdev::Fail(c.error().Text());
  zekdev::PrintLine(json::Write((*c)->Snapshot()));
  int rc = 0;
  if (a.Has("refresh")) {
    auto r = (*c)->RefreshSession(Ctx());
    if (r) {
      zekdev::PrintLine(json::Write(Refresh{r->Network, r->Budgets}));
    } else {
      PrintOutcome("refresh", Fail(r.error()));
      rc = 1;
    }
  }
  PrintOutcome("logout", (*c)->Logout(Ctx()));
  return rc;
}

// Standard input to the target through a tunnel, and the target's answer to
// standard output.
int Connect(zekdev::Args& a) {
  auto c = SignIn(a);
  if (!c) return zekdev::Fail(c.error().Text());
  auto t = (*c)->DialConnect(Ctx(), a.Require("target"));
  if (!t) return zekdev::Fail(t.error().Text());
  net::Conn& conn = **t;
  std::thread up([&] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      if (!conn.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    (void)conn.CloseWrite();
  });
  char buf[16384];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::fwrite(buf, 1, *n, stdout);
  }
  std::fflush(stdout);
  conn.Close();
  up.join();
  (void)(*c)->Logout(Ctx());
  return 0;
}

struct Addresses {
  std::string source, destination;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("source", &Addresses::source), json::F("destination", &Addresses::destination)};
  }
};

// One IP packet on standard input, checked as the packet tunnel checks it.
int Packet(zekdev::Args& a) {
  int mtu = std::atoi(a.Get("mtu", "1280").c_str());
  std::string p = zekdev::ReadStdin();
  auto r = vpnclient::inspectIPPacket(p, mtu);
  if (!r) return zekdev::Fail(r.error().Text());
  zekdev::PrintLine(json::Write(Addresses{r->first.String(), r->second.String()}));
  return 0;
}

struct FakeStarted {
  std::string endpoint, config, echo;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("endpoint", &FakeStarted::endpoint), json::F("config", &FakeStarted::config),
                      json::F("echo", &FakeStarted::echo)};
  }
};

// A fake gateway for trying the commands above: writes a legacy
// configuration with a client certificate into --dir, joins "echo.test:7"
// to a loopback echo, and serves until standard input ends.
int Fake(zekdev::Args& a) {
  auto gw = vpnclient::FakeGateway::Start();
  if (!gw) return zekdev::Fail(gw.error().Text());
  auto echo = vpnclient::EchoServer::Start();
  if (!echo) return zekdev::Fail(echo.error().Text());
  (*gw)->MapTarget("echo.test:7", (*echo)->Addr());
  auto path = (*gw)->WriteConfig(a.Require("dir"));
  if (!path) return zekdev::Fail(path.error().Text());
  zekdev::PrintLine(json::Write(FakeStarted{(*gw)->Endpoint(), *path, (*echo)->Addr()}));
  std::fflush(stdout);
  zekdev::ReadStdin();
  return 0;
}

ZEKDEV_COMMAND("vpn fake", "--dir D (serves until stdin ends)", Fake);
ZEKDEV_COMMAND("vpn config", "--path vpn.json", Config);
ZEKDEV_COMMAND("vpn session", "--config P --account A --password-env NAME [--refresh]", Session, "refresh");
ZEKDEV_COMMAND("vpn connect", "--config P --account A --password-env NAME --target HOST:PORT", Connect);
ZEKDEV_COMMAND("vpn packet", "[--mtu N] < packet", Packet);

}  // namespace
