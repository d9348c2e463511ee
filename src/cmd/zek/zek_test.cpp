// zek as users run it: the built program started as a child process on a
// temporary data directory, its page bridge reached over loopback and, with
// Xvfb installed, its window on a real X display.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "app/service.h"
#include "base/json.h"
#include "base/text.h"
#include "bridge/client.h"
#include "platform/process.h"
#include "testing/child.h"
#include "testing/testing.h"

namespace zek {

// zek_test_x11.cpp (apart: Xlib's macros clash with the code's names).
unsigned long FindTopWindow(const std::string& display, std::string_view title);
bool AskToClose(const std::string& display, unsigned long window);
bool CanOpenDisplay(const std::string& display);

namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kZek = std::string(ZEK_BINARY_DIR) + "/src/cmd/zek/zek";

// The environment of a user without vendor CLIs, display or settings of
// their own: everything in the test's folder.
std::vector<std::string> BaseEnv(const TempDir& tmp, std::vector<std::string> extra = {}) {
  std::vector<std::string> env =
      testing::CleanEnv({"HOME=" + tmp / "home", "XDG_CONFIG_HOME=" + tmp / "config", "XDG_DATA_HOME=" + tmp / "share",
                         "TMPDIR=" + tmp.path(), "LANG=C.UTF-8"});
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

using testing::Ran;

Ran RunZek(std::vector<std::string> args, std::vector<std::string> env) {
  return testing::RunToEnd(kZek, std::move(args), std::move(env));
}

// A program left running: its output is collected on a thread of its own.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
    auto p = platform::Process::Start({.Program = program, .Args = std::move(args), .Env = std::move(env)});
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return;
    proc_ = std::move(*p);
    waiter_ = std::thread([this] {
      platform::WaitOptions wo;
      wo.OnStdout = [this](std::string_view s) { Append(out_, s); };
      wo.OnStderr = [this](std::string_view s) { Append(err_, s); };
      status_ = proc_->Wait(ctx_, wo);
      ended_.Notify();
    });
  }
  ~Child() {
    cancel_();
    if (waiter_.joinable()) waiter_.join();
  }
  bool Started() const { return proc_ != nullptr; }
  void Signal(int sig) { ::kill(proc_->Pid(), sig); }
  // The exit code once it ended (-1 when it did not within the time).
  int Wait(std::chrono::milliseconds limit = 60s) {
    if (!ended_.WaitFor(limit)) return -1;
    return status_.Code;
  }
  std::string Out() {
    std::lock_guard l(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard l(mu_);
    return err_;
  }
  int Pid() const { return proc_->Pid(); }

 private:
  void Append(std::string& to, std::string_view s) {
    std::lock_guard l(mu_);
    to += s;
  }
  std::pair<Ctx, CancelFunc> pair_ = WithCancel(Ctx());
  Ctx& ctx_ = pair_.first;
  CancelFunc& cancel_ = pair_.second;
  std::unique_ptr<platform::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::string out_, err_;
  platform::ExitStatus status_;
  testing::Notification ended_;
};

TEST(Zek, FlagsAsGoParsesThem) {
  TempDir tmp;
  Ran help = RunZek({"-h"}, BaseEnv(tmp));
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("Usage of "), std::string::npos) << help.err;
  for (std::string_view flag : {"  -data-dir string\n", "  -selfcheck\n", "  -seed-sample\n", "  -ui-diagnostics\n"}) {
    EXPECT_NE(help.err.find(flag), std::string::npos) << flag;
  }
  Ran bad = RunZek({"-nope"}, BaseEnv(tmp));
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -nope\nUsage of ")) << bad.err;
}

