// zekdev management …: one management agent over a data directory, driven by
// JSON-line commands, and a re-check of the audit events it has stored.
//
//   management serve --data-dir D [--url U] [--ca-file F]
//     Without --url a loopback management server runs in the process and the
//     agent trusts its test authority; "fake" commands change its answers.
//     Each line on stdin is one command, run on its own thread:
//       {"id":1,"cmd":"status"}
//       {"id":2,"cmd":"enroll","url":"…","code":"…"}      (url: the server's by default)
//       {"id":3,"cmd":"sync"}
//       {"id":4,"cmd":"signin","accessToken":"…"}         (the identity sign-in's answer)
//       {"id":5,"cmd":"signout"}
//       {"id":6,"cmd":"call","binding":{…},"channel":"api","m1":false,
//        "outcome":{"text":"…","error":"","kind":"","delayMs":0,"usage":{…}}}
//       {"id":7,"cmd":"fake","nodeStatus":"approved","revision":7,"policy":{…},"delayMs":3000,"leaseMs":30000}
//     Each answer is one line with the command's id, its outcome and how
//     long it took ("ms"). The agent closes at the end of the input.
//
//   management chain --data-dir D
//     Re-hashes the stored pending events: one line per event, then a summary.
//
//   management fake --dir D
//     The loopback management server alone, for a program started apart:
//     writes its authority's certificate to D/ca.pem, prints
//     {"url":…,"ca":…} and takes commands as JSON lines on stdin until it
//     ends, each answered by {"ok":true} or {"ok":false,"error":…}:
//       {"person":"p-2","email":"b@example.com"}  whom identity logins sign in
//       {"script":"register","status":401,"body":"…"}  the route's next reply
//       {"nodeStatus":"pending"}                   what heartbeats answer
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "engine/fake.h"
#include "management/agent.h"
#include "management/chain.h"
#include "management/fake/server.h"
#include "management/runner.h"
#include "net/tls.h"
#include "platform/files.h"
#include "store/store.h"
#include "zekdev.h"

namespace {

using namespace zek;
namespace mg = zek::management;

// Runs a management agent, its loopback server, or a check of its stored events, with JSON lines
// as the interface. ServeCmd opens the store, then the server if no URL was given, then the agent,
// and passes every decoded line to Serve::Run on a new thread; answers meet again in Print, which
// a mutex guards. ChainCmd opens the same database and reads the state saved under the agent's
// key, without creating an agent. FakeCmd needs no store and applies its commands one after
// another on the reading thread. Shutdown in ServeCmd has an order: threads are joined first, then
// the agent closes, then the server.
Result<std::unique_ptr<store::Store>> OpenStore(const std::string& dir) {
  std::error_code ec;
  // The error code overload keeps this call from throwing; ec is not examined, and the Result
  // returned comes from Store::Open alone.
  std::filesystem::create_directories(dir, ec);
  return store::Store::Open(dir + "/zek.db");
}

// What a "call" command wants the engine to answer; Serve::Call turns it into a script. With error
// empty, text and usage form a success and kind is ignored. With error set, text and usage are
// ignored and kind decides between an engine failure and a plain one.
struct Outcome {
  std::string text;
  std::string error;  // a failure with this message
  std::string kind;   // of this failure kind (an engine failure); empty: a plain error
  int64_t delayMs = 0;
  engine::Usage usage;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("text", &Outcome::text), json::F("error", &Outcome::error),
                      json::F("kind", &Outcome::kind), json::F("delayMs", &Outcome::delayMs),
                      json::F("usage", &Outcome::usage)};
  }
};

// One record for all the commands, so a line sets just the members its cmd uses and the rest keep
// their defaults.
struct Command {
  // Kept as a generic JSON value and copied into the answer, so a caller may number its commands
  // or name them with strings.
  json::Value id;
  std::string cmd;
  std::string url;
  std::string code;
  std::string accessToken;
  provider::Binding binding;
  std::string channel = "sub";
  bool m1 = false;
  Outcome outcome;
  std::string nodeStatus;
  // Optional, so that an explicit 0 differs from an absent member: {"cmd":"fake","revision":0}
  // sets the revision to 0, while leaving it out keeps the server's current one. The same holds
  // for delayMs and leaseMs.
  std::optional<int64_t> revision;
  json::Raw policy;
  std::optional<int64_t> delayMs;
  std::optional<int64_t> leaseMs;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Command::id),
                      json::F("cmd", &Command::cmd),
                      json::F("url", &Command::url),
                      json::F("code", &Command::code),
                      json::F("accessToken", &Command::accessToken),
                      json::F("binding", &Command::binding),
                      json::F("channel", &Command::channel),
                      json::F("m1", &Command::m1),
                      json::F("outcome", &Command::outcome),
                      json::F("nodeStatus", &Command::nodeStatus),
                      json::F("revision", &Command::revision),
                      json::F("policy", &Command::policy),
                      json::F("delayMs", &Command::delayMs),
                      json::F("leaseMs", &Command::leaseMs)};
  }
};

