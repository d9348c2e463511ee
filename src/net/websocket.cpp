#include "net/websocket.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "net/error.h"

namespace zek::net {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kPiece = 64 * 1024;  // bytes written under one deadline
constexpr size_t kMaxHead = 8192;

bool HeaderHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    for (const auto& part : text::Split(v, ",")) {
      if (text::EqualFoldAscii(text::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string in(key);
  in += kGuid;
  unsigned char sum[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sum);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

WebSocket::WebSocket(ConnPtr conn, bool client) : conn_(std::move(conn)), client_(client) {}

WebSocket::~WebSocket() { conn_->Close(); }

Status WebSocket::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = conn_->Read(buf + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(kWebSocketClosed);
    got += *r;
  }
  return Ok();
}

Result<WebSocket::Message> WebSocket::Read(size_t max_bytes) {
  Message msg;
  bool in_message = false;
  for (;;) {
    unsigned char h[2];
    ZEK_TRY(ReadFull(reinterpret_cast<char*>(h), 2));
    const bool fin = (h[0] & 0x80) != 0;
    const auto op = static_cast<Op>(h[0] & 0x0f);
    const bool masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7f;
    if ((h[0] & 0x70) != 0) return Fail(NewError("websocket: reserved bits set"));
    if (masked == client_) {
      return Fail(
          NewError("websocket: {}", client_ ? "masked frame from the server" : "unmasked frame from the client"));
    }
    if (len == 126) {
      unsigned char e[2];
      ZEK_TRY(ReadFull(reinterpret_cast<char*>(e), 2));
      len = (uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      unsigned char e[8];
      ZEK_TRY(ReadFull(reinterpret_cast<char*>(e), 8));
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
    }
    const bool control = (static_cast<uint8_t>(op) & 0x08) != 0;
    if (control && (len > 125 || !fin)) return Fail(NewError("websocket: malformed control frame"));
    if (!control && msg.data.size() + len > max_bytes) return Fail(NewError("websocket: message too large"));
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) ZEK_TRY(ReadFull(reinterpret_cast<char*>(key), 4));
    std::string payload(static_cast<size_t>(len), '\0');
    if (len > 0) ZEK_TRY(ReadFull(payload.data(), payload.size()));
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    switch (op) {
      case Op::kPing:
        ZEK_TRY(WriteFrame(Op::kPong, payload));
        continue;
      case Op::kPong:
        continue;
      case Op::kClose: {
        uint16_t code = 1000;
        if (payload.size() >= 2) code = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
        Close(code);
        return Fail(kWebSocketClosed);
      }
      case Op::kText:
      case Op::kBinary:
        if (in_message) return Fail(NewError("websocket: new message inside a fragmented one"));
        msg.op = op;
        msg.data = std::move(payload);
        in_message = true;
        break;
      case Op::kContinuation:
        if (!in_message) return Fail(NewError("websocket: continuation without a message"));
        msg.data += payload;
        break;
      default:
        return Fail(NewError("websocket: unknown opcode"));
    }
    if (fin) {
      if (msg.op == Op::kText && !text::ValidUTF8(msg.data)) return Fail(NewError("websocket: text is not UTF-8"));
      return msg;
    }
  }
}

Status WebSocket::WriteFrame(Op op, std::string_view data) {
  std::string head;
  head += static_cast<char>(0x80 | static_cast<uint8_t>(op));
  const uint8_t mask_bit = client_ ? 0x80 : 0;
  if (data.size() < 126) {
    head += static_cast<char>(mask_bit | data.size());
  } else if (data.size() <= 0xffff) {
    head += static_cast<char>(mask_bit | 126);
    head += static_cast<char>(data.size() >> 8);
    head += static_cast<char>(data.size() & 0xff);
  } else {
    head += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) head += static_cast<char>((uint64_t{data.size()} >> (8 * i)) & 0xff);
  }
  std::string key;
  if (client_) {
    key = RandomBytes(4);
    head += key;
  }
  std::lock_guard l(write_mu_);
  if (close_sent_) return Fail(kClosed);
  if (op == Op::kClose) close_sent_ = true;
  size_t off = 0;
  bool first = true;
  while (first || off < data.size()) {
    const size_t n = std::min(kPiece, data.size() - off);
    std::string piece = first ? head : std::string();
    first = false;
    if (client_) {
      size_t start = piece.size();
      piece.append(data.substr(off, n));
      for (size_t i = 0; i < n; ++i) piece[start + i] = static_cast<char>(piece[start + i] ^ key[(off + i) % 4]);
    } else {
      piece.append(data.substr(off, n));
    }
    if (stall_.count() > 0) conn_->SetWriteDeadline(std::chrono::steady_clock::now() + stall_);
    ZEK_TRY(conn_->Write(piece));
    off += n;
  }
  return Ok();
}

void WebSocket::Close(uint16_t code, std::string_view reason) {
  {
    // A writer blocked on a peer that reads nothing keeps the lock; then no
    // close frame is sent and closing the connection wakes that writer.
    std::unique_lock l(write_mu_, std::try_to_lock);
    if (l.owns_lock() && !close_sent_) {
      l.unlock();
      std::string payload;
      payload += static_cast<char>(code >> 8);
      payload += static_cast<char>(code & 0xff);
      payload.append(reason.substr(0, 123));
      conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      LogDropped(WriteFrame(Op::kClose, payload), "websocket: write close frame");
    }
  }
  conn_->Close();
}

bool IsWebSocketRequest(const ServerRequest& req) {
  return req.method == "GET" && HeaderHasToken(req.headers, "Upgrade", "websocket") &&
         HeaderHasToken(req.headers, "Connection", "upgrade") && req.headers.Get("Sec-WebSocket-Version") == "13" &&
         !req.headers.Get("Sec-WebSocket-Key").empty();
}

Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ServerRequest& req, ResponseWriter& w) {
  if (!IsWebSocketRequest(req)) {
    w.WriteHeader(400);
    LogDropped(w.Write("not a websocket request\n"), "websocket: write refusal");
    return Fail(NewError("websocket: not an upgrade request"));
  }
  const std::string accept = WebSocketAccept(text::TrimSpace(req.headers.Get("Sec-WebSocket-Key")));
  auto conn = ZEK_TRY(w.TakeOver());
  ZEK_TRY(
      conn->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " +
                  accept + "\r\n\r\n"));
  return std::make_unique<WebSocket>(std::move(conn), false);
}

