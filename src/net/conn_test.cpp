/*
 * Exercises the TCP connection layer over real loopback sockets. Most tests take a joined client
 * and server from one helper, then act on one end and check what the other sees. Calls expected to
 * block are paired with a helper thread that writes, closes or moves a deadline after a short
 * sleep. That thread is joined before the connections it refers to go out of scope. Dial failures
 * are checked by kind and by exact text, with a stub resolver standing in for DNS.
 */
#include "net/conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/error.h"

namespace zek::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Listener> l;
  ConnPtr client, server;
};

// Listens on a free port, accepts on a helper thread and dials from this one. The join must come
// before the return, because the thread writes p.server through a reference to the local p.
Pair Connected() {
  Pair p;
  auto l = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  p.l = std::move(*l);
  std::thread t([&] {
    auto c = p.l->Accept();
    EXPECT_TRUE(c);
    p.server = std::move(*c);
  });
  auto c = DialTCP(Ctx(), p.l->Addr());
  EXPECT_TRUE(c) << c.error().Text();
  p.client = std::move(*c);
  t.join();
  return p;
}

// A read error ends the loop just like the end of the stream, so callers compare the whole text to
// notice a stream cut short.
std::string ReadAll(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Conn, ExchangesBytesAndHalfCloses) {
  auto p = Connected();
  EXPECT_EQ(p.client->RemoteAddr(), p.l->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_GE(p.server->Fd(), 0);
  // 3 MiB is more than loopback socket buffers usually hold, so Write can block until the other
  // end reads; hence the writer thread.
  std::string big(3 << 20, 'x');
  std::thread w([&] {
    EXPECT_TRUE(p.client->Write(big));
    EXPECT_TRUE(p.client->CloseWrite());
  });
  EXPECT_EQ(ReadAll(*p.server), big);  // ends at the half close
  w.join();
  ASSERT_TRUE(p.server->Write("back"));
  p.server->Close();
  EXPECT_EQ(ReadAll(*p.client), "back");  // reading still works after CloseWrite
}

TEST(Conn, DeadlinesAndCloseWakeBlockedCalls) {
  auto p = Connected();
  p.client->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  char b[8];
  auto r = p.client->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kTimeout);
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos);

  // Without clearing the expired deadline the next Read would time out at once and never test the
  // wake-up by Close.
  p.client->SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    p.client->Close();
  });
  auto start = std::chrono::steady_clock::now();
  r = p.client->Read(b, sizeof b);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kClosed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // woken by the close, not left blocked
  EXPECT_FALSE(p.client->Write("x"));
}

TEST(Conn, DeadlineChangedWhileBlocked) {
  auto p = Connected();
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    // A deadline of now, set while Read is blocked, must end that Read with a time-out although it
    // began with no deadline.
    p.client->SetReadDeadline(std::chrono::steady_clock::now());
  });
  char b[8];
  auto r = p.client->Read(b, sizeof b);
  later.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kTimeout);
}

TEST(Conn, DialFailuresAreTyped) {
  // A port that was free a moment ago refuses.
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  // Destroying the listener frees its port, so a dial to the saved address is refused.
  l->reset();
  auto r = DialTCP(Ctx(), addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kRefused);
  EXPECT_EQ(r.error().Text(), "dial tcp " + addr + ": connect: connection refused");

  DialOptions dns;
  dns.resolve = [](const Ctx&, std::string_view host) -> Result<std::vector<std::string>> {
    return Fail(NewNetError(Kind::kDNS, "lookup " + std::string(host) + ": no such host", {}, std::string(host)));
  };
  r = DialTCP(Ctx(), "nowhere.invalid:443", dns);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kDNS);
  EXPECT_EQ(r.error().As<NetError>()->host, "nowhere.invalid");
  EXPECT_EQ(r.error().Text(), "dial tcp: lookup nowhere.invalid: no such host");

  auto [ctx, cancel] = WithCancel(Ctx());
  cancel();
  r = DialTCP(ctx, addr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));

  // A missing port and a port above 65535 must both fail.
  EXPECT_FALSE(DialTCP(Ctx(), "127.0.0.1"));
  EXPECT_FALSE(DialTCP(Ctx(), "127.0.0.1:99999"));
}

TEST(Conn, ResolvesLocalhostAndNumbers) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto ips = SystemResolve(Ctx(), "localhost");
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_FALSE(ips->empty());
  // The name may also resolve to ::1, where this IPv4 listener does not answer; the dial must then
  // go on to the next address.
  auto c = DialTCP(Ctx(), "localhost:" + std::to_string((*l)->Port()));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(*SystemResolve(Ctx(), "10.1.2.3"), std::vector<std::string>{"10.1.2.3"});
}

TEST(Conn, ListenerCloseWakesAccept) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*l)->Close();
  });
  auto c = (*l)->Accept();
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kClosed));
}

TEST(Conn, PrefixComesFirst) {
  auto p = Connected();
  ConnPtr c = WithPrefix(std::move(p.server), "ahead:");
  ASSERT_TRUE(p.client->Write("rest"));
  ASSERT_TRUE(p.client->CloseWrite());
  EXPECT_EQ(ReadAll(*c), "ahead:rest");
}

}  // namespace
}  // namespace zek::net