// The members marked kOmitEmpty appear only when filled; id, cmd, ok and ms are written for
// failures too.
struct Answer {
  json::Value id;
  std::string cmd;
  bool ok = false;
  std::string error;
  std::optional<mg::AgentStatus> status;
  std::optional<engine::CallResult> result;
  double ms = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Answer::id),
                      json::F("cmd", &Answer::cmd),
                      json::F("ok", &Answer::ok),
                      json::F("error", &Answer::error, json::kOmitEmpty),
                      json::F("status", &Answer::status, json::kOmitEmpty),
                      json::F("result", &Answer::result, json::kOmitEmpty),
                      json::F("ms", &Answer::ms)};
  }
};

struct Ready {
  std::string event = "ready";
  std::string url;
  bool fake = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("event", &Ready::event), json::F("url", &Ready::url), json::F("fake", &Ready::fake)};
  }
};

// Commands finish on different threads, so output goes through Print under this lock to keep their
// lines from mixing.
std::mutex g_out;
void Print(const std::string& line) {
  std::lock_guard l(g_out);
  zekdev::PrintLine(line);
}

// The access token the identity sign-in hands back, per command thread.
thread_local std::string t_access_token;

// One instance serves all command threads at once. Its own members are not changed after
// construction; what changes lives in the agent and the server. fake_ is not owned: it is null
// when --url was given, and otherwise ServeCmd keeps the server alive until the threads are
// joined.
class Serve {
 public:
  Serve(std::shared_ptr<mg::Agent> agent, mg::fake::Server* fake, std::string url)
      : agent_(std::move(agent)), fake_(fake), url_(std::move(url)) {}

  Answer Run(Command c) {
    Answer a{.id = c.id, .cmd = c.cmd};
    zek::Status st = Ok();
    if (c.cmd == "status") {
      a.status = agent_->Snapshot();
    } else if (c.cmd == "enroll") {
      st = agent_->Configure(Ctx(), c.url.empty() ? url_ : c.url, c.code);
    } else if (c.cmd == "sync") {
      st = agent_->Sync(Ctx());
    } else if (c.cmd == "signin") {
      // Must be set before SignIn: the Login callback reads it, and being thread-local it is
      // visible only if the callback runs on this same thread. As every command has its own
      // thread, concurrent sign-ins can't take each other's token.
      t_access_token = c.accessToken;
      st = agent_->SignIn(Ctx());
    } else if (c.cmd == "signout") {
      st = agent_->SignOut(Ctx());
    } else if (c.cmd == "call") {
      auto out = Call(c);
      // Set before the error is looked at, so a failed call answers with both "result" and
      // "error".
      a.result = out.Result;
      if (out.Err) st = Fail(out.Err);
    } else if (c.cmd == "fake" && fake_ != nullptr) {
      // Reached only with a loopback server; under --url a "fake" command falls through to the
      // unknown-command error. Several settings may come in one line, and those left out stay as
      // they are.
      if (!c.nodeStatus.empty()) fake_->SetNodeStatus(c.nodeStatus);
      if (c.revision) fake_->SetRevision(*c.revision);
      if (!c.policy.empty()) fake_->SetPolicy(c.policy.bytes);
      if (c.delayMs) fake_->SetDelay(std::chrono::milliseconds(*c.delayMs));
      if (c.leaseMs) fake_->SetLease(std::chrono::milliseconds(*c.leaseMs));
    } else {
      st = Fail(NewError("zekdev: unknown command {}", Quote(c.cmd)));
    }
    a.ok = st.has_value();
    if (!st) a.error = st.error().Text();
    return a;
  }