Result<std::unique_ptr<WebSocket>> DialWebSocket(const Ctx& ctx, std::string_view url, const Header& extra) {
  auto u = ZEK_TRY(ParseUrl(url));
  if (u.scheme != "ws") return Fail(Errorf("websocket: unsupported scheme {}", u.scheme));
  auto conn = ZEK_TRY(DialTCP(ctx, u.HostPort()));
  const std::string key = Base64Encode(RandomBytes(16));
  std::string req = "GET " + u.RequestURI() + " HTTP/1.1\r\nHost: " + u.host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: " +
                    key + "\r\n";
  for (const auto& [k, v] : extra.All()) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) return Fail(Errorf("websocket: invalid header field {}", k));
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ZEK_TRY(conn->Write(req));
  std::string head;
  size_t end = std::string::npos;
  char buf[4096];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead) return Fail(NewError("websocket: handshake answer too long"));
    size_t n = ZEK_TRY(conn->Read(buf, sizeof buf));
    if (n == 0) return Fail(NewError("websocket: handshake: connection closed"));
    head.append(buf, n);
  }
  std::string rest = head.substr(end + 4);
  head.resize(end);
  const std::string status_line = head.substr(0, head.find("\r\n"));
  if (!text::HasPrefix(status_line, "HTTP/1.1 101")) return Fail(Errorf("websocket: handshake: {}", status_line));
  bool accepted = false;
  for (const auto& line : text::Split(head, "\r\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (text::EqualFoldAscii(text::TrimSpace(std::string_view(line).substr(0, colon)), "Sec-WebSocket-Accept") &&
        text::TrimSpace(std::string_view(line).substr(colon + 1)) == WebSocketAccept(key)) {
      accepted = true;
    }
  }
  if (!accepted) return Fail(NewError("websocket: handshake: wrong accept key"));
  conn->SetDeadline(std::nullopt);
  return std::make_unique<WebSocket>(WithPrefix(std::move(conn), std::move(rest)), true);
}

}  // namespace zek::net