TEST(Zek, SelfCheckPrintsTheStartUpDocument) {
  TempDir tmp;
  const std::string data = tmp / "data";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string cli_json;
    std::string kind;
  };
  const Case cases[] = {
      {"no engine", {"ZEK_ENGINE=none"}, "", "none"},
      {"the demo engine, in any case", {"ZEK_ENGINE=FAKE"}, "", "fake"},
      {"the vendor CLIs without any installed", {}, "", "cli"},
      {"a broken driver table", {"ZEK_ENGINE=cli"}, "{", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data + "/cli.json");
    if (!c.cli_json.empty()) testing::WriteFile(data + "/cli.json", c.cli_json);
    Ran r = RunZek({"-selfcheck", "-data-dir", data}, BaseEnv(tmp, c.env));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\n  \"uiDiagnostics\": false,\n  \"appVersion\": \"0.6.0\",")) << r.out;
    EXPECT_TRUE(r.out.ends_with("}\n"));
    auto doc = json::Parse(r.out);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(json::Write(*doc->Get("dict")), R"j({"(omitted)":"857 keys"})j");
    EXPECT_EQ(doc->GetString("engineKind"), c.kind);
    if (c.kind == "fake") {
      EXPECT_EQ(doc->Get("engineVendors")->Items().size(), 5u);
    }
  }

  // The flag turns the timing log on, and off only where the environment
  // has not.
  struct Diag {
    std::vector<std::string> args, env;
    bool want;
  };
  const Diag diags[] = {
      {{"-ui-diagnostics"}, {}, true},
      {{"-ui-diagnostics=false"}, {"ZEK_UI_DIAGNOSTICS=1"}, true},
      {{}, {"ZEK_UI_DIAGNOSTICS=true"}, false},
  };
  for (const auto& d : diags) {
    std::vector<std::string> args = d.args;
    args.insert(args.end(), {"-selfcheck", "-data-dir", data});
    std::vector<std::string> env = d.env;
    env.push_back("ZEK_ENGINE=none");
    Ran r = RunZek(args, BaseEnv(tmp, env));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(d.want ? "{\n  \"uiDiagnostics\": true," : "{\n  \"uiDiagnostics\": false,"))
        << ::testing::PrintToString(d.args) << ::testing::PrintToString(d.env);
  }

  // Sample data goes into an empty database once.
  Ran first = RunZek({"-selfcheck", "-seed-sample", "-data-dir", data}, BaseEnv(tmp, {"ZEK_ENGINE=none"}));
  EXPECT_EQ(first.code, 0);
  EXPECT_NE(first.err.find("sample data seeded into " + data + "\n"), std::string::npos) << first.err;
  Ran again = RunZek({"-selfcheck", "-data-dir", data}, BaseEnv(tmp, {"ZEK_ENGINE=none", "ZEK_SEED_SAMPLE=1"}));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err.find("sample data seeded"), std::string::npos) << again.err;
}

// A headless zek in test mode on its own data directory.
struct Headless {
  TempDir tmp;
  std::string data = tmp / "data";
  std::string url_file = tmp / "url";
  std::unique_ptr<Child> zek;

  explicit Headless(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    args.insert(args.end(), {"-data-dir", data});
    env.insert(env.end(), {"ZEK_E2E=1", "ZEK_E2E_HEADLESS=1", "ZEK_E2E_URL_FILE=" + url_file, "ZEK_ENGINE=fake"});
    zek = std::make_unique<Child>(kZek, args, BaseEnv(tmp, env));
  }
  // The one-time URL kept in the file (a fresh one after each use).
  std::string URL(const std::string& not_this = "") {
    std::string url;
    EXPECT_TRUE(testing::Eventually([&] {
      url = std::string(text::TrimSpace(testing::ReadFile(url_file)));
      return !url.empty() && url != not_this;
    })) << zek->Err();
    return url;
  }
};

