/*
 * Exercises the target rule, the process-tree gates and the CONNECT proxy against real sockets and
 * real child processes. The tree tests let scripts connect back to a loopback listener, sort the
 * accepted connections by the name each one sends, and ask a gate about them one by one. The proxy
 * tests tunnel to a local echo server in place of the sign-in host, so statuses, reply bodies and
 * echoed bytes show what the proxy decided. Where timing matters, a switchable gate, an injected
 * clock or a short wait replaces real delays.
 */
#include "route/proxy.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/url.h"
#include "route/testutil_test.h"
#include "vpnclient/fake/gateway.h"

namespace zek::route {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using zek::testing::Eventually;
using zek::testing::TempDir;

TEST(AllowedHost, OnlyListedNamesOnPort443) {
  const auto& google = GoogleSignInHosts();
  EXPECT_EQ(google.size(), 196u);
  EXPECT_EQ(google[9], "accounts.google.com");
  EXPECT_EQ(AnthropicSignInHosts().size(), 7u);
  // Each refused row differs from an accepted one in one respect: "accounts.google.com.evil" and
  // "xaccounts.google.com" show that the whole name must match, "google.com" that a parent domain
  // does not count, and the row without a port that 443 is not assumed.
  struct Case {
    std::string target;
    bool ok;
  } cases[] = {
      {"accounts.google.com:443", true},
      {"ACCOUNTS.Google.COM:443", true},
      {"accounts.google.co.uk:443", true},
      {"accounts.google.com:8443", false},
      {"accounts.google.com:80", false},
      {"accounts.google.com", false},
      {"accounts.google.com.evil:443", false},
      {"xaccounts.google.com:443", false},
      {"google.com:443", false},
      {"142.250.0.1:443", false},
      {"[::1]:443", false},
      {":443", false},
      {"claude.ai:443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedHost(c.target, google), c.ok) << c.target;
  // The AI vendor's host is absent from the provider's list, so only the purpose "claude" can open
  // it, and that purpose must still keep the provider's hosts.
  EXPECT_FALSE(LoginTargets("gmail")("claude.ai:443"));
  EXPECT_FALSE(LoginTargets("register")("claude.ai:443"));
  EXPECT_TRUE(LoginTargets("claude")("claude.ai:443"));
  EXPECT_TRUE(LoginTargets("claude")("accounts.google.com:443"));
}

// ---------------------------------------------------------------- tree gates

class TreeGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; the child processes learn it from the PORT entry
    // built below.
    auto l = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    script_ = ConnectScript(tmp_);
    port_ = "PORT=" + std::to_string(listener_->Port());
  }
  TempDir tmp_;
  std::unique_ptr<net::Listener> listener_;
  std::string script_, port_;
};

// The tree is rooted at the test process itself, so all five connections come from the root or its
// descendants, and only image and ancestry decide between them.
TEST_F(TreeGateTest, TheCLITreeAdmitsVendorCLIsButNeverBrowsersOrItself) {
  std::string chromium = ShellNamed(tmp_, "chromium");
  // The "; wait" after the script matters: given a single command, bash -c may replace itself with
  // it, and the extra parent level that these cases need would vanish.
  std::string sub = "/bin/bash " + script_ + " ";
  Tree cli("/bin/bash", {script_, "cli"}, {port_});
  Tree cli_child("/bin/bash", {"-c", sub + "cli-child; wait"}, {port_});
  Tree browser(chromium, {script_, "chromium"}, {port_});
  // The script at the end of this chain runs plain bash, an accepted image; it is refused only
  // because its parent runs as chromium.
  Tree under_browser(chromium, {"-c", sub + "under-chromium; wait"}, {port_});
  // The children connect in no fixed order, so connections are looked up by the name each one
  // sends, not by position.
  auto conns = AcceptNamed(*listener_, 4);
  // This program's own connection.
  std::thread self([&] {
    auto c = net::DialTCP(Ctx(), listener_->Addr());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write("self\n"));
    // Holds this end open while the gate is asked; it returns once the test closes the accepted
    // side, which is why the closing loop must come before the join.
    Ended(**c);
  });
  auto more = AcceptNamed(*listener_, 1);
  conns.merge(more);

