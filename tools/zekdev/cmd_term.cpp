// term info / term run: terminals on a pseudo terminal through the core's
// TerminalService.
//
//   term info
// prints the TermInfo.
//
//   term run --data-dir D --project P [--dir-id ID] [--cols C --rows R] [--resize C,R]
// opens a terminal in project P (its first folder unless --dir-id), prints
// {"result":<TermSession>}, resizes it when asked, writes each line of stdin
// into it (and reports the line as typed), and ends it at the end of input
// (Ctrl+D, then Close when the shell is still running 10 s later).
// Every "term:out" and the one "term:end" are printed as
// {"name":...,"data":...} lines as they come.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "app/core.h"
#include "app/service.h"
#include "app/terminal.h"
#include "base/format.h"
#include "base/json.h"
#include "cmd/options.h"
#include "orchestrator/orchestrator.h"
#include "zekdev.h"

namespace {

using namespace zek;

// Prints the terminal's events; tells when its end was printed.
class TermPrinter final : public orchestrator::Emitter {
 public:
  void Emit(std::string_view event, std::string_view payload) override {
    if (!event.starts_with("term:") || event == "term:open") return;
    std::string line = "{\"name\":";
    json::AppendQuoted(line, event);
    line += ",\"data\":";
    line += payload;
    line += "}";
    zekdev::PrintLine(line);
    if (event == "term:end") {
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    }
  }
  bool AwaitEnd(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

std::optional<int64_t> Int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int Run(zekdev::Args& a) {
  auto opened = app::OpenCore(a.Require("data-dir"), cmd::CoreOptionsFromEnv());
  if (!opened) return zekdev::PrintError(opened.error().Text());
  std::shared_ptr<app::Core> core = *opened;
  auto printer = std::make_shared<TermPrinter>();
  app::AttachChosenEngine(*core, app::kEngineNone, printer);
  auto table = app::NewServiceTable(core);
  const Ctx ctx;
  auto call = [&](std::string_view method, const std::string& args) {
    return table->Call(ctx, "TerminalService", method, args);
  };

  auto cols = Int(a.Get("cols", "0")), rows = Int(a.Get("rows", "0"));
  if (!cols || !rows) return zekdev::Fail("--cols and --rows take whole numbers");
  auto session = call("Open", fmt::format("[{},{},{},{}]", json::Write(a.Require("project")),
                                          json::Write(a.Get("dir-id", "")), *cols, *rows));
  if (!session) {
    (void)core->Close();
    return zekdev::PrintError(session.error().Text());
  }
  zekdev::PrintLine("{\"result\":" + *session + "}");
  std::string id = json::Decode<app::TermSession>(*session).value_or(app::TermSession{}).ID;
  std::string quoted = json::Write(id);
  int status = 0;
  if (auto size = a.Get("resize")) {
    auto comma = size->find(',');
    auto c = Int(std::string_view(*size).substr(0, comma));
    auto r = comma == std::string::npos ? std::nullopt : Int(std::string_view(*size).substr(comma + 1));
    if (!c || !r) return zekdev::Fail("--resize takes C,R");
    if (auto st = call("Resize", fmt::format("[{},{},{}]", quoted, *c, *r)); !st) {
      status = zekdev::PrintError(st.error().Text());
    }
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (auto st = call("Write", "[" + quoted + "," + json::Write(line + "\n") + "]"); !st) {
      status = zekdev::PrintError(st.error().Text());
      break;
    }
    (void)call("Command", "[" + quoted + "," + json::Write(line) + "]");
  }
  // The end of input reaches the shell as Ctrl+D: it runs what was typed
  // and ends. One that is still running after a while (a program waiting
  // for more input) is closed.
  (void)call("Write", "[" + quoted + ",\"\\u0004\"]");
  if (!printer->AwaitEnd(std::chrono::seconds(10))) {
    (void)call("Close", "[" + quoted + "]");
    printer->AwaitEnd(std::chrono::seconds(30));
  }
  (void)core->Close();
  return status;
}

ZEKDEV_COMMAND("term info", "", [](zekdev::Args&) {
  zekdev::PrintLine(json::Write(app::terminalInfo()));
  return 0;
});

ZEKDEV_COMMAND("term run", "--data-dir D --project P [--dir-id ID] [--cols C --rows R] [--resize C,R]", Run);

}  // namespace
