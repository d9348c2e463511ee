/*
 * Runs the WebSocket server and client against each other over real connections. An echo server
 * takes over each upgraded connection, sends messages back until a read or write fails, and leaves
 * the text of a failed read under a mutex for the test thread. The tests drive it with the
 * library's own client for ordinary traffic, and with bytes written by hand on a TCP connection
 * for frames it must refuse. A separate server writes without end to a client that reads nothing.
 */
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/error.h"
#include "testing/testing.h"

namespace zek::net {
namespace {

using namespace std::chrono_literals;

TEST(WebSocket, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A server that echoes every message and records how the session ended.
struct EchoServer {
  // Declared first and so destroyed last, after `mu`, `ended` and `done`; leaving the close to its
  // own destructor would be too late for handlers still using those.
  std::unique_ptr<HttpServer> server;
  std::mutex mu;
  // Guarded by `mu`. Set when a read fails; a failed write ends the session without touching it.
  std::string ended;
  testing::Notification done;

  EchoServer() {
    auto s = HttpServer::Start({}, [this](ServerRequest& req, ResponseWriter& w) {
      auto ws = AcceptWebSocket(req, w);
      if (!ws) return;
      for (;;) {
        auto m = (*ws)->Read(1 << 22);
        if (!m) {
          std::lock_guard l(mu);
          ended = m.error().Text();
          break;
        }
        auto st = m->op == WebSocket::Op::kText ? (*ws)->WriteText(m->data) : (*ws)->WriteBinary(m->data);
        if (!st) break;
      }
      // Comes after `ended` is stored, so a test that has waited sees the final text. A refused
      // upgrade returns earlier and does not notify.
      done.Notify();
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  // The server's threads use the members above: they are joined before
  // the members go.
  ~EchoServer() {
    if (server) server->Close();
  }
  std::string Url() const { return "ws://" + server->Addr() + "/ws"; }
};

TEST(WebSocket, MessagesOfEverySizeRoundTrip) {
  EchoServer es;
  auto ws = DialWebSocket(Ctx(), es.Url());
  ASSERT_TRUE(ws) << ws.error().Text();
  // Lengths around the 7-bit, 16-bit and 64-bit length forms, and one
  // written in several pieces.
  for (size_t n : {0u, 125u, 126u, 65535u, 65536u, 300000u}) {
    std::string text(n, 'x');
    // A running alphabet instead of one repeated letter, so a piece out of place usually changes
    // the text: index 25 holds 'z' and index 26 holds 'a' again.
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE((*ws)->WriteText(text));
    auto back = (*ws)->Read(1 << 22);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->op, WebSocket::Op::kText);
    EXPECT_EQ(back->data, text) << n;
  }
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  ASSERT_TRUE((*ws)->WriteBinary(std::string("\x00\xff\xfe", 3)));
  auto bin = (*ws)->Read();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->op, WebSocket::Op::kBinary);
  EXPECT_EQ(bin->data, std::string("\x00\xff\xfe", 3));
  // A ping is answered on the way, not handed to the reader.
  ASSERT_TRUE((*ws)->Ping("p"));
  ASSERT_TRUE((*ws)->WriteText("after ping"));
  auto after = (*ws)->Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "after ping");

  (*ws)->Close();
  // The wait must come before the lock: the handler needs `mu` to store its text and would block
  // if the test held it.
  ASSERT_TRUE(es.done.WaitFor(10s));
  std::lock_guard l(es.mu);
  EXPECT_EQ(es.ended, "websocket: closed");
}

TEST(WebSocket, RefusesWhatTheProtocolForbids) {
  EchoServer es;
  struct Case {
    const char* name;
    std::string frame;
    const char* want;
  };
  const Case cases[] = {
      {"unmasked client frame", std::string("\x81\x02hi", 4), "unmasked frame"},
      {"reserved bits", std::string("\xc1\x80\0\0\0\0", 6), "reserved bits"},
      {"long control frame", std::string("\x89\xfe\x00\x80\0\0\0\0", 8), "malformed control frame"},
      {"continuation first", std::string("\x80\x80\0\0\0\0", 6), "continuation without a message"},
      {"invalid UTF-8 text", std::string("\x81\x81\0\0\0\0\xff", 7), "not UTF-8"},
  };
  for (const auto& c : cases) {
    auto conn = DialTCP(Ctx(), es.server->Addr());
    ASSERT_TRUE(conn);
    // The frame travels in the same write as the request, so the server may receive its bytes
    // together with the head and must not lose them in the takeover.
    ASSERT_TRUE(
        (*conn)->Write("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                       c.frame));
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::string got;
    char buf[512];
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << c.name;
    // The text is stored on a server thread, so the check is repeated, with the lock taken afresh
    // each time to let the handler in between.
    ASSERT_TRUE(testing::Eventually([&] {
      std::lock_guard l(es.mu);
      return es.ended.find(c.want) != std::string::npos;
    })) << c.name
        << ": " << es.ended;
    std::lock_guard l(es.mu);
    // The cases share one server, so a text left here could satisfy the next case too early.
    es.ended.clear();
  }
}

TEST(WebSocket, PlainRequestIsRefused) {
  EchoServer es;
  HttpClient client;
  auto c = client.Do(Ctx(), *NewRequest("GET", "http://" + es.server->Addr() + "/ws"));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->status, 400);
  auto ws = DialWebSocket(Ctx(), "ws://127.0.0.1:1/ws");
  EXPECT_FALSE(ws);
}

TEST(WebSocket, AWriterToAPeerThatReadsNothingTimesOut) {
  testing::Notification wrote_failed;
  Error failure;
  auto s = HttpServer::Start({}, [&](ServerRequest& req, ResponseWriter& w) {
    auto ws = AcceptWebSocket(req, w);
    if (!ws) return;
    (*ws)->SetWriteStall(200ms);
    const std::string chunk(1 << 20, 'z');
    // The first writes can succeed by filling the socket buffers. Once these are full no piece
    // moves on, and the write fails after the stall time.
    for (;;) {
      auto st = (*ws)->WriteText(chunk);
      if (!st) {
        failure = st.error();
        break;
      }
    }
    wrote_failed.Notify();
  });
  ASSERT_TRUE(s);
  auto ws = DialWebSocket(Ctx(), "ws://" + (*s)->Addr() + "/");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(wrote_failed.WaitFor(30s));
  EXPECT_TRUE(IsTimeout(failure)) << failure.Text();
  (*ws)->Close();
  (*s)->Close();
}

}  // namespace
}  // namespace zek::net