  auto gate = NewTreeGate(static_cast<uint32_t>(::getpid()), false);
  ASSERT_TRUE(gate) << gate.error().Text();
  EXPECT_TRUE((*gate)->Authorize(*conns["cli"]));
  EXPECT_TRUE((*gate)->Authorize(*conns["cli-child"]));
  EXPECT_FALSE((*gate)->Authorize(*conns["chromium"]));
  EXPECT_FALSE((*gate)->Authorize(*conns["under-chromium"]));
  EXPECT_FALSE((*gate)->Authorize(*conns["self"]));
  for (auto& [name, c] : conns) c->Close();
  self.join();
}

// "same" runs the root's executable directly below it and passes. "other" is a child with bash as
// its image. "under-other" runs the right executable, but below a bash, so one foreign process in
// the chain is enough to refuse it.
TEST_F(TreeGateTest, TheBrowserTreeAdmitsOnlyItsOwnImage) {
  std::string image = ShellNamed(tmp_, "browser");
  std::string root_script = tmp_ / "root.sh";
  zek::testing::WriteFile(root_script,
                          "\"$BROWSER\" \"$SCRIPT\" same &\n"
                          "/bin/bash \"$SCRIPT\" other &\n"
                          "/bin/bash -c '\"$BROWSER\" \"$SCRIPT\" under-other; wait' &\n"
                          "wait\n");
  Tree root(image, {root_script}, {port_, "BROWSER=" + image, "SCRIPT=" + script_});
  auto conns = AcceptNamed(*listener_, 3);
  auto gate = NewTreeGate(root.Pid(), true);
  ASSERT_TRUE(gate) << gate.error().Text();
  EXPECT_TRUE((*gate)->Authorize(*conns["same"]));
  EXPECT_FALSE((*gate)->Authorize(*conns["other"]));
  EXPECT_FALSE((*gate)->Authorize(*conns["under-other"]));
  for (auto& [name, c] : conns) c->Close();
}

TEST(TreeGate, ARootThatEndedRefusesEverything) {
  TempDir tmp;
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string script = ConnectScript(tmp);
  // A root that lives until it is ended below (its standard input is empty,
  // so it cannot wait on a read).
  auto root = std::make_unique<Tree>("/bin/sleep", std::vector<std::string>{"300"});
  // The gate has to be made while the root still runs, since making it reads the root; the process
  // is ended only afterwards.
  auto gate = NewTreeGate(root->Pid(), true);
  ASSERT_TRUE(gate) << gate.error().Text();
  root.reset();
  Tree other("/bin/bash", {script, "x"}, {"PORT=" + std::to_string((*l)->Port())});
  auto conns = AcceptNamed(**l, 1);
  EXPECT_FALSE((*gate)->Authorize(*conns["x"]));
  // Process id 0 gives an error at creation instead of a gate that refuses later.
  EXPECT_FALSE(NewTreeGate(0, false));
}

// ---------------------------------------------------------------- proxies

// A gate that answers as told.
struct Switch : SocketGate {
  // Atomic because the test flips it while the proxy's own threads read it.
  std::atomic<bool> open{true};
  bool Authorize(const net::Conn&) override { return open.load(); }
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vpnclient::EchoServer::Start();
    ASSERT_TRUE(e) << e.error().Text();
    echo_ = std::move(*e);
  }
  // A proxy that tunnels "accounts.google.com:443" to the echo.
  std::shared_ptr<LeaseProxy> Proxy(std::shared_ptr<SocketGate> gate, std::optional<Time> deadline = std::nullopt,
                                    std::function<Time()> clock = {}) {
    // The address is copied into the dial function, which the proxy may call on its own threads
    // after this helper has returned.
    std::string echo = echo_->Addr();
    auto p = NewProxy(
        std::move(gate), LoginTargets("gmail"),
        [echo](const Ctx& ctx, std::string_view target) -> Result<net::ConnPtr> {
          // An allowed host other than this one fails to dial, which is how a test provokes the
          // 502 reply without touching the network.
          if (target != "accounts.google.com:443") return Fail(NewError("no route to {}", target));
          return net::DialTCP(ctx, echo);
        },
        deadline, std::move(clock));
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : nullptr;
  }
  static std::string Addr(const LeaseProxy& p) { return p.URL().substr(std::string("http://").size()); }

  std::unique_ptr<vpnclient::EchoServer> echo_;
};

