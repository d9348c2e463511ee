// core datadir / open / bootstrap / seed / call / session: the application
// core on a data directory, and calls of the page's services through the
// service table.
//
//   core call --data-dir D [--engine none|fake|cli] [--wait EV,...] [--timeout 30s] Service.Method 'ARGS'
// (every core command also takes --api-base, --site, --hooks-log and
// --no-external-open; see Open below)
// prints {"result":...} or {"error":"..."} (exit 1), then {"name":...,"data":...}
// per event until one of the listed events (and 300 ms more) or the time-out.
//
//   core session --data-dir D [--engine ...]
// holds the core open and reads commands as JSON lines on stdin:
//   {"call":"Service.Method","args":[...]}       → {"result":...} or {"error":"..."}
//   {"wait":["EV",...],"timeout":"30s"}          → {"waited":"EV"} once one of them was
//                                                  emitted since the previous wait
// Events are printed as they come. The session ends at the end of stdin.
//
//   core egress --data-dir D --project P --tag T [--system S] [--confirm] < prompt
// passes the prompt (and system text) through the egress gate of project P
// as a call tagged T; --confirm first confirms the tag's task. Prints
// {"input":{"system":...,"prompt":...,"tag":...}} or {"error":"..."},
// then the events.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "app/core.h"
#include "app/egress.h"
#include "app/service.h"
#include "base/format.h"
#include "base/json.h"
#include "cmd/options.h"
#include "engine/probe.h"
#include "orchestrator/orchestrator.h"
#include "platform/fd.h"
#include "store/projects.h"
#include "zekdev.h"

namespace {

using namespace zek;

void Print(std::string_view line) { zekdev::PrintLine(line); }

std::string EventLine(std::string_view name, std::string_view data) {
  std::string out = "{\"name\":";
  json::AppendQuoted(out, name);
  out += ",\"data\":";
  out += data.empty() ? "null" : data;
  out += "}";
  return out;
}

// Prints the core's events once released; records their names for waits.
class EventPrinter final : public orchestrator::Emitter {
 public:
  void Emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard l(mu_);
      if (released_) {
        Print(EventLine(event, payload));
      } else {
        held_.push_back(EventLine(event, payload));
      }
    }
    names_.Add(std::string(event));
  }

  // Prints what was held back and every later event at once.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    for (const auto& line : held_) Print(line);
    held_.clear();
  }

  // The names emitted since the last wait.
  zekdev::EventNames& Names() { return names_; }

 private:
  zekdev::EventNames names_;
  std::mutex mu_;
  std::vector<std::string> held_;
  bool released_ = false;
};

std::string Engine(zekdev::Args& a) {
  if (auto e = a.Get("engine")) return *e;
  const char* v = std::getenv("ZEK_ENGINE");
  return v == nullptr ? std::string() : std::string(v);
}

std::set<std::string> SplitNames(std::string_view s) {
  std::set<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == ',') {
      if (!cur.empty()) out.insert(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.insert(cur);
  return out;
}

// Splits "NAME=VALUE"; false without "=" or name.
bool SplitPair(std::string_view s, std::string& name, std::string& value) {
  auto eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  name = std::string(s.substr(0, eq));
  value = std::string(s.substr(eq + 1));
  return true;
}

// Appends one line to the hooks log.
Status AppendLine(const std::string& path, std::string line) {
  line += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(NewError("open {}: {}", path, std::strerror(errno)));
  platform::OwnedFd owned(fd);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return Fail(NewError("write {}: {}", path, std::strerror(errno)));
  }
  return owned.Close(path);
}

// Opens the core with the options of every core command:
//   --api-base VENDOR=URL  (repeatable) the vendor's API for every call of
//                          the core: the engine's calls (AttachWith), key
//                          checks and reachability probes
//   --site NAME=URL        (repeatable) the sign-in or trace site of the
//                          reachability targets: login:anthropic,
//                          login:openai, net:dns
//   --hooks-log FILE       the shell's URL and login-window hooks append
//                          "url <URL>" or "window <title> <URL>" to FILE
//   --no-external-open     the test mode of the desktop program
Result<std::shared_ptr<app::Core>> Open(zekdev::Args& a) {
  engine::ProbeOptions probe;
  probe.APIBases = ZEK_TRY(zekdev::APIBases(a));
  for (const auto& pair : a.GetAll("site")) {
    std::string name, url;
    if (!SplitPair(pair, name, url)) return Fail(NewError("zekdev: --site wants NAME=URL, not {}", pair));
    if (name == "login:anthropic") {
      probe.Sites.AnthropicLogin = url;
    } else if (name == "login:openai") {
      probe.Sites.OpenAILogin = url;
    } else if (name == "net:dns") {
      probe.Sites.Trace = url;
    } else {
      return Fail(NewError("zekdev: unknown site {} (login:anthropic, login:openai, net:dns)", name));
    }
  }
  app::ShellHooks hooks;
  if (auto log = a.Get("hooks-log")) {
    hooks.OpenURL = [path = *log](const std::string& url) { return AppendLine(path, "url " + url); };
    hooks.OpenLoginWindow = [path = *log](const std::string& title, const std::string& url) {
      return AppendLine(path, "window " + title + " " + url);
    };
  }
  hooks.NoExternalOpen = a.Has("no-external-open");
  auto c = ZEK_TRY(app::OpenCore(a.Require("data-dir"), cmd::CoreOptionsFromEnv()));
  c->Engine().SetProbeOptions(std::move(probe));
  c->SetShell(std::move(hooks));
  return c;
}

