// zekdev mailnet, zekdev procgate: the mail network manager driven by JSON
// lines, and the process-tree gate on a loopback listener.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/json.h"
#include "cmd/options.h"
#include "mailnet/manager.h"
#include "net/conn.h"
#include "net/tls.h"
#include "platform/files.h"
#include "route/proxy.h"
#include "zekdev.h"

namespace {

using namespace zek;

// One command line of `mailnet serve`.
struct Command {
  // Picks the branch in MailnetServe; the other fields stay empty unless the line sets them.
  std::string op;
  std::string account, password;  // connect
  std::string mode;               // setMode
  std::string target;             // check
  std::string key, purpose, url;  // launch, end, fetch
  static constexpr auto JsonFields() {
    return std::tuple{json::F("op", &Command::op),
                      json::F("account", &Command::account),
                      json::F("password", &Command::password),
                      json::F("mode", &Command::mode),
                      json::F("target", &Command::target),
                      json::F("key", &Command::key),
                      json::F("purpose", &Command::purpose),
                      json::F("url", &Command::url)};
  }
};

struct Fetched {
  int status = 0;
  int64_t bytes = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("status", &Fetched::status), json::F("bytes", &Fetched::bytes)};
  }
};

// {"op": ..., "error": ...} or {"op": ..., "result": ...}; the result is
// JSON as its record writes it.
void Print(const std::string& op, const Error& err, const std::string& result = "") {
  // The error wins: a result passed along with one is dropped, and with neither the line is just
  // {"op":"end"}. The result is appended unescaped, so it must already be valid JSON.
  std::string line = "{\"op\":" + json::Write(op);
  if (err) {
    line += ",\"error\":" + json::Write(err.Text());
  } else if (!result.empty()) {
    line += ",\"result\":" + result;
  }
  zekdev::PrintLine(line + "}");
}
void PrintStatus(const std::string& op, const Status& st) { Print(op, st ? Error() : st.error()); }

// One manager on --dir; each line of standard input is one command.
int MailnetServe(zekdev::Args& a) {
  mailnet::ManagerOptions o;
  o.route.conf_dir = a.Get("conf", cmd::CoreOptionsFromEnv().ConfDir);
  if (auto b = a.Get("browser")) o.browsers = {*b};
  // Declared before the manager, so it is destroyed after it: the options carry only a raw pointer
  // to this client.
  std::unique_ptr<net::HttpClient> identity_http;
  auto tls = zekdev::CAFileTLS(a);
  if (!tls) return zekdev::Fail(tls.error().Text());
  // The extra roots have to reach both the route and the identity client; without them both
  // options keep their defaults.
  if (*tls) {
    o.route.tls = *tls;
    identity_http =
        std::make_unique<net::HttpClient>(net::HttpClientOptions{.tls = *tls, .timeout = std::chrono::seconds(15)});
    o.route.identity.http = identity_http.get();
  }
  if (auto issuer = a.Get("issuer")) o.route.identity.issuer = *issuer;
  auto m = mailnet::Manager::New(a.Require("dir"), o);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto c = json::Decode<Command>(line);
    if (!c) {
      // A line that fails to decode has no known op, so it is answered with an empty one and the
      // loop goes on.
      Print("", NewError("command: {}", c.error().Text()));
      continue;
    }
    const std::string& op = c->op;
    if (op == "state") {
      Print(op, {}, json::Write(m->State()));
    } else if (op == "connect") {
      PrintStatus(op, m->Route()->Connect(Ctx(), c->account, c->password));
    } else if (op == "disconnect") {
      m->Route()->Disconnect();
      Print(op, {});
    } else if (op == "setMode") {
      PrintStatus(op, m->Route()->SetMode(c->mode));
    } else if (op == "cliProxy") {
      Print(op, {}, json::Write(m->Route()->CLIProxy()));
    } else if (op == "check") {
      Print(op, {}, json::Write(m->Route()->Check(Ctx(), c->target)));
    } else if (op == "launch") {
      PrintStatus(op, m->Leases()->Launch(c->key, c->purpose, c->url));
    } else if (op == "end") {
      m->Leases()->End(c->key);
      Print(op, {});
    } else if (op == "register") {
      PrintStatus(op, m->Leases()->Register());
    } else if (op == "fetch") {
      auto req = net::NewRequest("GET", c->url);
      if (!req) {
        Print(op, req.error());
        continue;
      }
      auto resp = m->Route()->NativeHTTPClient()->Do(Ctx(), *req);
      if (!resp) {
        Print(op, resp.error());
        continue;
      }
      auto body = (*resp)->ReadAll(64 << 20);
      // If reading the body failed, the record is still built, with bytes 0, but Print drops it in
      // favour of the error. The HTTP status is not judged here: a 404 with a 20-byte body prints
      // as the result {"status":404,"bytes":20}.
      Print(op, body ? Error() : body.error(),
            json::Write(Fetched{(*resp)->status, body ? static_cast<int64_t>(body->size()) : 0}));
    } else if (op == "close") {
      m->Close();
      Print(op, {});
    } else {
      Print(op, NewError("unknown op {}", op));
    }
  }
  m->Close();
  return 0;
}

struct Verdict {
  std::string peer;
  bool authorized = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("peer", &Verdict::peer), json::F("authorized", &Verdict::authorized)};
  }
};

// A process-tree gate over --root on a loopback listener: each accepted
// connection gets its verdict printed and is closed. Serves until standard
// input ends.
int ProcgateServe(zekdev::Args& a) {
  auto root = static_cast<uint32_t>(std::stoul(a.Require("root")));
  auto gate = route::NewTreeGate(root, a.Has("browser"));
  if (!gate) return zekdev::Fail(gate.error().Text());
  auto l = net::Listener::Listen(a.Get("listen", "127.0.0.1:0"));
  if (!l) return zekdev::Fail(l.error().Text());
  // With the default port 0 the system picks a free port, so the caller learns the real address
  // only from this line. It is printed before the accept thread starts and so comes ahead of the
  // verdicts.
  zekdev::PrintLine(json::Write(std::map<std::string, std::string>{{"listen", (*l)->Addr()}}));
  std::fflush(stdout);
  // Accepts on its own thread because the main one blocks on standard input. It captures locals of
  // this function by reference, so they must outlive it.
  std::thread serve([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      zekdev::PrintLine(json::Write(Verdict{(*c)->RemoteAddr(), (*gate)->Authorize(**c)}));
      std::fflush(stdout);
      (*c)->Close();
    }
  });
  // Returns at the end of the input; what was read is ignored. Closing the listener next makes the
  // waiting Accept fail, which is how the thread's loop ends, so the close must come before the
  // join.
  zekdev::ReadStdin();
  (*l)->Close();
  // Destroying a joinable std::thread terminates the program, and the thread uses the gate and the
  // listener until it returns.
  serve.join();
  return 0;
}

ZEKDEV_COMMAND("mailnet serve",
               "--dir D [--ca-file F] [--conf D] [--issuer URL] [--browser PATH] (JSON commands on stdin: "
               "state, connect, disconnect, setMode, cliProxy, check, launch, end, register, fetch, close)",
               MailnetServe);
// Here --browser is a plain switch tested with Has, whereas mailnet serve reads a path under the
// same name.
ZEKDEV_COMMAND("procgate serve", "--root PID [--browser] [--listen ADDR]", ProcgateServe, "browser");

}  // namespace
