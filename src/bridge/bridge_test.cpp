/*
 * Runs real bridges on loopback ports and checks from the page's side what comes back: status
 * codes, header fields, bodies and the order of events. Fixture starts a bridge on a temporary
 * data directory and spends a one-time URL on the session cookie, which its Call and Events
 * helpers then present. Raw sends header fields exactly as a case spells them, so a request can
 * differ from an accepted one in a single field. Tests of limits pass their own options, and state
 * that the server's threads change in their own time is polled with Eventually.
 */
#include "bridge/bridge.h"

#include "bridge/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "net/conn.h"
#include "net/websocket.h"
#include "testing/testing.h"

namespace zek::bridge {
namespace {

using namespace std::chrono_literals;

// One request written as given (so that Host, Origin and Cookie are exactly
// what the case wants).
RawReply Raw(uint16_t port, std::string_view method, std::string_view path, const std::vector<std::string>& fields,
             std::string_view body = {}) {
  auto [ctx, cancel] = WithTimeout(Ctx(), 30s);
  auto r = RawRequest(ctx, port, method, path, fields, body);
  // A failed request is recorded but does not end the test: the caller gets an empty reply and
  // goes on. The error text is read only on failure, as the streamed part of an expectation is not
  // evaluated otherwise.
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : RawReply{};
}

// dir is declared before bridge, so it is destroyed after it and the data directory outlives the
// server using it.
struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<Bridge> bridge;
  std::string host, origin, cookie;

  // DataDir, Call and the two page files are set here whatever o holds; the limits in o are kept.
  // A call meant for the bridge must therefore come through the first parameter.
  explicit Fixture(CallFunc call = nullptr, BridgeOptions o = {}) {
    o.DataDir = dir.path();
    o.Files["/"] = {"text/html; charset=utf-8", "<!doctype html><p>page</p>"};
    o.Files["/assets/a.js"] = {"text/javascript", "export {};"};
    // The default call echoes its id and arguments as one JSON array: id 7 with "[]" gives
    // "[7,[]]".
    o.Call = call ? std::move(call) : [](const Ctx&, uint32_t id, std::string_view args) -> Result<std::string> {
      return "[" + std::to_string(id) + "," + std::string(args) + "]";
    };
    auto b = Bridge::Start(std::move(o));
    EXPECT_TRUE(b) << b.error().Text();
    bridge = std::move(*b);
    // The order matters: host needs the bound port, and SessionCookie sends host, so cookie comes
    // last.
    host = "Host: 127.0.0.1:" + std::to_string(bridge->Port());
    origin = "Origin: " + bridge->Origin();
    cookie = "Cookie: " + SessionCookie();
  }

  // Opens a one-time URL and returns the cookie it sets ("name=value").
  std::string SessionCookie() {
    // The URL is absolute; cutting off the origin leaves the path and query that belong in the
    // request line.
    std::string url = bridge->OneTimeURL();
    auto r = Raw(bridge->Port(), "GET", url.substr(bridge->Origin().size()), {host});
    EXPECT_EQ(r.Status, 303);
    std::string set = r.Headers.Get("Set-Cookie");
    // Keeps what stands before the first attribute: "zek_session=ab; Path=/" becomes
    // "zek_session=ab".
    return set.substr(0, set.find(';'));
  }

  RawReply Call(uint32_t id, std::string_view args) {
    return Raw(bridge->Port(), "POST", "/call/" + std::to_string(id), {host, origin, cookie}, args);
  }

