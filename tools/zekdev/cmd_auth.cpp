// zekdev auth …: sign-in status probes, sign-in sessions and private CLI
// homes of the vendor CLIs, on a data directory's driver table.
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "engine/auth.h"
#include "engine/cli.h"
#include "engine/clipath.h"
#include "engine/clitable.h"
#include "engine/login.h"
#include "zekdev.h"

namespace {

using namespace zek;

// The CLI runner over the data directory's driver table, locating the
// CLIs on this machine, without proxy.
Result<std::unique_ptr<engine::CLIRunner>> SignIn(zekdev::Args& a) {
  auto s = std::make_unique<engine::CLIRunner>();
  s->DataDir = a.Require("data-dir");
  s->Table = ZEK_TRY(engine::LoadCLITable(engine::ReadOverride(s->DataDir)));
  s->LookPath = engine::LookCLIPath;
  return s;
}

// The probe, and the identity its output carries (left out when empty).
struct StatusLine {
  engine::AuthProbe probe;
  std::string email, plan, org;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("probe", &StatusLine::probe), json::F("email", &StatusLine::email, json::kOmitEmpty),
                      json::F("plan", &StatusLine::plan, json::kOmitEmpty),
                      json::F("org", &StatusLine::org, json::kOmitEmpty)};
  }
};

int Status(zekdev::Args& a) {
  auto s = SignIn(a);
  if (!s) return zekdev::Fail(s.error().Text());
  std::string vendor = a.Require("vendor");
  StatusLine line;
  line.probe = (*s)->AuthStatus(Ctx(), vendor, a.Get("account", ""));
  engine::IdentitySpec spec = (*s)->IdentitySpecFor(vendor);
  engine::Identity id = engine::ParseIdentity(spec.Format, spec.Email, spec.Plan, spec.Org, line.probe.Output);
  line.email = id.Email;
  line.plan = id.Plan;
  line.org = id.Org;
  zekdev::PrintLine(json::Write(line));
  return 0;
}

struct ChunkLine {
  std::string chunk;
  static constexpr auto JsonFields() { return std::tuple{json::F("chunk", &ChunkLine::chunk)}; }
};
struct URLLine {
  std::string url;
  static constexpr auto JsonFields() { return std::tuple{json::F("url", &URLLine::url)}; }
};
struct StartLine {
  std::string command;
  static constexpr auto JsonFields() { return std::tuple{json::F("command", &StartLine::command)}; }
};
struct EndLine {
  bool ended = true;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("ended", &EndLine::ended), json::F("error", &EndLine::error)};
  }
};

// Streams a sign-in: the command, its cleaned chunks and, once, the link as
// JSON lines; each line typed on stdin goes to the command. An interrupt
// cancels the sign-in.
int Login(zekdev::Args& a) {
  // Interrupts are taken by a thread of their own (children get the default
  // signal mask back).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto s = SignIn(a);
  if (!s) return zekdev::Fail(s.error().Text());
  auto started = (*s)->StartLogin(Ctx(), a.Require("vendor"), a.Get("account", ""));
  if (!started) return zekdev::Fail(started.error().Text());
  std::shared_ptr<engine::LoginSession> session = *started;
  zekdev::PrintLine(json::Write(StartLine{session->Command}));

  std::thread([session, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    session->Cancel();
  }).detach();
  std::thread([session] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (auto sent = session->Send(line); !sent) {
        std::cerr << "zekdev: " << sent.error().Text() << "\n";
        return;
      }
    }
  }).detach();

  bool told = false;
  while (auto chunk = session->Chunks.Receive()) {
    zekdev::PrintLine(json::Write(ChunkLine{*chunk}));
    if (!told) {
      if (std::string url = session->URL(); !url.empty()) {
        zekdev::PrintLine(json::Write(URLLine{url}));
        told = true;
      }
    }
  }
  zek::Status ended = session->Wait();
  zekdev::PrintLine(json::Write(EndLine{true, ended ? "" : ended.error().Text()}));
  return ended ? 0 : 1;
}

struct RemovedLine {
  std::string removed;
  static constexpr auto JsonFields() { return std::tuple{json::F("removed", &RemovedLine::removed)}; }
};

int RemoveHome(zekdev::Args& a) {
  auto s = SignIn(a);
  if (!s) return zekdev::Fail(s.error().Text());
  std::string account = a.Require("account");
  if (auto st = (*s)->RemoveHome(account); !st) return zekdev::Fail(st.error().Text());
  zekdev::PrintLine(json::Write(RemovedLine{account.empty() ? "" : engine::HomeDir((*s)->DataDir, account)}));
  return 0;
}

ZEKDEV_COMMAND("auth status", "--data-dir D --vendor V --account A", Status);
ZEKDEV_COMMAND("auth login", "--data-dir D --vendor V --account A  (lines on stdin go to the CLI)", Login);
ZEKDEV_COMMAND("auth remove-home", "--data-dir D --account A", RemoveHome);

}  // namespace
