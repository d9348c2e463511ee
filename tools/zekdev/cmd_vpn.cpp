// zekdev vpn: the secure-network client from the command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "net/tls.h"
#include "platform/files.h"
#include "platform/process.h"
#include "vpnclient/client.h"
#include "vpnclient/enroll.h"
#include "vpnclient/fake/enroll.h"
#include "vpnclient/fake/gateway.h"
#include "vpnclient/fake/idp.h"
#include "vpnclient/vyridentity.h"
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
  auto r = vpnclient::InspectIPPacket(p, mtu);
  if (!r) return zekdev::Fail(r.error().Text());
  zekdev::PrintLine(json::Write(Addresses{r->first.String(), r->second.String()}));
  return 0;
}

struct FakeStarted {
  std::string endpoint, config, echo, ca, issuer, enrollment, identityConfig;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("endpoint", &FakeStarted::endpoint),
                      json::F("config", &FakeStarted::config),
                      json::F("echo", &FakeStarted::echo),
                      json::F("ca", &FakeStarted::ca),
                      json::F("issuer", &FakeStarted::issuer),
                      json::F("enrollment", &FakeStarted::enrollment),
                      json::F("identityConfig", &FakeStarted::identityConfig)};
  }
};

// Stand-ins for trying the commands above: a gateway (with a legacy
// configuration and a client certificate in --dir), an identity provider,
// an enrolment service (with a configuration for browser sign-ins in
// --dir/identity) and an echo joined to "echo.test:7"; serves until
// standard input ends.
int Fake(zekdev::Args& a) {
  const std::string dir = a.Require("dir");
  auto gw = vpnclient::FakeGateway::Start();
  if (!gw) return zekdev::Fail(gw.error().Text());
  auto idp = vpnclient::FakeIdP::Start((*gw)->CA());
  if (!idp) return zekdev::Fail(idp.error().Text());
  auto enroll = vpnclient::FakeEnrollment::Start((*gw)->CA());
  if (!enroll) return zekdev::Fail(enroll.error().Text());
  auto echo = vpnclient::EchoServer::Start();
  if (!echo) return zekdev::Fail(echo.error().Text());
  (*gw)->MapTarget("echo.test:7", (*echo)->Addr());
  auto path = (*gw)->WriteConfig(dir);
  if (!path) return zekdev::Fail(path.error().Text());
  vpnclient::Config identity{.Endpoint = (*gw)->Endpoint(),
                             .CAFile = dir + "/ca.pem",
                             .Product = "zek",
                             .InstalledVersion = "1.0.0",
                             .EnrollmentEndpoint = (*enroll)->Endpoint()};
  if (auto st = platform::MakeDirs(dir + "/identity", 0700); !st) return zekdev::Fail(st.error().Text());
  if (auto st = vpnclient::WriteConfig(dir + "/identity/vpn.json", identity); !st)
    return zekdev::Fail(st.error().Text());
  zekdev::PrintLine(json::Write(FakeStarted{(*gw)->Endpoint(), *path, (*echo)->Addr(), dir + "/ca.pem",
                                            (*idp)->Issuer(), (*enroll)->Endpoint(), dir + "/identity/vpn.json"}));
  std::fflush(stdout);
  zekdev::ReadStdin();
  return 0;
}

struct SignedInPerson {
  std::string subject, email, accessTokenSHA256;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("subject", &SignedInPerson::subject), json::F("email", &SignedInPerson::email),
                      json::F("accessTokenSHA256", &SignedInPerson::accessTokenSHA256)};
  }
};