TEST(Zek, HeadlessServesThePageAndItsCalls) {
  Headless h({"-ui-diagnostics"}, {"ZEK_E2E_CDP_PORT=9222"});
  ASSERT_TRUE(h.zek->Started());
  const std::string url = h.URL();
  EXPECT_EQ(testing::ModeOf(h.url_file), 0600u);
  auto client = bridge::BridgeClient::Open(Ctx(), url);
  ASSERT_TRUE(client) << client.error().Text();
  const uint16_t port = client->Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string cookie = "Cookie: " + client->Cookie();
  const std::string origin = "Origin: " + client->Origin();

  // The page itself.
  auto page = bridge::RawRequest(Ctx(), port, "GET", "/", {host, cookie});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Status, 200);
  EXPECT_NE(page->Body.find("<title>ZEK Desktop</title>"), std::string::npos);

  struct Case {
    const char* name;
    std::string method;
    std::string args;
    std::string want;  // result JSON, or "error: " and the text
  };
  const Case cases[] = {
      {"a method without result", "AppService.UIPerformance", R"(["boot",12.5])", ""},
      {"wrong arity names both counts", "AppService.Bootstrap", "[1]",
       "error: AppService.Bootstrap: 1 argument(s) received, 0 expected"},
      {"an error of several lines arrives whole", "AppService.SetTheme", R"(["a\nb\n"])",
       "error: ZEK_INVALID_ARGUMENT: unknown theme: a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dot = c.method.find('.');
    auto a = client->Call(Ctx(), app::MethodID(c.method.substr(0, dot), c.method.substr(dot + 1)), c.args);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Failed ? "error: " + a->Error : a->Result, c.want);
  }
  auto boot = client->Call(Ctx(), app::MethodID("AppService", "Bootstrap"), "[]");
  ASSERT_TRUE(boot && !boot->Failed);
  auto doc = json::Parse(boot->Result);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetString("engineKind"), "fake");
  EXPECT_TRUE(doc->Get("uiDiagnostics")->AsBool()) << "-ui-diagnostics reaches the core through the environment";
  EXPECT_NE(testing::ReadFile(h.data + "/ui-performance.jsonl").find(R"("kind":"boot","milliseconds":12.5)"),
            std::string::npos);
  auto unknown = client->Call(Ctx(), 1, "[]");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Error, "unknown method id 1");

  // Every way in without the session, the page's host or its origin.
  const std::string path = url.substr(client->Origin().size());
  const std::string call = "/call/" + std::to_string(app::MethodID("AppService", "Bootstrap"));
  struct Refusal {
    const char* name;
    std::string method, path;
    std::vector<std::string> fields;
  };
  const Refusal refusals[] = {
      {"a one-time URL used again", "GET", path, {host}},
      {"no cookie", "POST", call, {host, origin}},
      {"the page for localhost", "GET", "/", {"Host: localhost:" + std::to_string(port), cookie}},
      {"a call for localhost", "POST", call, {"Host: localhost:" + std::to_string(port), origin, cookie}},
      {"a foreign origin", "POST", call, {host, "Origin: http://127.0.0.1:1", cookie}},
  };
  for (const auto& r : refusals) {
    auto got = bridge::RawRequest(Ctx(), port, r.method, r.path, r.fields, "[]");
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(got->Status, 403) << r.name;
  }
  // The URL file holds a fresh URL once the first was used.
  EXPECT_TRUE(bridge::BridgeClient::Open(Ctx(), h.URL(url)));

  // A second program on the same data directory stops at its lock.
  Ran second = RunZek({"-selfcheck", "-data-dir", h.data}, BaseEnv(h.tmp));
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find(" open local store: ZEK_DATA_DIR_IN_USE\n"), std::string::npos) << second.err;

  h.zek->Signal(SIGTERM);
  EXPECT_EQ(h.zek->Wait(), 0) << h.zek->Err();
  const std::string log = h.zek->Err();
  EXPECT_NE(log.find("ZEK_E2E hooks active: no external open; pickdir file=\"\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ZEK_E2E_CDP_PORT"), std::string::npos) << log;
  EXPECT_NE(log.find("engine: FAKE runner"), std::string::npos) << log;
  for (const std::string& secret : {url.substr(url.find("t=") + 2), client->Cookie().substr(12)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
  }
  // The lock is free again.
  EXPECT_EQ(RunZek({"-selfcheck", "-data-dir", h.data}, BaseEnv(h.tmp, {"ZEK_ENGINE=none"})).code, 0);
}

// The stop signal can come while zek still starts, when threads the
// libraries started before main are running beside it: zek still ends in
// order, with status 0. It is sent once zek is opening its data directory
// (a signal before main runs ends the process as the system does, before
// it has done anything).
TEST(Zek, AStopSignalDuringStartUpEndsItInOrder) {
  Headless h;
  ASSERT_TRUE(h.zek->Started());
  const std::string tasks = "/proc/" + std::to_string(h.zek->Pid()) + "/task";
  ASSERT_TRUE(testing::Eventually([&] {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(tasks, ec);
    return !ec && std::distance(it, std::filesystem::directory_iterator()) > 1 && std::filesystem::exists(h.data, ec);
  }));
  h.zek->Signal(SIGTERM);
  EXPECT_EQ(h.zek->Wait(), 0) << h.zek->Err();
}

