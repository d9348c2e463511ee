// zekdev gmail: the mail manager's Gmail client, sign-in and reading, on a
// mail folder; `gmail fake` serves a stand-in Google to try it against.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "cmd/options.h"
#include "mailnet/fake/google.h"
#include "mailnet/manager.h"
#include "net/testca.h"
#include "net/tls.h"
#include "platform/files.h"
#include "platform/process.h"
#include "zekdev.h"

namespace {

using namespace zek;

struct Outcome {
  std::string op, error;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("op", &Outcome::op), json::F("error", &Outcome::error, json::kOmitEmpty)};
  }
};

int Report(const std::string& op, const Status& st) {
  zekdev::PrintLine(json::Write(Outcome{op, st ? "" : st.error().Text()}));
  return st ? 0 : 1;
}

// The manager of --dir, with --endpoints (a JSON file of the four
// endpoints) and --ca-file (roots trusted besides the system's).
Result<std::shared_ptr<mailnet::Manager>> Open(zekdev::Args& a) {
  mailnet::ManagerOptions o;
  if (auto e = a.Get("endpoints")) {
    auto text = ZEK_TRY(platform::ReadFile(*e));
    o.gmail = ZEK_TRY(json::Decode<mailnet::GmailEndpoints>(text));
  }
  o.route.tls = ZEK_TRY(zekdev::CAFileTLS(a));
  o.route.conf_dir = cmd::CoreOptionsFromEnv().ConfDir;
  return mailnet::Manager::New(a.Require("dir"), std::move(o));
}

int Configure(zekdev::Args& a) {
  auto m = Open(a);
  if (!m) return zekdev::Fail(m.error().Text());
  return Report("configure", (*m)->Gmail()->ConfigureOAuth(zekdev::ReadStdin()));
}

// Runs --launcher with the authorization URL in place of a leased browser
// (or leases one without it), then waits until the sign-in has an outcome
// and prints the state.
int Login(zekdev::Args& a) {
  auto m = Open(a);
  if (!m) return zekdev::Fail(m.error().Text());
  Status st;
  if (auto program = a.Get("launcher")) {
    st = (*m)->Gmail()->BeginLogin(
        [program = *program](std::string_view, std::string_view, std::string_view url) -> Status {
          auto p = platform::Process::Start({.Program = program, .Args = {std::string(url)}});
          if (!p) return Fail(p.error());
          std::thread([p = std::move(*p)] { p->Wait(Ctx()); }).detach();
          return Ok();
        });
  } else {
    st = (*m)->Gmail()->BeginLogin();
  }
  if (!st) return Report("login", st);
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  mailnet::State s;
  for (;;) {
    s = (*m)->State();
    if (s.Connected || !s.Notice.empty() || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  zekdev::PrintLine(json::Write(s));
  (*m)->Close();
  return s.Connected ? 0 : 1;
}

int List(zekdev::Args& a) {
  auto m = Open(a);
  if (!m) return zekdev::Fail(m.error().Text());
  auto page = (*m)->Gmail()->List(Ctx(), a.Get("folder", "inbox"), a.Get("page", ""));
  if (!page) return Report("list", Fail(page.error()));
  for (const auto& item : page->Items) zekdev::PrintLine(json::Write(item));
  zekdev::PrintLine(json::Write(std::map<std::string, std::string>{{"next", page->Next}}));
  return 0;
}

int Read(zekdev::Args& a) {
  auto m = Open(a);
  if (!m) return zekdev::Fail(m.error().Text());
  auto msg = (*m)->Gmail()->Read(Ctx(), a.Require("id"));
  if (!msg) return Report("read", Fail(msg.error()));
  zekdev::PrintLine(json::Write(*msg));
  return 0;
}

int Logout(zekdev::Args& a) {
  auto m = Open(a);
  if (!m) return zekdev::Fail(m.error().Text());
  return Report("logout", (*m)->Gmail()->Logout());
}

// A command of `gmail fake`: the next reply of a kind of request ("GET
// /gmail/v1/users/me/profile"), a message's document, or a listing page.
struct FakeCommand {
  std::string script;
  int64_t status = 200;
  std::string body;
  std::string message;
  std::string document;
  std::string listing;
  std::vector<std::string> ids;
  std::string next;
  std::string page;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("script", &FakeCommand::script),     json::F("status", &FakeCommand::status),
                      json::F("body", &FakeCommand::body),         json::F("message", &FakeCommand::message),
                      json::F("document", &FakeCommand::document), json::F("listing", &FakeCommand::listing),
                      json::F("ids", &FakeCommand::ids),           json::F("next", &FakeCommand::next),
                      json::F("page", &FakeCommand::page)};
  }
};

// A stand-in Google with a few messages in the inbox: writes its root
// (ca.pem) and its endpoints (endpoints.json) into --dir and serves until
// standard input ends. Each line on standard input is a command, answered
// by {"op":"fake"} (with "error" when it was not understood):
//   {"script":"GET /gmail/v1/users/me/profile","status":401,"body":"…"}
//   {"message":"m2","document":"<the message's full JSON document>"}
//   {"listing":"INBOX","page":"page-2","ids":["m4"],"next":""}
int Fake(zekdev::Args& a) {
  std::string dir = a.Require("dir");
  auto ca = net::TestCA::New();
  if (!ca) return zekdev::Fail(ca.error().Text());
  auto g = mailnet::FakeGoogle::Start(**ca);
  if (!g) return zekdev::Fail(g.error().Text());
  (*g)->SetListing("INBOX", {"m1", "m2", "m3"}, "page-2");
  auto put = [&](const std::string& name, const std::string& body) {
    return platform::WriteFileAtomic(dir + "/" + name, body, 0600);
  };
  if (auto st = platform::MakeDirs(dir, 0700); !st) return zekdev::Fail(st.error().Text());
  if (auto st = put("ca.pem", (*ca)->cert_pem()); !st) return zekdev::Fail(st.error().Text());
  if (auto st = put("endpoints.json", json::Write((*g)->Endpoints())); !st) return zekdev::Fail(st.error().Text());
  zekdev::PrintLine(
      json::Write(std::map<std::string, std::string>{{"ca", dir + "/ca.pem"}, {"endpoints", dir + "/endpoints.json"}}));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    FakeCommand c;
    if (auto r = json::Read(line, c); !r) {
      zekdev::PrintLine(json::Write(Outcome{"fake", r.error().Text()}));
      continue;
    }
    if (!c.script.empty()) (*g)->Script(c.script, {.status = static_cast<int>(c.status), .body = c.body});
    if (!c.message.empty()) (*g)->SetMessage(c.message, c.document);
    if (!c.listing.empty()) (*g)->SetListing(c.listing, c.ids, c.next, c.page);
    zekdev::PrintLine(json::Write(Outcome{"fake", ""}));
    std::fflush(stdout);
  }
  return 0;
}

const char* kCommon = "--dir D [--endpoints FILE] [--ca-file F]";
ZEKDEV_COMMAND("gmail configure", std::string(kCommon) + " < client.json", Configure);
ZEKDEV_COMMAND("gmail login", std::string(kCommon) + " [--launcher PROGRAM]", Login);
ZEKDEV_COMMAND("gmail list", std::string(kCommon) + " [--folder inbox|sent] [--page T]", List);
ZEKDEV_COMMAND("gmail read", std::string(kCommon) + " --id ID", Read);
ZEKDEV_COMMAND("gmail logout", kCommon, Logout);
ZEKDEV_COMMAND("gmail fake", "--dir D (a stand-in Google until stdin ends)", Fake);

}  // namespace