 private:
  engine::Outcome Call(const Command& c) {
    Outcome want = c.outcome;
    // Captures the wanted outcome by value, so the script doesn't depend on the lifetime of the
    // command it came from.
    auto script = [want](const engine::FakeCall&) -> engine::Outcome {
      if (!want.error.empty()) {
        if (!want.kind.empty()) return {{}, engine::MakeError(want.kind, want.error)};
        return {{}, Error(want.error)};
      }
      engine::CallResult r;
      r.Text = want.text;
      r.Usage = want.usage;
      return {r, {}};
    };
    auto next = std::make_shared<engine::FakeRunner>(script, std::chrono::milliseconds(want.delayMs));
    std::string channel = c.channel;
    // A new runner for each call, around the shared agent and the scripted engine. The channel
    // callback ignores its argument and gives the command's channel.
    mg::Runner runner(
        agent_, next, [channel](std::string_view) { return channel; }, c.m1);
    return runner.Run(Ctx(), c.binding, {.Prompt = "zekdev management call", .Tag = "zekdev"}, {});
  }

  std::shared_ptr<mg::Agent> agent_;
  mg::fake::Server* fake_;
  std::string url_;
};

int ServeCmd(zekdev::Args& args) {
  auto st = OpenStore(args.Require("data-dir"));
  if (!st) return zekdev::Fail(st.error().Text());
  // Declared ahead of the agent and its storage, so it is destroyed after them.
  auto store = std::move(*st);

  mg::Options o;
  o.Version = "zekdev";
  // Replaces an interactive sign-in with the token that Serve::Run left for this thread; a
  // "signin" without accessToken therefore fails with VYR_LOGIN_FAILED.
  o.Login = [](const Ctx&, std::string_view, std::string_view) -> Result<mg::Identity> {
    if (t_access_token.empty()) return Fail(Error("VYR_LOGIN_FAILED"));
    return mg::Identity{"", "", t_access_token};
  };
  std::unique_ptr<mg::fake::Server> fake;
  std::string url = args.Get("url", "");
  if (url.empty()) {
    auto s = mg::fake::Server::Start();
    if (!s) return zekdev::Fail(s.error().Text());
    fake = std::move(*s);
    url = fake->URL();
    // The client options must be in place before Agent::Open, which takes o by move. --ca-file is
    // consulted only in the other branch.
    o.Client = fake->ClientOptions();
  } else {
    auto tls = zekdev::CAFileTLS(args);
    if (!tls) return zekdev::Fail(tls.error().Text());
    if (*tls) o.Client.tls = *tls;
  }
  o.DefaultURL = url;
  auto storage = std::make_shared<mg::SettingsStorage<store::Store>>(*store);
  auto agent = mg::Agent::Open(storage, std::move(o));
  if (!agent) return zekdev::Fail(agent.error().Text());
  Serve serve(*agent, fake.get(), url);
  Print(json::Write(Ready{.url = url, .fake = fake != nullptr}));

  std::vector<std::thread> running;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Command c;
    if (auto r = json::Read(line, c); !r) {
      Print(json::Write(Answer{.cmd = "", .ok = false, .error = r.error().Text()}));
      continue;
    }
    // Answers come in the order commands finish, so callers match them by id. Order of effect
    // isn't fixed either: a "sync" sent right after a "fake" may run before the new setting, so
    // wait for the first answer when the second command depends on it. The command is moved into
    // the thread because c ends with this loop pass.
    running.emplace_back([&serve, c = std::move(c)] {
      auto start = std::chrono::steady_clock::now();
      Answer a = serve.Run(c);
      // Covers Run alone, in fractional milliseconds: 1500 microseconds gives 1.5.
      a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      Print(json::Write(a));
    });
  }
  // The threads use serve, the agent and the server, so all must finish before these are closed; a
  // long delayMs holds up the exit accordingly.
  for (auto& t : running) t.join();
  (*agent)->Close();
  if (fake) fake->Close();
  return 0;
}

struct EventLine {
  int64_t seq = 0;
  std::string hash;
  bool ok = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("seq", &EventLine::seq), json::F("hash", &EventLine::hash),
                      json::F("ok", &EventLine::ok)};
  }
};
struct ChainSummary {
  int64_t events = 0;
  int64_t seq = 0;
  std::string hash;
  bool ok = false;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("events", &ChainSummary::events), json::F("seq", &ChainSummary::seq),
                      json::F("hash", &ChainSummary::hash), json::F("ok", &ChainSummary::ok),
                      json::F("error", &ChainSummary::error, json::kOmitEmpty)};
  }
};