TEST_F(ProxyTest, OnlyTheTreeGetsTunnelsAndOnlyToAllowedTargets) {
  // A browser tree rooted at this program: its own connections pass,
  // curl's (another image) do not.
  auto gate = NewTreeGate(static_cast<uint32_t>(::getpid()), true);
  ASSERT_TRUE(gate) << gate.error().Text();
  auto proxy = Proxy(std::move(*gate));
  ASSERT_TRUE(proxy);
  std::string addr = Addr(*proxy);

  auto t = Connect(addr, "accounts.google.com:443");
  ASSERT_EQ(t.status, 200);
  EXPECT_TRUE(Echoes(*t.conn, "hello\n"));

  // The first three rows fail the target rule, and a GET fails it even for an allowed host.
  // "accounts.google.de:443" passes the rule, but the dial function has no route to it, hence 502
  // and not 403.
  struct Case {
    std::string target, method;
    int status;
    std::string body;
  } cases[] = {
      {"accounts.google.com:80", "CONNECT", 403, "target_not_allowed\n"},
      {"accounts.google.com:443", "GET", 403, "target_not_allowed\n"},
      {"example.com:443", "CONNECT", 403, "target_not_allowed\n"},
      {"accounts.google.de:443", "CONNECT", 502, "network_unavailable\n"},
  };
  for (const auto& c : cases) {
    auto r = Connect(addr, c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }

  // An unrelated process is refused before its target is looked at.
  for (std::string target : {"https://accounts.google.com/", "https://example.com:81/"}) {
    // With -p curl sends CONNECT even for plain targets, and http_connect prints the status of the
    // proxy's reply. A 403 alone does not tell which check refused; the request after the loop
    // settles that by its body.
    std::string out;
    auto st = platform::Run(Ctx(),
                            {.Program = "curl",
                             .Args = {"-sS", "-o", "/dev/null", "-w", "%{http_connect}", "-x", proxy->URL(), "-p",
                                      "--max-time", "20", target}},
                            {.OnStdout = [&](std::string_view s) { out += s; }});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(out, "403") << target;
  }
  // Without -p this is an ordinary GET to a port that is not allowed, which an admitted process
  // would see as "target_not_allowed". Getting the process refusal instead proves that the gate is
  // asked first.
  std::string body;
  auto st = platform::Run(Ctx(), {.Program = "curl", .Args = {"-sS", "-x", proxy->URL(), "http://example.com:81/"}},
                          {.OnStdout = [&](std::string_view s) { body += s; }});
  ASSERT_TRUE(st);
  EXPECT_EQ(body, "process_not_authorized\n");
}

TEST_F(ProxyTest, SixtyFourTunnelsAtOnce) {
  auto proxy = Proxy(std::make_shared<Switch>());
  std::string addr = Addr(*proxy);
  std::vector<Tunnel> open;
  for (int i = 0; i < kProxySlots; ++i) {
    open.push_back(Connect(addr, "accounts.google.com:443"));
    ASSERT_EQ(open.back().status, 200) << i;
  }
  // All 64 slots are held by open tunnels, so the 65th request is turned away at once and does not
  // queue.
  auto busy = Connect(addr, "accounts.google.com:443");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, "busy\n");
  open.back().conn->Close();
  open.pop_back();
  Tunnel again;
  // The proxy notices the closed tunnel on its own threads, so the slot comes free a little later
  // and the request is retried until it gets through.
  ASSERT_TRUE(Eventually([&] {
    again = Connect(addr, "accounts.google.com:443");
    return again.status == 200;
  }));
  EXPECT_TRUE(Echoes(*again.conn, "still\n"));
}

