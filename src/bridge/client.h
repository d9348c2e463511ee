// A client of the page's bridge, as the page uses it: it opens a one-time
// URL to get the session cookie, then calls methods by id and listens to
// the event socket with the page's Origin. For tools and tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/http.h"
#include "net/websocket.h"

namespace zek::bridge {

// An answer to a raw request.
struct RawReply {
  int Status = 0;
  net::Header Headers;
  std::string Body;
};

// Sends one request exactly as given (the request line, the given header
// fields, "Connection: close" and, for POST, a Content-Length) to
// 127.0.0.1:port and reads the answer to its end.
Result<RawReply> RawRequest(const Ctx& ctx, uint16_t port, std::string_view method, std::string_view path,
                            const std::vector<std::string>& fields, std::string_view body = {});

// What a call gave: the result's JSON text (empty for a method without
// result) or the error text the core sent.
struct CallAnswer {
  bool Failed = false;
  std::string Result;
  std::string Error;
};

class BridgeClient {
 public:
  // Opens the one-time URL ("http://127.0.0.1:<port>/..."), keeping the
  // cookie it sets; a refusal fails with "bridge: HTTP <status>".
  static Result<BridgeClient> Open(const Ctx& ctx, std::string_view one_time_url);

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  // "name=value" of the session cookie.
  const std::string& Cookie() const { return cookie_; }

  // Calls a method by id with the arguments as a JSON array text. A refused
  // request fails with "bridge: HTTP <status>".
  Result<CallAnswer> Call(const Ctx& ctx, uint32_t method, std::string_view args) const;
  // Opens the event socket.
  Result<std::unique_ptr<net::WebSocket>> Events(const Ctx& ctx) const;

 private:
  uint16_t port_ = 0;
  std::string cookie_;
};

}  // namespace zek::bridge