int ChainCmd(zekdev::Args& args) {
  auto st = OpenStore(args.Require("data-dir"));
  if (!st) return zekdev::Fail(st.error().Text());
  auto text = (*st)->GetSetting(Ctx(), mg::kStateKey, "");
  if (!text) return zekdev::Fail(text.error().Text());
  mg::State s;
  // A missing setting reads as empty text and leaves the default state: no events, and an intact
  // chain. Text that doesn't parse is an error.
  if (!text->empty() && !json::Read(*text, s)) return zekdev::Fail(mg::kStateInvalid.Text());

  ChainSummary sum{.events = static_cast<int64_t>(s.Pending.size()), .seq = s.Seq, .hash = s.Hash};
  for (const auto& e : s.Pending) {
    // Checks an event against its own stored hash only; how events link to one another is left to
    // VerifyChain, so every line can be ok while the summary is not.
    Print(json::Write(EventLine{.seq = e.seq, .hash = e.hash, .ok = mg::EventHash(e) == e.hash}));
  }
  auto verified = mg::VerifyChain(s.Pending);
  if (!verified) {
    sum.error = verified.error().Text();
  } else if (!s.Pending.empty() && (s.Pending.back().seq != s.Seq || s.Pending.back().hash != s.Hash)) {
    // The events can be consistent among themselves and still lack the newest one: with the last
    // pending seq 11 and a stored Seq of 12, this is reported. With nothing pending there is no
    // event to compare, and the stored head is printed as it is.
    sum.error = "audit chain: the last pending event is not the chain's head";
  }
  sum.ok = sum.error.empty();
  Print(json::Write(sum));
  return sum.ok ? 0 : 1;
}

struct FakeCommand {
  std::string person;
  std::string email;
  std::string script;
  int64_t status = 200;
  std::string body;
  std::string nodeStatus;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("person", &FakeCommand::person), json::F("email", &FakeCommand::email),
                      json::F("script", &FakeCommand::script), json::F("status", &FakeCommand::status),
                      json::F("body", &FakeCommand::body),     json::F("nodeStatus", &FakeCommand::nodeStatus)};
  }
};

struct FakeAnswer {
  bool ok = false;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("ok", &FakeAnswer::ok), json::F("error", &FakeAnswer::error, json::kOmitEmpty)};
  }
};

struct FakeReady {
  std::string url;
  std::string ca;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("url", &FakeReady::url), json::F("ca", &FakeReady::ca)};
  }
};

int FakeCmd(zekdev::Args& args) {
  std::string dir = args.Require("dir");
  if (auto st = platform::MakeDirs(dir, 0700); !st) return zekdev::Fail(st.error().Text());
  auto server = mg::fake::Server::Start();
  if (!server) return zekdev::Fail(server.error().Text());
  auto& fake = **server;
  std::string ca = dir + "/ca.pem";
  // Written before the ready line, so a program that waits for that line can open the certificate
  // at once.
  if (auto st = platform::WriteFileAtomic(ca, fake.CAPem(), 0600); !st) return zekdev::Fail(st.error().Text());
  Print(json::Write(FakeReady{.url = fake.URL(), .ca = ca}));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Fresh for every line, so nothing carries over: a script without "status" gets 200 even if
    // the line before it set 401.
    FakeCommand c;
    if (auto r = json::Read(line, c); !r) {
      Print(json::Write(FakeAnswer{.error = r.error().Text()}));
      continue;
    }
    // An email alone does nothing, as person selects this step. The settings are applied before
    // the answer is printed, so after {"ok":true} the caller can count on them.
    if (!c.person.empty()) fake.SetPerson(c.person, c.email);
    if (!c.script.empty()) fake.Script(c.script, {static_cast<int>(c.status), c.body});
    if (!c.nodeStatus.empty()) fake.SetNodeStatus(c.nodeStatus);
    Print(json::Write(FakeAnswer{.ok = true}));
  }
  fake.Close();
  return 0;
}

ZEKDEV_COMMAND("management serve", "--data-dir D [--url U] [--ca-file F]  (JSON-line commands on stdin)", ServeCmd);
ZEKDEV_COMMAND("management chain", "--data-dir D", ChainCmd);
ZEKDEV_COMMAND("management fake", "--dir D  (JSON-line commands on stdin)", FakeCmd);

}  // namespace