TEST_F(ProxyTest, TunnelsEndWhenAuthorisationEnds) {
  // A caller that stops being authorised loses its tunnel at the next
  // check; so does everyone at the deadline, and at Close.
  auto sw = std::make_shared<Switch>();
  auto proxy = Proxy(sw);
  std::string addr = Addr(*proxy);
  auto t = Connect(addr, "accounts.google.com:443");
  ASSERT_EQ(t.status, 200);
  sw->open = false;
  EXPECT_TRUE(Ended(*t.conn));
  auto refused = Connect(addr, "accounts.google.com:443");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "process_not_authorized\n");

  // The clock is a variable that the proxy reads by reference; it is declared before the proxy so
  // that it outlives it.
  std::atomic<int64_t> now{Time::Now().UnixNano()};
  Time deadline = Time::FromUnixNano(now.load()).Add(10min);
  auto timed = Proxy(std::make_shared<Switch>(), deadline, [&] { return Time::FromUnixNano(now.load()); });
  auto t2 = Connect(Addr(*timed), "accounts.google.com:443");
  ASSERT_EQ(t2.status, 200);
  EXPECT_TRUE(Echoes(*t2.conn, "before the deadline\n"));
  // Moves the clock exactly onto the deadline, not past it: at that instant the open tunnel must
  // end and a new request must get 403.
  now = deadline.UnixNano();
  EXPECT_TRUE(Ended(*t2.conn));
  EXPECT_EQ(Connect(Addr(*timed), "accounts.google.com:443").status, 403);

  auto closing = Proxy(std::make_shared<Switch>());
  auto t3 = Connect(Addr(*closing), "accounts.google.com:443");
  ASSERT_EQ(t3.status, 200);
  closing->Close();
  EXPECT_TRUE(Ended(*t3.conn));
  // The second call checks that closing twice is harmless; the dial after it must fail because
  // nothing listens on the port any more.
  closing->Close();
  EXPECT_FALSE(net::DialTCP(Ctx(), Addr(*closing)));
}

TEST_F(ProxyTest, APendingGateHoldsConnectionsUntilItsGateArrives) {
  auto pending = std::make_shared<PendingGate>();
  auto proxy = Proxy(pending);
  std::string addr = Addr(*proxy);
  Tunnel t;
  std::thread early([&] { t = Connect(addr, "accounts.google.com:443"); });
  // Waiting for the count to reach 1 proves that the request is really held at the gate before the
  // gate is set; otherwise the test could pass without any waiting.
  ASSERT_TRUE(Eventually([&] { return pending->Waiting() == 1; }));
  pending->Set(std::make_shared<Switch>());
  early.join();
  EXPECT_EQ(t.status, 200);

  // No gate by the time limit, or a browser that never started: refused.
  auto waiting = std::make_shared<PendingGate>(200ms);
  auto p2 = Proxy(waiting);
  // Nothing sets this gate, so the request is refused once the 200 ms have run out. The next one
  // is refused because the gate was set to none.
  EXPECT_EQ(Connect(Addr(*p2), "accounts.google.com:443").status, 403);
  waiting->Set(nullptr);
  EXPECT_EQ(Connect(Addr(*p2), "accounts.google.com:443").status, 403);

  // The rule and the dial function are valid here, so the missing gate alone must cause the error.
  auto invalid = NewProxy(nullptr, LoginTargets("gmail"),
                          [](const Ctx&, std::string_view) -> Result<net::ConnPtr> { return Fail(NewError("never")); });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid proxy");
}

}  // namespace
}  // namespace zek::route
