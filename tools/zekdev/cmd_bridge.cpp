// bridge methods / call / serve: the page's bridge from outside the page.
//
//   bridge methods
// prints {"id":N,"method":"Service.Method","params":k,"context":bool,"calledByPage":bool}
// per bound method, in registration order.
//
//   bridge call --url-file F [--events] [--print-events EV,...]
// opens the one-time URL kept in F (as zek writes it in test mode) and reads
// commands as JSON lines on stdin, each made through the bridge:
//   {"call":"Service.Method","args":[...]}  or  {"id":N,"args":[...]}
//                                   → {"result":...}, {} or {"error":"..."}
//   {"wait":["EV",...],"timeout":"30s"} → {"waited":"EV"} (with --events)
// With --events the page's event socket is open too and every event is
// printed as it arrives ({"name":...,"data":...}); with --print-events only
// the events named (waits see all).
//
//   bridge serve --data-dir D --url-file F [--engine E] [--seed] [--test-service]
// serves the page and the services as zek does in headless test mode, until
// SIGTERM or SIGINT; --test-service adds TestService, whose methods let page
// tests drive the bridge itself:
//   TestService.Emit(name, hex)      emits the bytes as the event's payload
//   TestService.Meet(n)              returns once n calls of Meet are running
//                                    at the same time (true), or after 30 s (false)
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "app/bootstrap.h"
#include "app/core.h"
#include "app/service.h"
#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge/binding.h"
#include "bridge/bridge.h"
#include "bridge/client.h"
#include "bridge/page.h"
#include "cmd/options.h"
#include "platform/files.h"
#include "zekdev.h"

namespace {

using namespace zek;

struct MethodLine {
  uint32_t ID = 0;
  std::string Method;
  int64_t Params = 0;
  bool Context = false;
  bool CalledByPage = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &MethodLine::ID), json::F("method", &MethodLine::Method),
                      json::F("params", &MethodLine::Params), json::F("context", &MethodLine::Context),
                      json::F("calledByPage", &MethodLine::CalledByPage)};
  }
};

ZEKDEV_COMMAND("bridge methods", "", [](zekdev::Args&) {
  // The table needs a core; an empty one in a folder of its own serves.
  std::string tmpl = "/tmp/zekdev-methods-XXXXXX";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0')
    tmpl = std::string(t) + "/zekdev-methods-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return zekdev::Fail("cannot make a temporary folder");
  int rc = 0;
  {
    auto core = app::OpenCore(tmpl, cmd::CoreOptionsFromEnv());
    if (!core) {
      rc = zekdev::PrintError(core.error().Text());
    } else {
      auto table = app::NewServiceTable(*core);
      for (const auto& m : table->Methods()) {
        zekdev::PrintLine(json::Write(MethodLine{m.ID, m.Qualified(), static_cast<int64_t>(m.Params), m.HasContext,
                                                 app::CalledByPage(m.Service, m.Name)}));
      }
      (void)(*core)->Close();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
});

struct BridgeCommand {
  std::string Call;
  std::optional<uint32_t> ID;
  json::Raw Args;
  json::List<std::string> Wait;
  std::string Timeout;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("call", &BridgeCommand::Call), json::F("id", &BridgeCommand::ID),
                      json::F("args", &BridgeCommand::Args), json::F("wait", &BridgeCommand::Wait),
                      json::F("timeout", &BridgeCommand::Timeout)};
  }
};

struct EventName {
  std::string Name;
  static constexpr auto JsonFields() { return std::tuple{json::F("name", &EventName::Name)}; }
};

