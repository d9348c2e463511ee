// WebSocket (RFC 6455) over any connection: the server's answer to an
// upgrade request (taking the HTTP connection over) and a small client for
// tools and tests. Messages are whole text or binary messages; pings are
// answered while reading; one reader and any number of writers may use a
// socket at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/http.h"
#include "net/server.h"

namespace zek::net {

// The peer closed the socket (a close frame, or the end of the stream).
inline const Sentinel kWebSocketClosed{"websocket: closed"};

class WebSocket {
 public:
  enum class Op : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
  struct Message {
    Op op = Op::kText;  // kText or kBinary
    std::string data;
  };

  // `client`: frames sent are masked (the client side of the protocol).
  WebSocket(ConnPtr conn, bool client);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Every message written after this must make progress within `stall`:
  // the message goes out in pieces, each with its own write deadline, so a
  // peer that reads slowly is kept and one that reads nothing for `stall`
  // fails the write with a time-out. 0: no deadline.
  void SetWriteStall(Duration stall) { stall_ = stall; }

  // Reads the next text or binary message of at most max_bytes; answers
  // pings and skips pongs on the way. A close frame is answered and gives
  // kWebSocketClosed.
  Result<Message> Read(size_t max_bytes = 1 << 20);
  Status WriteText(std::string_view data) { return WriteFrame(Op::kText, data); }
  Status WriteBinary(std::string_view data) { return WriteFrame(Op::kBinary, data); }
  Status Ping(std::string_view data = {}) { return WriteFrame(Op::kPing, data); }
  // Sends a close frame (once) and closes the connection.
  void Close(uint16_t code = 1000, std::string_view reason = {});

  Conn& conn() { return *conn_; }

 private:
  Status WriteFrame(Op op, std::string_view data);
  Status ReadFull(char* buf, size_t n);

  ConnPtr conn_;
  const bool client_;
  Duration stall_{0};
  std::mutex write_mu_;
  bool close_sent_ = false;
};

// True when the request asks to upgrade to a WebSocket (GET with Upgrade:
// websocket, Connection: upgrade, version 13 and a key).
bool IsWebSocketRequest(const ServerRequest& req);

// Answers a WebSocket request with 101 and takes the connection over. A
// request that is no valid upgrade is answered 400 and fails.
Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ServerRequest& req, ResponseWriter& w);

// Dials ws://host:port/path and performs the opening handshake with the
// given extra header fields (Origin, Cookie, ...). A refusal fails with
// "websocket: handshake: <status line>".
Result<std::unique_ptr<WebSocket>> DialWebSocket(const Ctx& ctx, std::string_view url, const Header& extra = {});

// The Sec-WebSocket-Accept value of a key.
std::string WebSocketAccept(std::string_view key);

}  // namespace zek::net