// Attaches the engine of --engine (else $ZEK_ENGINE) to a core that Open
// opened, its HTTP API calls going where --api-base says.
void AttachWith(zekdev::Args& a, app::Core& c, std::shared_ptr<orchestrator::Emitter> printer) {
  app::EngineOptions opts;
  opts.APIBases = zekdev::APIBases(a).value_or(std::map<std::string, std::string>{});  // Open checked them
  app::AttachChosenEngine(c, Engine(a), std::move(printer), opts);
}

// One call "Service.Method" through the table; prints the outcome.
bool CallAndPrint(const app::ServiceTable& table, const Ctx& ctx, std::string_view name, std::string_view args) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) {
    zekdev::PrintError(fmt::format("method {} is not Service.Method", name));
    return false;
  }
  auto r = table.Call(ctx, name.substr(0, dot), name.substr(dot + 1), args);
  if (!r) {
    zekdev::PrintError(r.error().Text());
    return false;
  }
  Print("{\"result\":" + (r->empty() ? std::string("null") : *r) + "}");
  return true;
}

struct DataDirLine {
  std::string DataDir;
  static constexpr auto JsonFields() { return std::tuple{json::F("dataDir", &DataDirLine::DataDir)}; }
};

ZEKDEV_COMMAND("core datadir", "", [](zekdev::Args&) {
  zekdev::PrintLine(json::Write(DataDirLine{cmd::DefaultDataDir()}));
  return 0;
});

ZEKDEV_COMMAND(
    "core open", "--data-dir D [--twice]",
    [](zekdev::Args& a) {
      auto c = Open(a);
      if (!c) return zekdev::PrintError(c.error().Text());
      zekdev::PrintLine(R"({"open":1,"ok":true})");
      if (a.Has("twice")) {
        auto again = app::OpenCore(a.Require("data-dir"), cmd::CoreOptionsFromEnv());
        if (again) {
          zekdev::PrintLine(R"({"open":2,"ok":true})");
        } else {
          std::string line = R"({"open":2,"error":)";
          json::AppendQuoted(line, again.error().Text());
          zekdev::PrintLine(line + "}");
        }
      }
      if (auto st = (*c)->Close(); !st) return zekdev::PrintError(st.error().Text());
      return 0;
    },
    "twice");

ZEKDEV_COMMAND("core bootstrap", "--data-dir D", [](zekdev::Args& a) {
  auto c = Open(a);
  if (!c) return zekdev::PrintError(c.error().Text());
  auto doc = (*c)->App().Bootstrap(Ctx::Background());
  (void)(*c)->Close();
  if (!doc) return zekdev::PrintError(doc.error().Text());
  doc->Dict.Omitted = true;
  zekdev::PrintLine(json::Write(*doc));
  return 0;
});

ZEKDEV_COMMAND("core seed", "--data-dir D", [](zekdev::Args& a) {
  auto c = Open(a);
  if (!c) return zekdev::PrintError(c.error().Text());
  auto seeded = (*c)->App().SeedSample(Ctx::Background());
  (void)(*c)->Close();
  if (!seeded) return zekdev::PrintError(seeded.error().Text());
  zekdev::PrintLine(*seeded ? R"({"seeded":true})" : R"({"seeded":false})");
  return 0;
});

