/*
 * Runs the HTTP client and server against each other over real sockets in one process, with raw
 * TCP exchanges where a test needs bytes the client would not send. Handlers run outside the
 * test's own thread and report back through captured locals, headers and bodies, so a test usually
 * starts a server, sends requests and then checks both sides. Proxy tests chain two servers: the
 * client dials a small forward proxy, which tunnels or repeats the request to an origin. A
 * substitute dialer maps test host names to loopback while leaving the names visible to proxy
 * selection and certificate checks.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "net/error.h"
#include "net/proxy.h"
#include "net/server.h"
#include "net/testca.h"
#include "testing/testing.h"

namespace zek::net {
namespace {

using namespace std::chrono_literals;

// Handlers capture test locals by reference, so declare those ahead of the returned server: it is
// then destroyed before them. The check is EXPECT because gtest's ASSERT macros need a function
// returning void.
std::unique_ptr<HttpServer> Serve(Handler h, HttpServerOptions o = {}) {
  auto s = HttpServer::Start(o, std::move(h));
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

HttpRequest Req(const std::string& method, const std::string& url, std::string body = {}) {
  auto r = NewRequest(method, url, std::move(body));
  EXPECT_TRUE(r) << r.error().Text();
  return *r;
}

// Reads a connection until it closes (or the limit passes).
std::string ReadToClose(Conn& c, Duration limit = 5s) {
  std::string out;
  char buf[4096];
  // The deadline is a point in time set once, so the limit covers the whole loop and not each
  // read.
  c.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    // A close, an error and a passed deadline all end the loop alike, and whatever arrived is
    // returned. An empty result alone therefore does not tell a silent close from a time-out.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Writes raw bytes to a server and reads until it closes.
std::string RawExchange(const std::string& addr, const std::string& bytes) {
  auto c = DialTCP(Ctx(), addr);
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->Write(bytes));
  // The sending side stays open, so this returns early only if the server closes. Requests that
  // expect a normal answer carry "Connection: close" for that reason; otherwise the read could
  // last the full 5s.
  return ReadToClose(**c);
}

TEST(Http, RequestAndAnswerRoundTrip) {
  std::atomic<int> conns{0};
  std::string seen_remote;
  auto srv = Serve([&](ServerRequest& req, ResponseWriter& w) {
    seen_remote = req.remote_addr;
    auto body = req.ReadAll(1 << 20);
    w.headers().Set("X-Method", req.method);
    // Tests the value list first, since a query without q yields an empty list and [0] would be
    // out of range.
    w.headers().Set("X-Query", req.Query()["q"].empty() ? "" : req.Query()["q"][0]);
    w.headers().Set("X-Agent", req.headers.Get("user-agent"));
    if (req.path == "/big") {
      // Larger than the buffer: sent chunked.
      for (int i = 0; i < 100; i++) (void)w.Write(std::string(1000, static_cast<char>('a' + i % 26)));
      return;
    }
    if (req.path == "/redirect") {
      // The .invalid domain is reserved and does not resolve, so a client that followed the
      // redirect would fail instead of returning the 302.
      w.headers().Set("Location", "http://elsewhere.invalid/");
      w.WriteHeader(302);
      return;
    }
    (void)w.Write(req.path + "|" + (body ? *body : "?"));
  });
  HttpClient client({.user_agent = "ZEK-Desktop/test"});
  std::string base = srv->BaseUrl();

  auto r = client.Do(Ctx(), Req("POST", base + "/echo?q=a%20b", "payload"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->headers.Get("x-method"), "POST");
  EXPECT_EQ((*r)->headers.Get("X-Query"), "a b");
  EXPECT_EQ((*r)->headers.Get("X-Agent"), "ZEK-Desktop/test");
  // The handler sets no length itself. The 13 is "/echo" (5) plus "|" (1) plus "payload" (7).
  EXPECT_EQ((*r)->content_length, std::optional<uint64_t>(13));
  EXPECT_EQ(*(*r)->ReadAll(), "/echo|payload");
  r->reset();

  r = client.Do(Ctx(), Req("GET", base + "/big"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->headers.Get("Transfer-Encoding"), "chunked");
  std::string big = *(*r)->ReadAll();
  EXPECT_EQ(big.size(), 100000u);
  // Each write is 1000 equal letters, so offset 1000 is the start of the second one (i = 1, 'b').
  // This catches lost or reordered chunks that the total of 100 * 1000 would miss.
  EXPECT_EQ(big.substr(1000, 3), "bbb");
  r->reset();

  // Redirects come back as the answer.
  r = client.Do(Ctx(), Req("GET", base + "/redirect"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status, 302);
  EXPECT_EQ((*r)->headers.Get("Location"), "http://elsewhere.invalid/");
  r->reset();

  // A capped read leaves the rest unread.
  r = client.Do(Ctx(), Req("GET", base + "/big"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ReadAll(10)->size(), 10u);
  r->reset();

  // The handler writes a body for HEAD as it does for other methods, yet the client must see none.
  auto h = client.Do(Ctx(), Req("HEAD", base + "/echo"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*(*h)->ReadAll(), "");
  EXPECT_FALSE(seen_remote.empty());
}

TEST(Http, KeepsConnectionsAliveAndRetriesStaleOnes) {
  std::atomic<int> accepted{0};
  std::set<std::string> peers;
  std::string socket_link;  // the served connection's socket, as /proc shows it
  std::mutex mu;
  auto srv = Serve(
      [&](ServerRequest& req, ResponseWriter& w) {
        {
          std::lock_guard lk(mu);
          peers.insert(req.remote_addr);
          struct stat st;
          // Client and server share this process, but each end of a connection has its own inode.
          // Recording the inode of the handler's end lets the test watch for the server's close,
          // and not the client's.
          if (::fstat(req.conn().Fd(), &st) == 0) socket_link = fmt::format("socket:[{}]", st.st_ino);
        }
        (void)w.Write("ok");
      },
      {.idle_timeout = 200ms});
  HttpClient client;
  for (int i = 0; i < 3; i++) {
    auto r = client.Do(Ctx(), Req("GET", srv->BaseUrl() + "/"));
    ASSERT_TRUE(r);
    // The body is read to its end before the next request, which leaves the connection at a
    // message boundary and fit for reuse.
    EXPECT_EQ(*(*r)->ReadAll(), "ok");
  }
  // The remote address includes the client's port, so a second connection would have added a
  // second entry.
  EXPECT_EQ(peers.size(), 1u);  // one connection served all three
  // The server closes the idle connection.
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(mu);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      // Descriptors can vanish while the directory is being listed. A failed read_symlink then
      // gives an empty path, which does not match, rather than throwing.
      std::error_code lec;
      if (std::filesystem::read_symlink(e.path(), lec) == socket_link) return false;
    }
    return true;
  }));
  // The client may still hold the connection the server has just closed. The request must succeed
  // all the same, over a new connection, which shows up as the second peer.
  auto r = client.Do(Ctx(), Req("GET", srv->BaseUrl() + "/"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*(*r)->ReadAll(), "ok");
  EXPECT_EQ(peers.size(), 2u);
}

TEST(Http, RefusesHeaderInjection) {
  std::atomic<int> hits{0};
  auto srv = Serve([&](ServerRequest&, ResponseWriter&) { hits++; });
  HttpClient client;
  for (const std::string& bad :
       {std::string("k\r\nX-Evil: 1"), std::string("k\n"), std::string("k\0x", 3), std::string("k\rv")}) {
    // The values cover CRLF, a bare LF, a NUL and a bare CR. The NUL case passes its length, 3,
    // because a C string would end at the NUL and leave a valid "k".
    auto req = Req("GET", srv->BaseUrl() + "/");
    req.headers.Set("x-api-key", bad);
    auto r = client.Do(Ctx(), req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("invalid header field value for \"x-api-key\""), std::string::npos);
    // The error names the header but must not repeat its value, which for a key header would put a
    // secret into logs.
    EXPECT_EQ(r.error().Text().find("Evil"), std::string::npos);
  }
  auto req = Req("GET", srv->BaseUrl() + "/");
  req.headers.Set("bad name", "v");
  EXPECT_FALSE(client.Do(Ctx(), req));
  // Zero hits shows that the bad requests were stopped in the client, before a handler saw them.
  EXPECT_EQ(hits.load(), 0);
  // These fail while the request is being built: a space in the method, a scheme that is not HTTP,
  // and an empty host.
  EXPECT_FALSE(NewRequest("G ET", "http://h/"));
  EXPECT_FALSE(NewRequest("GET", "ftp://h/"));
  EXPECT_FALSE(NewRequest("GET", "http:///x"));
}

TEST(Http, DeadlinesAndCancellation) {
  testing::Notification stop;
  auto srv = Serve([&](ServerRequest& req, ResponseWriter& w) {
    // The hold is bounded at 60s so that the handler still ends if a failed ASSERT leaves the test
    // before stop is notified. On "/slowhead" it comes before the first write, so the client gets
    // no head at all.
    if (req.path == "/slowhead") stop.WaitFor(60s);
    (void)w.Write("first");
    (void)w.Flush();
    // Keeps the answer unfinished after "first" has been flushed, so a second read by the client
    // has to block.
    stop.WaitFor(60s);
  });
  std::string base = srv->BaseUrl();

  HttpClient header_limit({.response_header_timeout = 100ms});
  auto r = header_limit.Do(Ctx(), Req("GET", base + "/slowhead"));
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kTimeout);
  EXPECT_TRUE(r.error().Text().starts_with("Get \"" + base + "/slowhead\": ")) << r.error().Text();

  // The client's overall limit covers the body.
  HttpClient overall({.timeout = testing::kPastStartUp});
  // The head and the first read must fit within the limit; the second read then runs into it. That
  // is why the limit has to outlast start-up.
  r = overall.Do(Ctx(), Req("GET", base + "/stall"));
  ASSERT_TRUE(r) << r.error().Text();
  char buf[64];
  auto n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "first");
  auto start = std::chrono::steady_clock::now();
  n = (*r)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(KindOf(n.error()), Kind::kTimeout);
  EXPECT_TRUE(Is(n.error(), kDeadlineExceeded));
  // The handler holds for 60s, so ending within 30s shows that the client's own limit ended the
  // read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the peer's hold

  // Cancelling the caller's context ends a read in progress: not a time-out.
  HttpClient plain;
  auto [ctx, cancel] = WithCancel(Ctx());
  r = plain.Do(ctx, Req("GET", base + "/stall"));
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->Read(buf, sizeof buf));
  std::thread canceller([&] {
    // The pause gives the main thread time to block in Read, so that the cancel has to wake it.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  n = (*r)->Read(buf, sizeof buf);
  // Joins before the ASSERT below, because returning from the test with a joinable std::thread
  // would terminate the process.
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), kCanceled));
  EXPECT_NE(KindOf(n.error()), Kind::kTimeout);

  // A context deadline passed to the request.
  auto [dctx, dcancel] = WithTimeout(Ctx(), 100ms);
  r = plain.Do(dctx, Req("GET", base + "/slowhead"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error()));
  // Releases the handlers still holding, so that the server does not have to sit out their 60s
  // when the test ends.
  stop.Notify();
}

TEST(Http, DroppedConnectionMidBody) {
  auto srv = Serve([](ServerRequest&, ResponseWriter& w) {
    // Promises 100 bytes but the handler writes 9 and returns, so the body can only end short.
    w.headers().Set("Content-Length", "100");
    (void)w.Write("only part");
    (void)w.Flush();
  });
  HttpClient client;
  auto r = client.Do(Ctx(), Req("GET", srv->BaseUrl() + "/"));
  ASSERT_TRUE(r);
  auto all = (*r)->ReadAll();
  // The short body must come back as an error and not as a shorter success, or callers would take
  // truncated data for complete.
  ASSERT_FALSE(all);
  EXPECT_TRUE(Is(all.error(), kUnexpectedEOF)) << all.error().Text();
}

TEST(Http, ClientCapsTheAnswerHead) {
  auto srv = Serve([](ServerRequest&, ResponseWriter& w) {
    w.headers().Set("X-Big", std::string(4000, 'h'));
    (void)w.Write("x");
  });
  HttpClient client({.max_response_header_bytes = 1024});
  auto r = client.Do(Ctx(), Req("GET", srv->BaseUrl() + "/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("server response headers exceeded 1024 bytes"), std::string::npos);
}

TEST(Http, ServerLimitsAndErrors) {
  auto srv = Serve([](ServerRequest& req, ResponseWriter& w) { (void)w.Write("fine"); },
                   {.read_header_timeout = 300ms, .max_header_bytes = 8192});
  std::string addr = srv->Addr();
  // The 9000 byte filler alone exceeds the 8192 byte limit. The next request, with 7000 plus its
  // few other header bytes, stays below it, so the two bracket the limit.
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(RawExchange(addr, big).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  std::string under =
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fill: " + std::string(7000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(RawExchange(addr, under).starts_with("HTTP/1.1 200 OK\r\n"));
  // HTTP/1.1 requires a Host header, so this otherwise well-formed request is refused.
  EXPECT_TRUE(RawExchange(addr, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_TRUE(RawExchange(addr, "NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400"));
  // A client that stops in the middle of its head is dropped after the time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RawExchange(addr, "GET / HTTP/1.1\r\nHost"), "");
  // ReadToClose gives up after 5s with the same empty result. Finishing within 3s shows that the
  // server's 300ms header time-out closed the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Pipelined requests on one connection.
  std::string two =
      RawExchange(addr, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  // Counts status lines, resuming one past each match. Only the second request asks for a close,
  // so both answers arrive before the read ends.
  for (size_t p = two.find("HTTP/1.1 200"); p != std::string::npos; p = two.find("HTTP/1.1 200", p + 1)) count++;
  EXPECT_EQ(count, 2u);

  // Starting on the wildcard address, which would listen on every interface, must fail.
  EXPECT_FALSE(HttpServer::Start({.address = "0.0.0.0:0"}, [](ServerRequest&, ResponseWriter&) {}));
}

// A server bounded to two connections: a third is closed unanswered at
// once (no thread waits on it), and served again once one of the two ends.
TEST(Http, ServerConnectionLimit) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  auto srv = Serve(
      [&](ServerRequest& req, ResponseWriter& w) {
        if (req.path == "/hold") {
          std::unique_lock l(mu);
          ++inside;
          cv.notify_all();
          // Waiting releases the mutex, so the second handler and the test can get in while this
          // one is held.
          cv.wait(l, [&] { return release; });
        }
        (void)w.Write("fine");
      },
      {.max_conns = 2});
  std::vector<ConnPtr> held;
  for (int i = 0; i < 2; ++i) {
    auto c = DialTCP(Ctx(), srv->Addr());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    held.push_back(std::move(*c));
  }
  {
    std::unique_lock l(mu);
    // Waits until both handlers are running, so both slots are certainly taken before the third
    // connection is tried.
    cv.wait(l, [&] { return inside == 2; });
  }
  EXPECT_EQ(RawExchange(srv->Addr(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), "");
  {
    // The flag changes under the mutex the handlers wait with; otherwise one could test it, miss
    // the notify and sleep on.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : held) {
    std::string ahead;
    auto head = ReadResponseHead(*c, 4096, ahead);
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(head->status, 200);
  }
  held.clear();
  // The two threads end on their own time: try until one has.
  std::string answer;
  // An empty answer means the connection was still turned away. The loop pauses 5ms between tries
  // and gives up after 1000, so a slot that is not freed fails the test instead of hanging it.
  for (int i = 0; i < 1000 && answer.empty(); ++i) {
    answer = RawExchange(srv->Addr(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (answer.empty()) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// A handler's "Connection: close" ends the connection after its answer;
// a request made before Serve waits in the listen queue and is answered.
TEST(Http, HandlerClosesAndServeAfterListen) {
  auto srv = HttpServer::Listen({});
  ASSERT_TRUE(srv) << srv.error().Text();
  auto early = DialTCP(Ctx(), (*srv)->Addr());
  ASSERT_TRUE(early);
  // The socket is already listening, so the kernel completes the connection and holds these bytes
  // before anything accepts. Two requests are pipelined so that the close after the first can be
  // seen to drop the second.
  ASSERT_TRUE((*early)->Write("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string ready = "ready";
  (*srv)->Serve([&ready](ServerRequest& req, ResponseWriter& w) {
    w.headers().Set("Connection", "close");
    (void)w.Write(ready + " " + req.path);
  });
  std::string out = ReadToClose(**early, 30s);
  EXPECT_TRUE(out.ends_with("\r\n\r\nready /first")) << out;
  EXPECT_EQ(out.find("/second"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
}

TEST(Http, TakeOverKeepsTheBytesAlreadyRead) {
  auto srv = Serve([](ServerRequest& req, ResponseWriter& w) {
    // The server may have read "early" together with the head. The connection handed over must
    // return those bytes first, or the echo would lose them.
    auto c = w.TakeOver();
    ASSERT_TRUE(c);
    (*c)->SetDeadline(std::nullopt);
    // Echo everything that follows the head, the early bytes included.
    ASSERT_TRUE((*c)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"));
    char buf[1024];
    for (;;) {
      // Ends when the client closes its side, which lets the handler return and the server's Close
      // finish.
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      (void)(*c)->Write(std::string_view(buf, *n));
    }
  });
  auto c = DialTCP(Ctx(), srv->Addr());
  ASSERT_TRUE(c);
  // The head and the first stream bytes in one write.
  ASSERT_TRUE((*c)->Write("GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly"));
  std::string ahead;
  auto head = ReadResponseHead(**c, 4096, ahead);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->status, 101);
  EXPECT_EQ(head->headers.Get("upgrade"), "echo");
  // Bytes read past the end of the head land in ahead, which may hold none, some or all of the
  // echo. The loop reads on until the 5 bytes of "early" are there.
  std::string got = ahead;
  char buf[64];
  while (got.size() < 5) {
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "early");
  ASSERT_TRUE((*c)->Write("later"));
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "later");
  (*c)->Close();
  srv->Close();  // waits for the handler, which ends with the stream
}

// Names under ".test" stand for 127.0.0.1, so that nothing is looked up
// outside the machine and loopback's exemption from proxies does not apply.
Dialer LocalNames() {
  return [](const Ctx& ctx, std::string_view addr) {
    auto hp = SplitHostPort(addr);
    if (hp && hp->first.ends_with(".test")) return DialTCP(ctx, "127.0.0.1:" + hp->second);
    return DialTCP(ctx, addr);
  };
}

// A loopback forward proxy: CONNECT tunnels and absolute-form requests,
// with optional Basic credentials.
std::unique_ptr<HttpServer> ForwardProxy(std::string need_auth, std::atomic<int>& used) {
  return Serve([need_auth, &used](ServerRequest& req, ResponseWriter& w) {
    // Counted before the credentials are checked, so refused requests count too.
    used++;
    // An empty need_auth turns the check off. Otherwise the whole header value must match, scheme
    // included.
    if (!need_auth.empty() && req.headers.Get("Proxy-Authorization") != need_auth) {
      w.WriteHeader(407);
      return;
    }
    if (req.method == "CONNECT") {
      // Dials the target before taking the connection over, while a failure can still be answered
      // with an ordinary 502.
      auto up = LocalNames()(Ctx(), req.host);
      if (!up) {
        w.WriteHeader(502);
        return;
      }
      auto c = w.TakeOver();
      ASSERT_TRUE(c);
      (*c)->SetDeadline(std::nullopt);
      // After the take-over the handler writes the status line itself, and what follows on the
      // connection belongs to the tunnel.
      ASSERT_TRUE((*c)->Write("HTTP/1.1 200 Connection Established\r\n\r\n"));
      ConnPtr down = std::move(*c);
      ConnPtr upc = std::move(*up);
      // One thread per direction: this one copies client to target, while the handler's own thread
      // copies target to client. When the client finishes, only the write side towards the target
      // is closed, so the rest of its answer can still come back.
      std::thread t([&] {
        char b[8192];
        for (;;) {
          auto n = down->Read(b, sizeof b);
          if (!n || *n == 0 || !upc->Write(std::string_view(b, *n))) break;
        }
        (void)upc->CloseWrite();
      });
      char b[8192];
      for (;;) {
        auto n = upc->Read(b, sizeof b);
        if (!n || *n == 0 || !down->Write(std::string_view(b, *n))) break;
      }
      // Must come before the join: the other thread may be blocked reading from down, and closing
      // it ends that read.
      down->Close();
      t.join();
      return;
    }
    // Absolute form: forward with the client.
    auto u = ParseUrl(req.target);
    // A plain proxy request carries the full URL as its target; a bare path such as "/far" has no
    // scheme and fails here.
    ASSERT_TRUE(u && !u->scheme.empty()) << req.target;
    HttpClient c({.dial = LocalNames()});
    // Builds a fresh request from method and target only, so the client's headers, proxy
    // credentials among them, and its body are not passed on.
    auto r = c.Do(Ctx(), *NewRequest(req.method, req.target));
    if (!r) {
      w.WriteHeader(502);
      return;
    }
    w.WriteHeader((*r)->status);
    (void)w.Write("via proxy: " + *(*r)->ReadAll());
  });
}

TEST(Http, GoesThroughProxies) {
  auto origin = Serve([](ServerRequest& req, ResponseWriter& w) { (void)w.Write("origin " + req.path); });
  std::atomic<int> used{0};
  auto proxy = ForwardProxy(BasicAuth("alice", "s3cret"), used);
  std::string port = std::to_string(origin->Port());
  ProxySettings s;
  s.http_proxy = "http://alice:s3cret@" + proxy->Addr();
  HttpClient client({.dial = LocalNames(), .proxy = MakeProxyFunc(s)});

  auto r = client.Do(Ctx(), Req("GET", "http://127.0.0.1:" + port + "/direct"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*(*r)->ReadAll(), "origin /direct");
  EXPECT_EQ(used.load(), 0);  // loopback is never proxied

  r = client.Do(Ctx(), Req("GET", "http://origin.test:" + port + "/far"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*(*r)->ReadAll(), "via proxy: origin /far");
  // Together with the "via proxy: " prefix, which only the proxy adds, this shows that one request
  // took the detour.
  EXPECT_EQ(used.load(), 1);

  ProxySettings wrong = s;
  wrong.http_proxy = "http://alice:nope@" + proxy->Addr();
  HttpClient refused({.dial = LocalNames(), .proxy = MakeProxyFunc(wrong)});
  r = refused.Do(Ctx(), Req("GET", "http://origin.test:" + port + "/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status, 407);  // plain http: the proxy's answer is the answer
}

TEST(Http, HttpsThroughAConnectProxy) {
  auto ca = std::move(*TestCA::New());
  // The certificate is issued for the name in the URL, not for the loopback address dialled, so
  // the client must check it against origin.test.
  auto cert = *ca->Issue({.dns_names = {"origin.test"}});
  auto tls = *TlsServerConfig::Make({.cert_pem = cert.cert_pem, .key_pem = cert.key_pem});
  auto target =
      Serve([](ServerRequest& req, ResponseWriter& w) { (void)w.Write("tunnelled " + req.host); }, {.tls = tls});
  std::string url = "https://origin.test:" + std::to_string(target->Port()) + "/";
  std::atomic<int> used{0};
  auto proxy = ForwardProxy(BasicAuth("bob", "pw"), used);
  auto roots = *TlsClientConfig::Make({.extra_roots = {ca->cert_pem()}});

  ProxySettings s;
  s.https_proxy = "bob:pw@" + proxy->Addr();  // no scheme: read as http://
  HttpClient client({.dial = LocalNames(), .tls = roots, .proxy = MakeProxyFunc(s)});
  auto r = client.Do(Ctx(), Req("GET", url));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*(*r)->ReadAll(), "tunnelled origin.test:" + std::to_string(target->Port()));
  // The proxy sees a single CONNECT; the GET travels inside the tunnel and is not counted.
  EXPECT_EQ(used.load(), 1);

  s.https_proxy = "http://bob:wrong@" + proxy->Addr();
  HttpClient refused({.dial = LocalNames(), .tls = roots, .proxy = MakeProxyFunc(s)});
  r = refused.Do(Ctx(), Req("GET", url));
  // Unlike plain http, where the 407 is returned as the answer, a refused CONNECT leaves no tunnel
  // to the origin, so the call itself fails.
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kProxy);
  EXPECT_NE(r.error().Text().find("407 Proxy Authentication Required"), std::string::npos) << r.error().Text();
  // The error text must not give away the password from the proxy URL.
  EXPECT_EQ(r.error().Text().find("wrong"), std::string::npos);

  // A proxy that is not there.
  auto gone = Listener::Listen("127.0.0.1:0");
  // Port 0 lets the system pick a free port. The address is copied before the listener is
  // released, leaving a port where nothing listens and a dial is refused.
  std::string gone_addr = (*gone)->Addr();
  gone->reset();
  s.https_proxy = "http://" + gone_addr;
  HttpClient down({.dial = LocalNames(), .tls = roots, .proxy = MakeProxyFunc(s)});
  r = down.Do(Ctx(), Req("GET", url));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("proxyconnect tcp: dial tcp"), std::string::npos) << r.error().Text();
  // The kind comes from the failed dial, not kProxy, which the refused CONNECT above gave.
  EXPECT_EQ(KindOf(r.error()), Kind::kRefused);
}

}  // namespace
}  // namespace zek::net
