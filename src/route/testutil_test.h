// Pieces shared by the route's tests and those above it: children that
// connect to a loopback port and say who they are, a CONNECT client,
// program copies that carry another image name, and a gateway with a web
// site behind it.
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
#include <utility>
#include <vector>

#include "net/conn.h"
#include "net/http.h"
#include "net/url.h"
#include "platform/files.h"
#include "platform/process.h"
#include "route/lease.h"
#include "route/route.h"
#include "testing/testing.h"
#include "vpnclient/fake/gateway.h"

namespace zek::route::testutil {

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

// A gateway with a legacy configuration in the installation folder and a
// web site behind it under public names; the folder of the data directory
// the route keeps its files in, and the roots that trust the gateway.
class GatewayFixture : public ::testing::Test {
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
};

// Routes on that folder that trust the gateway's root.
class RouteFixture : public GatewayFixture {
 protected:
  void TearDown() override {
    for (auto& r : routes_) r->Close();
  }

  std::shared_ptr<Route> New(Options o = {}) {
    o.conf_dir = conf_;
    o.tls = roots_;
    auto r = Route::New(dir_, std::move(o));
    routes_.push_back(r);
    return r;
  }
  std::shared_ptr<Route> Connected(Options o = {}) {
    auto r = New(std::move(o));
    auto st = r->Connect(Ctx(), "alice", "correct horse");
    EXPECT_TRUE(st) << st.error().Text();
    return r;
  }

  std::vector<std::shared_ptr<Route>> routes_;
};

}  // namespace zek::route::testutil
