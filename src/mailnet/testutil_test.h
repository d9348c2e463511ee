// Pieces shared by the mail network tests: children that connect to a
// loopback port and say who they are, a CONNECT client, and program copies
// that carry another image name.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailnet/fake/google.h"
#include "mailnet/manager.h"
#include "net/conn.h"
#include "net/http.h"
#include "net/testca.h"
#include "net/url.h"
#include "platform/files.h"
#include "platform/process.h"
#include "secret/secret.h"
#include "testing/testing.h"
#include "vpnclient/fake/gateway.h"

namespace zek::mailnet::testutil {

// A copy of bash under another name: a process running it has that image.
inline std::string ShellNamed(const zek::testing::TempDir& tmp, const std::string& name) {
  std::string path = tmp / name;
  std::filesystem::copy_file("/bin/bash", path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A script that connects to 127.0.0.1:$PORT, writes its first argument as
// a line and waits until the other end closes.
inline std::string ConnectScript(const zek::testing::TempDir& tmp) {
  std::string path = tmp / "connect.sh";
  zek::testing::WriteFile(path, "exec 3<>/dev/tcp/127.0.0.1/$PORT && echo \"$1\" >&3 && read -r _ <&3\n");
  return path;
}

// A started process tree, killed at the end of the scope.
class Tree {
 public:
  Tree(const std::string& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> full;
    for (char** e = environ; *e != nullptr; ++e) full.emplace_back(*e);
    for (auto& e : env) full.push_back(std::move(e));
    auto p = platform::Process::Start({.Program = program, .Args = std::move(args), .Env = full});
    EXPECT_TRUE(p) << p.error().Text();
    if (p) proc_ = std::move(*p);
  }
  ~Tree() {
    if (!proc_) return;
    (void)proc_->KillTree();
    proc_->Wait(Ctx());
  }
  uint32_t Pid() const { return static_cast<uint32_t>(proc_->Pid()); }

 private:
  std::unique_ptr<platform::Process> proc_;
};

// Accepts n connections and keys them by the line each peer wrote first.
// A peer that never comes fails the test after `within` (the listener is
// closed then) instead of leaving it waiting for good.
inline std::map<std::string, net::ConnPtr> AcceptNamed(net::Listener& l, size_t n,
                                                       std::chrono::seconds within = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  zek::testing::Notification finished;
  std::thread watchdog([&] {
    if (!finished.WaitFor(within)) l.Close();
  });
  std::map<std::string, net::ConnPtr> out;
  while (out.size() < n) {
    auto c = l.Accept();
    if (!c) {
      ADD_FAILURE() << "accepting connection " << out.size() + 1 << " of " << n << ": " << c.error().Text();
      break;
    }
    (*c)->SetReadDeadline(deadline);
    std::string name;
    char ch;
    while (true) {
      auto r = (*c)->Read(&ch, 1);
      if (!r || *r == 0 || ch == '\n') break;
      name += ch;
    }
    (*c)->SetReadDeadline(std::nullopt);
    out[name] = std::move(*c);
  }
  finished.Notify();
  watchdog.join();
  return out;
}

// A CONNECT through a proxy at "127.0.0.1:port": the status, the body of a
// refusal, and the tunnel when it was opened.
struct Tunnel {
  int status = 0;
  std::string body;
  net::ConnPtr conn;
};
inline Tunnel Connect(const std::string& proxy_addr, const std::string& target, const std::string& method = "CONNECT") {
  Tunnel t;
  auto c = net::DialTCP(Ctx(), proxy_addr);
  if (!c) {
    ADD_FAILURE() << c.error().Text();
    return t;
  }
  std::string line = method == "CONNECT" ? target : "http://" + target + "/";
  if (!(*c)->Write(method + " " + line + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return t;
  std::string ahead;
  auto head = net::ReadResponseHead(**c, 8192, ahead);
  if (!head) return t;
  t.status = head->status;
  if (t.status == 200) {
    t.conn = net::WithPrefix(std::move(*c), std::move(ahead));
  } else {
    t.body = ahead;
    char buf[256];
    while (t.body.find('\n') == std::string::npos) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      t.body.append(buf, *n);
    }
  }
  return t;
}

// Writes a line through a tunnel to an echo and reads it back.
inline bool Echoes(net::Conn& c, const std::string& line) {
  if (!c.Write(line)) return false;
  std::string got;
  char buf[256];
  while (got.size() < line.size()) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return false;
    got.append(buf, *n);
  }
  return got == line;
}

// True once the connection reads its end (or fails).
inline bool Ended(net::Conn& c) {
  char buf[256];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return true;
  }
}

inline std::string ErrText(const Status& st) { return st ? "" : st.error().Text(); }

// Kills the stand-in browsers whose profiles lie in the folder (they stay
// after their lease, as a browser keeps its window).
inline void KillStandIns(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.path().filename().string().starts_with(kBrowserProfilePrefix)) continue;
    std::string pid = zek::testing::ReadFile(e.path() / "pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
}

// A gateway with a legacy configuration in the installation folder, a web
// site behind it under public names, and managers on a folder of the data
// directory that trust the gateway's root.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_ / "xdg");
    auto g = vpnclient::FakeGateway::Start();
    ASSERT_TRUE(g) << g.error().Text();
    gw_ = std::move(*g);
    conf_ = tmp_ / "conf";
    ASSERT_TRUE(platform::MakeDirs(conf_, 0700));
    ASSERT_TRUE(gw_->WriteConfig(conf_));
    auto s = vpnclient::FakeSite::Start(gw_->CA(), {"www.example.test", "accounts.google.com"});
    ASSERT_TRUE(s) << s.error().Text();
    site_ = std::move(*s);
    gw_->MapTarget("www.example.test:443", site_->Addr());
    roots_ = *net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {gw_->RootPem()}});
    dir_ = tmp_ / "data/mailnet";
  }
  void TearDown() override {
    for (auto& m : managers_) m->Close();
  }

  std::shared_ptr<Manager> New(ManagerOptions o = {}) {
    o.conf_dir = conf_;
    o.tls = roots_;
    auto m = Manager::New(dir_, std::move(o));
    managers_.push_back(m);
    return m;
  }
  std::shared_ptr<Manager> Connected(ManagerOptions o = {}) {
    auto m = New(std::move(o));
    auto st = m->Connect(Ctx(), "alice", "correct horse");
    EXPECT_TRUE(st) << st.error().Text();
    return m;
  }

  // GET through a client: the status, or -1 with the error.
  static std::pair<int, std::string> Get(const net::HttpClient& c, const std::string& url) {
    auto req = net::NewRequest("GET", url);
    auto r = c.Do(Ctx(), *req);
    if (!r) return {-1, r.error().Text()};
    return {(*r)->status, (*r)->ReadAll(1 << 20).value_or("")};
  }

  zek::testing::TempDir tmp_;
  zek::testing::EnvGuard env_;
  std::unique_ptr<vpnclient::FakeGateway> gw_;
  std::unique_ptr<vpnclient::FakeSite> site_;
  std::shared_ptr<const net::TlsClientConfig> roots_;
  std::string conf_, dir_;
  std::vector<std::shared_ptr<Manager>> managers_;
};