ZEKDEV_COMMAND(
    "core call",
    "--data-dir D [--engine none|fake|cli] [--api-base VENDOR=URL ...] [--site NAME=URL ...] "
    "[--hooks-log FILE] [--no-external-open] [--wait EV,...] [--timeout 30s] Service.Method 'ARGS'",
    [](zekdev::Args& a) {
      const auto& pos = a.Positional();
      if (pos.empty() || pos.size() > 2) return zekdev::Fail("want Service.Method and its arguments");
      auto timeout_or = a.GetDuration("timeout", std::chrono::seconds(30));
      if (!timeout_or) return zekdev::Fail(timeout_or.error().Text());
      const Duration timeout = *timeout_or;
      auto c = Open(a);
      if (!c) return zekdev::PrintError(c.error().Text());
      auto printer = std::make_shared<EventPrinter>();
      AttachWith(a, **c, printer);
      auto table = app::NewServiceTable(*c);
      auto [ctx, cancel] = WithTimeout(Ctx::Background(), timeout);
      bool ok = CallAndPrint(*table, ctx, pos[0], pos.size() > 1 ? pos[1] : "[]");
      printer->Release();
      int rc = ok ? 0 : 1;
      if (auto names = a.Get("wait"); names && !names->empty()) {
        auto left = ctx.Remaining().value_or(timeout);
        if (printer->Names().Wait(SplitNames(*names), left).empty()) {
          zekdev::PrintError("timed out waiting for " + *names);
          rc = 1;
        } else {
          // Events that follow closely still belong to the call.
          printer->Names().Wait({}, std::chrono::milliseconds(300));
        }
      }
      (void)(*c)->Close();
      return rc;
    },
    "no-external-open");

struct SessionCommand {
  std::string Call;
  json::Raw Args;
  json::List<std::string> Wait;
  std::string Timeout;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("call", &SessionCommand::Call), json::F("args", &SessionCommand::Args),
                      json::F("wait", &SessionCommand::Wait), json::F("timeout", &SessionCommand::Timeout)};
  }
};

ZEKDEV_COMMAND(
    "core session",
    "--data-dir D [--engine none|fake|cli] [--api-base VENDOR=URL ...] [--site NAME=URL ...] "
    "[--hooks-log FILE] [--no-external-open] < commands",
    [](zekdev::Args& a) {
      auto c = Open(a);
      if (!c) return zekdev::PrintError(c.error().Text());
      auto printer = std::make_shared<EventPrinter>();
      printer->Release();
      AttachWith(a, **c, printer);
      auto table = app::NewServiceTable(*c);
      Print(json::Write(DataDirLine{(*c)->DataDir()}));
      zekdev::ForEachTimedCommand<SessionCommand>([&](const SessionCommand& cmd, Duration timeout) {
        if (!cmd.Call.empty()) {
          auto [ctx, cancel] = WithTimeout(Ctx::Background(), timeout);
          CallAndPrint(*table, ctx, cmd.Call, cmd.Args.empty() ? "[]" : cmd.Args.bytes);
        } else if (!cmd.Wait.empty()) {
          printer->Names().WaitAndPrint(cmd.Wait, timeout);
        }
      });
      (void)(*c)->Close();
      return 0;
    },
    "no-external-open");

struct EgressInput {
  std::string System;
  std::string Prompt;
  std::string Tag;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("system", &EgressInput::System), json::F("prompt", &EgressInput::Prompt),
                      json::F("tag", &EgressInput::Tag)};
  }
};

struct EgressLine {
  EgressInput Input;
  static constexpr auto JsonFields() { return std::tuple{json::F("input", &EgressLine::Input)}; }
};

ZEKDEV_COMMAND(
    "core egress", "--data-dir D --project P --tag T [--system S] [--confirm] < prompt",
    [](zekdev::Args& a) {
      const std::string project_id = a.Require("project");
      const std::string tag = a.Require("tag");
      std::string prompt = zekdev::ReadStdin();
      auto c = Open(a);
      if (!c) return zekdev::PrintError(c.error().Text());
      auto printer = std::make_shared<EventPrinter>();
      app::AttachChosenEngine(**c, app::kEngineNone, printer);
      const Ctx ctx;
      int rc = 0;
      auto project = store::GetProject((*c)->Store(), ctx, project_id);
      if (!project) {
        rc = zekdev::PrintError(project.error().Text());
      } else {
        if (a.Has("confirm")) {
          auto table = app::NewServiceTable(*c);
          std::vector<std::string> args{project_id, app::EgressTask(**c, ctx, tag)};
          if (auto r = table->Call(ctx, "EgressService", "Confirm", json::Write(args)); !r) {
            (void)(*c)->Close();
            return zekdev::PrintError(r.error().Text());
          }
        }
        engine::Input in;
        in.System = a.Get("system", "");
        in.Prompt = std::move(prompt);
        in.Tag = tag;
        auto out = app::GateEgress(**c, ctx, *project, in);
        if (out) {
          Print(json::Write(EgressLine{{out->Input.System, out->Input.Prompt, out->Input.Tag}}));
        } else {
          rc = zekdev::PrintError(out.error().Text());
        }
      }
      printer->Release();
      (void)(*c)->Close();  // delivers the events
      return rc;
    },
    "confirm");

}  // namespace