// The identity sign-in. --ca-file adds a root for the provider; --opener
// runs a program with the authorization URL in place of the browser.
int IdentityLogin(zekdev::Args& a) {
  std::unique_ptr<net::HttpClient> http;
  auto tls = zekdev::CAFileTLS(a);
  if (!tls) return zekdev::Fail(tls.error().Text());
  if (*tls) {
    http = std::make_unique<net::HttpClient>(net::HttpClientOptions{.tls = *tls, .timeout = std::chrono::seconds(15)});
  }
  vpnclient::vyridentity::Opener opener = &vpnclient::vyridentity::OpenBrowser;
  if (auto program = a.Get("opener")) {
    opener = [program = *program](std::string_view url) -> Status {
      auto st = platform::Run(Ctx(), {.Program = program, .Args = {std::string(url)}});
      if (!st) return Fail(st.error());
      if (st->Err) return Fail(st->Err);
      return Ok();
    };
  }
  auto id = vpnclient::vyridentity::Login(Ctx(), a.Require("issuer"), a.Require("product"), http.get(), opener);
  if (!id) return zekdev::Fail(id.error().Text());
  zekdev::PrintLine(json::Write(SignedInPerson{id->Subject, id->Email, Sha256Hex(id->AccessToken)}));
  Wipe(id->AccessToken);
  return 0;
}

struct OpenedDevice {
  std::string account;
  std::vector<std::string> members;  // the device members the file now holds
  std::string identityEmail;
  std::string subject;
  std::string notAfter;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("account", &OpenedDevice::account), json::F("members", &OpenedDevice::members),
                      json::F("identityEmail", &OpenedDevice::identityEmail),
                      json::F("subject", &OpenedDevice::subject), json::F("notAfter", &OpenedDevice::notAfter)};
  }
};

// Opens an account of a vpn.json (enrolling the device when needed) with
// the secret named by an environment variable. --ca-file makes a file of
// roots the system's for this run (for a file without its own "ca_file").
int OpenAccount(zekdev::Args& a) {
  if (auto ca = a.Get("ca-file")) ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
  std::string env = a.Require("secret-env");
  const char* secret = std::getenv(env.c_str());
  if (secret == nullptr) return zekdev::Fail("the environment variable " + env + " is not set");
  std::string path = a.Require("config"), account = a.Require("account");
  auto opened = vpnclient::OpenAccount(Ctx(), path, account, secret);
  if (!opened) return zekdev::Fail(opened.error().Text());
  auto raw = platform::ReadFile(path);
  if (!raw) return zekdev::Fail(raw.error().Text());
  auto cfg = json::Decode<vpnclient::Config>(*raw, json::Mode::kStrict);
  if (!cfg) return zekdev::Fail(cfg.error().Text());
  OpenedDevice out{.account = account, .identityEmail = cfg->IdentityEmail};
  if (auto it = cfg->Devices.find(account); it != cfg->Devices.end()) {
    const auto& d = it->second;
    if (!d.EncryptedSession.empty()) out.members.push_back("encrypted_session");
    if (!d.EncryptedKey.empty()) out.members.push_back("encrypted_key");
    if (!d.Certificate.empty()) {
      out.members.push_back("certificate");
      if (auto shown = vpnclient::DescribeCertificate(d.Certificate)) {
        out.subject = shown->Subject;
        out.notAfter = shown->NotAfter.FormatRFC3339();
      }
    }
  }
  zekdev::PrintLine(json::Write(out));
  return 0;
}

ZEKDEV_COMMAND("identity login", "--issuer URL --product zek|vpn [--ca-file F] [--opener PROGRAM]", IdentityLogin);
ZEKDEV_COMMAND("vpn open-account", "--config P --account A --secret-env NAME [--ca-file F]", OpenAccount);
ZEKDEV_COMMAND("vpn fake", "--dir D (stand-in services until stdin ends)", Fake);
ZEKDEV_COMMAND("vpn config", "--path vpn.json", Config);
ZEKDEV_COMMAND("vpn session", "--config P --account A --password-env NAME [--refresh]", Session, "refresh");
ZEKDEV_COMMAND("vpn connect", "--config P --account A --password-env NAME --target HOST:PORT", Connect);
ZEKDEV_COMMAND("vpn packet", "[--mtu N] < packet", Packet);

}  // namespace