TEST(Zek, NoTestEntryWithoutTestMode) {
  // Without ZEK_E2E the headless and URL-file variables do nothing: the
  // program wants its window, and without a display it ends.
  TempDir tmp;
  Ran r = RunZek({"-data-dir", tmp / "data"}, BaseEnv(tmp, {"ZEK_E2E=true", "ZEK_E2E_HEADLESS=1",
                                                            "ZEK_E2E_URL_FILE=" + tmp / "url", "ZEK_ENGINE=none"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("window: cannot open a display"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp / "url"));
}

// ---------------------------------------------------------------- window

// An X server of its own for the test, when Xvfb is installed. It picks a
// free display itself; one it reports but that cannot be opened (another
// server took the number at the same moment) is given up for another. It
// never resets: by default an X server resets when its last client leaves
// and refuses connections meanwhile, so the program could find it resetting
// after the test's own look at it.
class Xvfb {
 public:
  Xvfb() {
    if (!platform::LookPath("Xvfb")) return;
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
      server_ = std::make_unique<Child>(
          "Xvfb",
          std::vector<std::string>{"-displayfd", "1", "-noreset", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
          std::vector<std::string>{"PATH=/usr/bin:/bin"});
      testing::Eventually([&] { return server_->Out().find('\n') != std::string::npos; });
      std::string n(text::TrimSpace(server_->Out()));
      if (!n.empty() && CanOpenDisplay(":" + n)) {
        display_ = ":" + n;
      } else {
        log_ += server_->Err();
        server_->Signal(SIGTERM);
        server_->Wait();
        server_.reset();
      }
    }
  }
  // The server removes its lock and socket before the test ends (an ended
  // test's children are killed outright).
  ~Xvfb() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    server_->Wait();
  }
  const std::string& Display() const { return display_; }
  std::string Log() { return log_ + (server_ ? server_->Err() : std::string()); }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
  std::string log_;
};

TEST(ZekWindow, ShowsThePageAndEndsWhenClosed) {
  if (!platform::LookPath("Xvfb")) GTEST_SKIP() << "no Xvfb";
  Xvfb x;
  ASSERT_FALSE(x.Display().empty()) << x.Log();
  TempDir tmp;
  const std::string data = tmp / "data";
  Child zek(kZek, {"-ui-diagnostics", "-data-dir", data},
            // No accessibility bus on a test display: without this GTK looks
            // for one through D-Bus and may start a session bus for it.
            BaseEnv(tmp, {"DISPLAY=" + x.Display(), "ZEK_ENGINE=fake", "ZEK_E2E=1", "NO_AT_BRIDGE=1"}));
  ASSERT_TRUE(zek.Started());
  // Generous bounds: a sanitized build on a busy machine takes well over
  // half a minute to bring up WebKit (about 6 s when quiet).
  unsigned long w = 0;
  ASSERT_TRUE(testing::Eventually([&] { return (w = FindTopWindow(x.Display(), "ZEK Desktop 0.6.0")) != 0; }, 180s))
      << "display " << x.Display() << "\n"
      << zek.Err() << "\nXvfb: " << x.Log();
  // The page booted in the window: it reported its start-up time.
  ASSERT_TRUE(testing::Eventually(
      [&] { return testing::ReadFile(data + "/ui-performance.jsonl").find(R"("kind":"boot")") != std::string::npos; },
      180s))
      << zek.Err();
  const std::string shots = std::string(ZEK_BINARY_DIR) + "/page-shots";
  std::filesystem::create_directories(shots);
  auto shot = platform::Run(
      Ctx(), {.Program = "import",
              .Args = {"-display", x.Display(), "-window", std::to_string(w), shots + "/window-webkitgtk.png"}});
  ASSERT_TRUE(shot) << shot.error().Text();
  EXPECT_EQ(shot->Code, 0);

  ASSERT_TRUE(AskToClose(x.Display(), w));
  EXPECT_EQ(zek.Wait(), 0) << zek.Err();
  EXPECT_EQ(RunZek({"-selfcheck", "-data-dir", data}, BaseEnv(tmp, {"ZEK_ENGINE=none"})).code, 0)
      << "the lock is free once the window closed";
}

}  // namespace
}  // namespace zek