  Result<std::unique_ptr<net::WebSocket>> Events() {
    net::Header h;
    h.Add("Origin", bridge->Origin());
    // The stored line is a whole header field; 8 is the length of "Cookie: ", so only the value is
    // passed on.
    h.Add("Cookie", cookie.substr(8));
    return net::DialWebSocket(Ctx(), "ws://127.0.0.1:" + std::to_string(bridge->Port()) + "/events", h);
  }
};

TEST(Bridge, OneTimeURLSetsTheSessionCookieOnce) {
  Fixture f;
  std::string url = f.bridge->OneTimeURL();
  ASSERT_TRUE(url.starts_with(f.bridge->Origin() + "/_zek/open?t="));
  // The 2 skips "t=" itself; 64 hex digits of 4 bits each make the 256 bits.
  EXPECT_EQ(url.size() - url.find("t=") - 2, 64u);  // 256 bits in hex
  std::string path = url.substr(f.bridge->Origin().size());
  auto first = Raw(f.bridge->Port(), "GET", path, {f.host});
  EXPECT_EQ(first.Status, 303);
  EXPECT_EQ(first.Headers.Get("Location"), "/");
  std::string set = first.Headers.Get("Set-Cookie");
  EXPECT_NE(set.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << set;
  // The same ticket again: the first use consumed it.
  EXPECT_EQ(Raw(f.bridge->Port(), "GET", path, {f.host}).Status, 403);

  auto page = Raw(f.bridge->Port(), "GET", "/", {f.host, "Cookie: " + set.substr(0, set.find(';'))});
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Body, "<!doctype html><p>page</p>");
  EXPECT_EQ(page.Headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(Bridge, EveryRequestIsChecked) {
  Fixture f;
  const std::string port = std::to_string(f.bridge->Port());
  {
    // A ticket past its life opens nothing.
    testing::TempDir dir;
    // With a life of 1ns the ticket has run out before the request can arrive. No call is made
    // here, so Call may stay null.
    auto g = Bridge::Start({.DataDir = dir.path(), .Call = nullptr, .TicketLife = 1ns});
    ASSERT_TRUE(g);
    std::string url = (*g)->OneTimeURL();
    EXPECT_EQ(
        Raw((*g)->Port(), "GET", url.substr((*g)->Origin().size()), {"Host: 127.0.0.1:" + std::to_string((*g)->Port())})
            .Status,
        403);
  }

  // fields holds complete header lines, and want is the HTTP status.
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::vector<std::string> fields;
    int want;
  };
  // Most refusals take an accepted request and spoil one thing, so the status can be put down to
  // that thing. The event case carries full upgrade fields for this reason, and the unissued
  // ticket has the right length and hex digits. 4294967296 is 2^32, one more than a uint32_t
  // holds, so that id names no method and gives 404 although the access fields are right.
  const Case cases[] = {
      {"page", "GET", "/", {f.host, f.cookie}, 200},
      {"asset", "GET", "/assets/a.js", {f.host, f.cookie}, 200},
      {"unknown file", "GET", "/nope", {f.host, f.cookie}, 404},
      {"page without cookie", "GET", "/", {f.host}, 403},
      {"page with a wrong cookie", "GET", "/", {f.host, "Cookie: zek_session=00"}, 403},
      {"page for localhost", "GET", "/", {"Host: localhost:" + port, f.cookie}, 403},
      {"page for another port", "GET", "/", {"Host: 127.0.0.1:1", f.cookie}, 403},
      {"call", "POST", "/call/7", {f.host, f.origin, f.cookie}, 200},
      {"call without origin", "POST", "/call/7", {f.host, f.cookie}, 403},
      {"call from a foreign origin", "POST", "/call/7", {f.host, "Origin: http://evil.example", f.cookie}, 403},
      {"call from another port", "POST", "/call/7", {f.host, "Origin: http://127.0.0.1:1", f.cookie}, 403},
      {"call for localhost", "POST", "/call/7", {"Host: localhost:" + port, f.origin, f.cookie}, 403},
      {"call without cookie", "POST", "/call/7", {f.host, f.origin}, 403},
      {"call by GET", "GET", "/call/7", {f.host, f.origin, f.cookie}, 405},
      {"call of a bad id", "POST", "/call/4294967296", {f.host, f.origin, f.cookie}, 404},
      {"events from a foreign origin",
       "GET",
       "/events",
       {f.host, "Origin: http://evil.example", f.cookie, "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       403},
      {"a ticket that was never issued", "GET", "/_zek/open?t=" + std::string(64, 'a'), {f.host}, 403},
  };
  for (const auto& c : cases) {
    auto r = Raw(f.bridge->Port(), c.method, c.path, c.fields, "[]");
    // "[]" is the empty argument list of the calls; RawRequest announces a body length only for
    // POST.
    EXPECT_EQ(r.Status, c.want) << c.name;
    // Refusals and errors must forbid caching just as the served pages do.
    EXPECT_EQ(r.Headers.Get("Cache-Control"), "no-store") << c.name;
  }
}

// Reads a connection until the server closes it (what it sent), or fails
// when the server keeps it open past the limit.
Result<std::string> ReadToClose(net::Conn& c, Duration limit) {
  // The deadline is one point in time for the whole loop, so a server that trickles bytes cannot
  // extend it.
  c.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::string out;
  char buf[4096];
  for (;;) {
    // Running into the deadline returns an error from here; only an orderly close, a read of 0
    // bytes, counts as success.
    auto n = ZEK_TRY(c.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<net::ConnPtr> Dial(uint16_t port) { return net::DialTCP(Ctx(), "127.0.0.1:" + std::to_string(port)); }

// Another local user's connections cost the page nothing: beyond the bound
// they are closed as they come, a refused request ends its connection,
// and one that sends nothing is closed after AuthLimit.
TEST(Bridge, ConnectionsAreBoundedAndRefusalsEndThem) {
  // The long AuthLimit keeps the two silent connections in their places. With a short one they
  // could be closed first and the third would be let in.
  Fixture f(nullptr, {.MaxConnections = 2, .AuthLimit = std::chrono::minutes(10)});
  const uint16_t port = f.bridge->Port();
  // Holding the connections here keeps them open until clear() below.
  std::vector<net::ConnPtr> idle;
  for (int i = 0; i < 2; ++i) {
    auto c = Dial(port);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  auto over = Dial(port);
  ASSERT_TRUE(over);
  auto got = ReadToClose(**over, 20s);
  ASSERT_TRUE(got) << "the connection over the bound was kept: " << got.error().Text();
  // Nothing is sent before the close, not even a 403.
  EXPECT_EQ(*got, "");
  idle.clear();
  // The two end on the server's side in their own time.
  ASSERT_TRUE(testing::Eventually([&] {
    // RawRequest is used directly because Raw would record a test failure for each attempt made
    // before a place is free; here such an attempt only counts as not yet 200.
    return RawRequest(Ctx(), port, "GET", "/", {f.host, f.cookie}).value_or(RawReply{}).Status == 200;
  }));

  // A refusal closes: the request behind it on the same connection is
  // never read.
  Fixture g;
  auto c = Dial(g.bridge->Port());
  ASSERT_TRUE(c);
  // Both requests go out in one write. The first lacks the cookie; the second has it and would get
  // 200 if it were read, so a missing 200 shows that the refusal ended the connection.
  ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\n" + g.host + "\r\n\r\nGET / HTTP/1.1\r\n" + g.host + "\r\n" + g.cookie +
                          "\r\n\r\n"));
  got = ReadToClose(**c, 20s);
  ASSERT_TRUE(got) << "a refused connection was kept: " << got.error().Text();
  EXPECT_TRUE(got->starts_with("HTTP/1.1 403 ")) << *got;
  EXPECT_EQ(got->find("HTTP/1.1 200"), std::string::npos) << *got;

  Fixture quick(nullptr, {.AuthLimit = 200ms});
  auto silent = Dial(quick.bridge->Port());
  ASSERT_TRUE(silent);
  // The 5s limit is generous against 200ms, and a connection still open by then makes the read
  // fail.
  got = ReadToClose(**silent, 5s);
  ASSERT_TRUE(got) << "a silent connection outlived AuthLimit: " << got.error().Text();
  EXPECT_EQ(*got, "");
}

// Everything a request reads is in place before the first one is served:
// a request that comes between Listen and Serve waits, and is answered by
// the complete bridge.
TEST(Bridge, ListenCompletesTheBridgeBeforeServing) {
  testing::TempDir dir;
  auto b = Bridge::Listen({.DataDir = dir.path(), .Call = nullptr});
  ASSERT_TRUE(b) << b.error().Text();
  const uint16_t port = (*b)->Port();
  // Tickets can be issued before Serve, as the origin and port are known once Listen returns.
  const std::string url = (*b)->OneTimeURL();
  RawReply early;
  // The request may reach the port before or after Serve runs, and both orders must give 303.
  // early is read only after the join.
  std::thread t([&] {
    early = Raw(port, "GET", url.substr((*b)->Origin().size()), {"Host: 127.0.0.1:" + std::to_string(port)});
  });
  ASSERT_TRUE((*b)->Serve());
  t.join();
  EXPECT_EQ(early.Status, 303);
  EXPECT_NE(early.Headers.Get("Set-Cookie").find("zek_session="), std::string::npos);
}

TEST(Bridge, CallsCarryResultsAndErrorsWhole) {
  // The ids select the shapes of an answer: a JSON result, no result, an error of several lines,
  // an error with a byte that is not UTF-8, and the arguments returned unchanged.
  Fixture f([](const Ctx&, uint32_t id, std::string_view args) -> Result<std::string> {
    switch (id) {
      case 1:
        return std::string(R"({"a":[1,2]})");
      case 2:
        return std::string();
      case 3:
        return Fail(NewError("ZEK_INVALID_ARGUMENT: first line\nsecond line\n\tthird"));
      case 4:
        return Fail(NewError("bad \xff byte"));
      default:
        return std::string(args);
    }
  });
  struct Case {
    uint32_t id;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {1, "[]", R"({"result":{"a":[1,2]}})"},
      {2, "[]", "{}"},
      {3, "[]", R"({"error":"ZEK_INVALID_ARGUMENT: first line\nsecond line\n\tthird"})"},
      {4, "[]", R"({"error":"bad \ufffd byte"})"},
      {5, R"(["x",1])", R"({"result":["x",1]})"},
  };
  for (const auto& c : cases) {
    auto r = f.Call(c.id, c.args);
    // A call that fails still answers 200; its error travels in the body.
    EXPECT_EQ(r.Status, 200) << c.id;
    EXPECT_EQ(r.Body, c.want) << c.id;
    EXPECT_EQ(r.Headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Bridge, CallsRunAtOnceAndEndOnlyWithTheBridge) {
  // Everything the call captures is declared before the fixture, so it is destroyed after the
  // bridge whose threads use it.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<bool> ctx_ended{false};
  testing::Notification waiting;
  Fixture f([&](const Ctx& ctx, uint32_t id, std::string_view) -> Result<std::string> {
    if (id == 1) {
      // Two calls that each wait for the other: they only both finish when
      // the bridge runs them at the same time.
      std::unique_lock l(mu);
      // The first call raises inside to 1 and waits; the second raises it to 2 and wakes it, and
      // both return true. Served one after the other, the first would wait out its 20s and return
      // false.
      ++inside;
      cv.notify_all();
      bool met = cv.wait_for(l, 20s, [&] { return inside >= 2; });
      return std::string(met ? "true" : "false");
    }
    // Signals that the call is running before it blocks, so the test closes the bridge during the
    // call and not before it.
    waiting.Notify();
    ctx.Wait();
    ctx_ended = true;
    return std::string("null");
  });
  RawReply a, b;
  std::thread ta([&] { a = f.Call(1, "[]"); });
  std::thread tb([&] { b = f.Call(1, "[]"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.Body, R"({"result":true})");
  EXPECT_EQ(b.Body, R"({"result":true})");

  // A call's context ends only when the bridge closes.
  // (Its answer may be cut by the close.)
  std::thread tc([&] {
    (void)RawRequest(Ctx(), f.bridge->Port(), "POST", "/call/2", {f.host, f.origin, f.cookie}, "[]");
  });
  ASSERT_TRUE(waiting.WaitFor(20s));
  EXPECT_FALSE(ctx_ended);
  // Close ends the context, which releases Wait, and then waits for the server's threads;
  // ctx_ended can be checked once both are done.
  f.bridge->Close();
  tc.join();
  EXPECT_TRUE(ctx_ended);
}

TEST(Bridge, EventsArriveInOrderAsValidText) {
  Fixture f;
  auto ws = f.Events();
  ASSERT_TRUE(ws) << ws.error().Text();
  // Emit queues only on connections that are open at that moment, so the events must wait until
  // the server counts this one.
  ASSERT_TRUE(testing::Eventually([&] { return f.bridge->EventConnections() == 1; }));
  f.bridge->Emit("term:out", "{\"data\":\"a\xff\xfe b\"}");
  f.bridge->Emit("accounts:changed", "");
  // With the two before them these make 102 events, below the default queue of 1024.
  for (int i = 0; i < 100; ++i) f.bridge->Emit("seq", std::to_string(i));
  auto m1 = (*ws)->Read();
  ASSERT_TRUE(m1);
  // Each of the two bad bytes becomes its own U+FFFD, EF BF BD in UTF-8.
  EXPECT_EQ(m1->data, "{\"name\":\"term:out\",\"data\":{\"data\":\"a\xef\xbf\xbd\xef\xbf\xbd b\"}}");
  auto m2 = (*ws)->Read();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->data, R"({"name":"accounts:changed","data":null})");
  for (int i = 0; i < 100; ++i) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, R"({"name":"seq","data":)" + std::to_string(i) + "}");
  }
  // Without a cookie there is no event socket.
  net::Header h;
  h.Add("Origin", f.bridge->Origin());
  EXPECT_FALSE(net::DialWebSocket(Ctx(), "ws://127.0.0.1:" + std::to_string(f.bridge->Port()) + "/events", h));
}

TEST(Bridge, APageThatReadsNothingIsDroppedAndTheQueueStaysBounded) {
  BridgeOptions o;
  o.StallLimit = 300ms;
  // About 15 of the 16 KiB events below fill 256 KiB, so the byte bound is reached well before 64
  // events. o is copied into the fixture, as the peak check needs it again.
  o.QueueBytes = 256 * 1024;
  o.QueueEvents = 64;
  Fixture f(nullptr, o);
  auto stalled = f.Events();  // never read
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(testing::Eventually([&] { return f.bridge->EventConnections() == 1; }));
  const std::string payload = "\"" + std::string(16 * 1024, 'x') + "\"";
  // 64 MiB of events: far more than the socket buffers and the queue hold.
  std::thread producer([&] {
    for (int i = 0; i < 4096; ++i) f.bridge->Emit("term:out", payload);
  });
  // The producer can finish only if dropping the stalled page releases an Emit that waits on its
  // full queue.
  producer.join();
  EXPECT_TRUE(testing::Eventually([&] { return f.bridge->EventConnections() == 0; }));
  // The peak may pass the bound by one event: the payload plus its wrapping, which is 27 bytes for
  // "term:out" and fits in the 64.
  EXPECT_LE(f.bridge->QueuePeak(), o.QueueBytes + payload.size() + 64);

  // The page reconnects and hears what comes next.
  auto again = f.Events();
  ASSERT_TRUE(again);
  ASSERT_TRUE(testing::Eventually([&] { return f.bridge->EventConnections() == 1; }));
  f.bridge->Emit("after", "1");
  auto m = (*again)->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"name":"after","data":1})");
}

TEST(Bridge, KeepsItsPortAndRenewsTheURLFile) {
  testing::TempDir dir;
  BridgeOptions o;
  o.DataDir = dir.path();
  o.URLFile = dir / "url";
  o.Call = [](const Ctx&, uint32_t, std::string_view) -> Result<std::string> { return std::string(); };
  o.Files["/"] = {"text/html", "x"};
  uint16_t port = 0;
  {
    // The scope destroys this bridge at its end, which frees the port for the next start.
    auto b = Bridge::Start(o);
    ASSERT_TRUE(b);
    port = (*b)->Port();
    EXPECT_EQ(testing::ReadFile(dir / "webview/port"), std::to_string(port) + "\n");
    EXPECT_EQ(testing::ModeOf(dir / "webview"), 0700u);
    // The file is written by the running bridge, so it may not be there yet when Start returns.
    ASSERT_TRUE(testing::Eventually([&] { return !testing::ReadFile(dir / "url").empty(); }));
    EXPECT_EQ(testing::ModeOf(dir / "url"), 0600u);
    std::string url = std::string(text::TrimSpace(testing::ReadFile(dir / "url")));
    std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(Raw(port, "GET", url.substr((*b)->Origin().size()), {host}).Status, 303);
    // Using the ticket makes the bridge replace the file, and the new URL must work as well.
    ASSERT_TRUE(testing::Eventually([&] { return text::TrimSpace(testing::ReadFile(dir / "url")) != url; }));
    std::string next = std::string(text::TrimSpace(testing::ReadFile(dir / "url")));
    EXPECT_EQ(Raw(port, "GET", next.substr((*b)->Origin().size()), {host}).Status, 303);
  }
  {
    auto b = Bridge::Start(o);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->Port(), port);
    // While the kept port is taken, another one is chosen and kept.
    auto c = Bridge::Start(o);
    ASSERT_TRUE(c);
    EXPECT_NE((*c)->Port(), port);
    // The kept port is now that of the later bridge, although the first one still runs.
    EXPECT_EQ(testing::ReadFile(dir / "webview/port"), std::to_string((*c)->Port()) + "\n");
  }
}

}  // namespace
}  // namespace zek::bridge
