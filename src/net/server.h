// A loopback HTTP/1.1 server: one thread per connection, time-outs, an
// 8 KiB head cap, access to the peer's address and socket, and take-over
// of a connection (with the bytes already read) for tunnels, proxies and
// upgrades. It serves the desktop page's bridge, OAuth callbacks and local
// proxies, and HTTPS for loopback test peers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "net/http.h"
#include "net/tls.h"
#include "net/url.h"

namespace zek::net {

struct HttpServerOptions {
  std::string address = "127.0.0.1:0";                      // a loopback IP and a port (0: any free one)
  Duration read_header_timeout = std::chrono::seconds(10);  // from the first byte of a request to its end of head
  Duration read_timeout{0};                                 // head and body; 0: none
  Duration write_timeout{0};                         // from the end of the head to the end of the answer; 0: none
  Duration idle_timeout = std::chrono::seconds(60);  // between requests on one connection
  size_t max_header_bytes = 8192;
  std::shared_ptr<const TlsServerConfig> tls;  // serve HTTPS
  // The most connections served at once; one more is closed as soon as it
  // is accepted, before it costs a thread. 0: no limit.
  size_t max_conns = 0;
};

class ResponseWriter;

// One request as the handler sees it.
class ServerRequest {
 public:
  std::string method;
  std::string target;     // as sent: "/p?q", "http://host/p" (proxy form), "host:443" (CONNECT)
  std::string path;       // the target's path, still percent-encoded ("" for CONNECT)
  std::string raw_query;  // the target's query
  std::string host;       // the Host field (for CONNECT: the target)
  int version = 11;
  Header headers;
  std::optional<uint64_t> content_length;
  std::string remote_addr;  // "127.0.0.1:50432"
  std::string local_addr;

  // The connection the request came on (its socket through Fd()). Use it
  // only to look at it; read and write through the request and the writer.
  const Conn& conn() const;
  // The body, as a stream: 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // The body, at most max bytes; more fails with "http: request body too large".
  Result<std::string> ReadAll(size_t max);
  // The decoded query parameters.
  std::map<std::string, std::vector<std::string>> Query() const { return ParseQuery(raw_query); }

  struct Impl;
  Impl* impl_ = nullptr;
};

// The answer. Headers go out with the first body bytes that do not fit the
// 4 KiB buffer, with Flush, or when the handler returns; an answer that fits
// the buffer gets a Content-Length, a longer one without its own
// Content-Length is sent chunked.
class ResponseWriter {
 public:
  Header& headers();
  // The status (200 when never called). Only the first call counts.
  void WriteHeader(int status);
  Status Write(std::string_view data);
  // Sends the head and the buffered bytes now.
  Status Flush();
  // Takes the connection over: nothing more is sent by the server, the
  // server's deadlines stay until the caller changes them, and the bytes
  // the server read past the request's head come first from the returned
  // connection. Only before the head was sent.
  Result<ConnPtr> TakeOver();

  struct Impl;
  Impl* impl_ = nullptr;
};

using Handler = std::function<void(ServerRequest& req, ResponseWriter& w)>;

class HttpServer {
 public:
  // Listens on a loopback address and serves each connection on its own
  // thread. A non-loopback address is refused.
  static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions opts, Handler handler);
  // Start in two steps: Listen binds the address (Port() is known) but
  // accepts nothing, so that whatever the handler reads can be completed
  // before Serve lets the first request in (connections made meanwhile wait
  // in the listen queue). Serve is called once.
  static Result<std::unique_ptr<HttpServer>> Listen(HttpServerOptions opts);
  void Serve(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string Addr() const;  // "127.0.0.1:port"
  uint16_t Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:port" (https with TLS)
  // Stops listening, closes every connection still served by the server
  // and waits for their threads; a handler that took its connection over
  // must end on its own (Close waits for it too). Idempotent.
  void Close();

  struct State;

 private:
  HttpServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace zek::net