inline const std::string kClientID = "123456789012-abcdefghijklmnop" + std::string(kDesktopClientSuffix);
inline const std::string kClient =
    R"({"installed":{"client_id":")" + kClientID +
    R"(","project_id":"p","client_secret":"GOCSPX-secret","redirect_uris":["http://localhost"]}})";

// A manager whose mail endpoints are the stand-in Google, on a clock the
// test moves, with sign-in browsers that load nothing.
class GmailFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_ / "xdg");
    ca_ = std::move(*net::TestCA::New());
    auto g = FakeGoogle::Start(*ca_);
    ASSERT_TRUE(g) << g.error().Text();
    google_ = std::move(*g);
    dir_ = tmp_ / "mailnet";
  }
  void TearDown() override {
    for (auto& m : managers_) m->Close();
    testutil::KillStandIns(dir_);
  }

  std::shared_ptr<Manager> New() {
    ManagerOptions o;
    o.conf_dir = tmp_ / "conf";
    o.tls = *net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {ca_->cert_pem()}});
    o.gmail = google_->Endpoints();
    o.clock = [this] { return Time::FromUnixNano(now_.load()); };
    o.browsers = {std::string(ZEK_TESTDATA_DIR) + "/idle-browser"};
    auto m = Manager::New(dir_, std::move(o));
    managers_.push_back(m);
    return m;
  }
  std::shared_ptr<Manager> Configured() {
    auto m = New();
    EXPECT_TRUE(m->ConfigureOAuth(kClient));
    return m;
  }
  // Starts a sign-in whose browser only takes the URL.
  std::string Begin(Manager& m) {
    std::string url;
    auto st = m.beginLogin([&](std::string_view, std::string_view, std::string_view u) {
      url = std::string(u);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Text();
    return url;
  }
  std::shared_ptr<Manager> SignedIn() {
    auto m = Configured();
    auto r = FakeGoogle::PlayBrowser(Begin(*m), ca_->cert_pem());
    EXPECT_TRUE(r && r->first == 200) << (r ? r->second : r.error().Text());
    return m;
  }
  // A GET of a callback URL: status and body.
  static std::pair<int, std::string> Call(const std::string& url, const std::string& method = "GET",
                                          net::Header* reply = nullptr) {
    net::HttpClient http({.timeout = std::chrono::seconds(30)});
    auto req = net::NewRequest(method, url);
    auto r = http.Do(Ctx(), *req);
    if (!r) return {-1, r.error().Text()};
    if (reply != nullptr) *reply = (*r)->headers;
    return {(*r)->status, (*r)->ReadAll(1 << 20).value_or("")};
  }
  mailToken StoredToken() {
    auto clear = secret::Unprotect(zek::testing::ReadFile(dir_ + "/" + std::string(kTokenFile)));
    EXPECT_TRUE(clear);
    return json::Decode<mailToken>(clear.value_or("{}")).value_or(mailToken{});
  }
  // Sets the clock so that the stored token has `left` of its life.
  void Leave(Duration left) { now_ = StoredToken().Expires.Add(-left).UnixNano(); }

  zek::testing::TempDir tmp_;
  zek::testing::EnvGuard env_;
  std::unique_ptr<net::TestCA> ca_;
  std::unique_ptr<FakeGoogle> google_;
  std::string dir_;
  std::atomic<int64_t> now_{Time::Now().UnixNano()};  // the manager's clock
  std::vector<std::shared_ptr<Manager>> managers_;
};

}  // namespace zek::mailnet::testutil