ZEKDEV_COMMAND(
    "bridge call", "--url-file F [--events] [--print-events EV,...] < commands",
    [](zekdev::Args& a) {
      auto url = platform::ReadFile(a.Require("url-file"));
      if (!url) return zekdev::PrintError(url.error().Text());
      auto client = bridge::BridgeClient::Open(Ctx(), *url);
      if (!client) return zekdev::PrintError(client.error().Text());
      zekdev::EventNames seen;
      std::unique_ptr<net::WebSocket> events;
      std::thread reader;
      std::set<std::string> printed;
      const bool print_all = !a.Has("print-events");
      for (const auto& n : text::Split(a.Get("print-events", ""), ",")) {
        if (!n.empty()) printed.insert(std::string(n));
      }
      if (a.Has("events")) {
        auto ws = client->Events(Ctx());
        if (!ws) return zekdev::PrintError(ws.error().Text());
        events = std::move(*ws);
        reader = std::thread([&] {
          for (;;) {
            auto m = events->Read(256u << 20);
            if (!m) break;
            auto ev = json::Decode<EventName>(m->data);
            if (print_all || (ev && printed.contains(ev->Name))) zekdev::PrintLine(m->data);
            if (ev) seen.Add(ev->Name);
          }
        });
      }
      zekdev::ForEachTimedCommand<BridgeCommand>([&](const BridgeCommand& cmd, Duration timeout) {
        if (!cmd.Wait.empty()) return seen.WaitAndPrint(cmd.Wait, timeout);
        uint32_t id = cmd.ID.value_or(0);
        if (!cmd.Call.empty()) {
          auto dot = cmd.Call.find('.');
          if (dot == std::string::npos) {
            zekdev::PrintError("call " + cmd.Call + " is not Service.Method");
            return;
          }
          id = app::MethodID(std::string_view(cmd.Call).substr(0, dot), std::string_view(cmd.Call).substr(dot + 1));
        }
        auto r = client->Call(Ctx(), id, cmd.Args.empty() ? "[]" : cmd.Args.bytes);
        if (!r) {
          zekdev::PrintError(r.error().Text());
        } else if (r->Failed) {
          zekdev::PrintError(r->Error);
        } else if (r->Result.empty()) {
          zekdev::PrintLine("{}");
        } else {
          zekdev::PrintLine("{\"result\":" + r->Result + "}");
        }
      });
      if (events) {
        events->Close();
        reader.join();
      }
      return 0;
    },
    "events");

// ---------------------------------------------------------------- serve

// Calls of TestService.Meet waiting for each other.
struct MeetState {
  std::mutex mu;
  std::condition_variable cv;
  int64_t waiting = 0;
  uint64_t generation = 0;  // one more each time a meeting is complete
};

void RegisterTestService(app::ServiceBuilder& s) {
  s.Method("Emit", [](app::Core& c, const Ctx&, std::string name, std::string hex) -> Status {
    auto bytes = HexDecode(hex);
    if (!bytes) return Fail(bytes.error());
    c.Emit(name, *bytes);
    return Ok();
  });
  s.Method("Meet", [meet = std::make_shared<MeetState>()](app::Core&, const Ctx& ctx, int64_t n) -> bool {
    MeetState& m = *meet;
    std::unique_lock l(m.mu);
    const uint64_t gen = m.generation;
    if (++m.waiting >= n) {
      m.waiting = 0;
      ++m.generation;
      m.cv.notify_all();
      return true;
    }
    const bool met = m.cv.wait_for(l, std::chrono::seconds(30), [&] { return m.generation != gen || ctx.Done(); }) &&
                     m.generation != gen;
    if (!met) --m.waiting;
    return met;
  });
}

ZEKDEV_COMMAND(
    "bridge serve", "--data-dir D --url-file F [--engine none|fake|cli] [--seed] [--test-service]",
    [](zekdev::Args& a) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      auto core = app::OpenCore(a.Require("data-dir"), cmd::CoreOptionsFromEnv());
      if (!core) return zekdev::PrintError(core.error().Text());
      if (a.Has("seed")) {
        if (auto st = (*core)->App().SeedSample(Ctx()); !st) return zekdev::PrintError(st.error().Text());
      }
      std::shared_ptr<app::ServiceTable> table = app::NewServiceTable(*core);
      if (a.Has("test-service")) {
        app::ServiceBuilder b(*table, "TestService");
        RegisterTestService(b);
      }
      bridge::BridgeOptions bo;
      bo.DataDir = (*core)->DataDir();
      bo.Call = bridge::BindServices(table);
      bo.Files = bridge::PageFiles();
      bo.URLFile = a.Require("url-file");
      // Serving begins once the engine is attached: every call reads it.
      auto bridge = bridge::Bridge::Listen(std::move(bo));
      if (!bridge) return zekdev::PrintError(bridge.error().Text());
      std::shared_ptr<bridge::Bridge> shared = std::move(*bridge);
      app::AttachChosenEngine(**core, a.Get("engine", "none"), std::make_shared<bridge::ShellEmitter>(shared));
      if (auto st = shared->Serve(); !st) return zekdev::PrintError(st.error().Text());
      zekdev::PrintLine("{\"origin\":" + json::Write(shared->Origin()) + "}");
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      shared->Stop();
      (void)(*core)->Close();
      std::fflush(stdout);
      ::_exit(0);
    },
    "seed,test-service");

}  // namespace
