// HTTP/1.1: header sets, status texts and the client. The client streams
// bodies, keeps per-request deadlines and caps, obeys a Ctx, takes its
// proxy from a ProxyFunc (see proxy.h), tunnels https through proxies with
// CONNECT and never follows a redirect: a 3xx is handed back as the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/tls.h"
#include "net/url.h"

namespace zek::net {

// Header fields in their order; names compare ignoring ASCII case.
class Header {
 public:
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True for a header name made of token characters, and for a value without
// control characters other than the horizontal tab (so no CR, LF or NUL).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// The standard reason phrase of a status ("OK", "Not Found", "Bad Gateway"),
// or "" for a status without one.
std::string_view StatusText(int status);

struct HttpRequest {
  std::string method = "GET";
  Url url;
  Header headers;
  std::string body;  // sent with Content-Length (also 0 for POST, PUT and PATCH)
};

// A request for an absolute http or https URL. Fails on a method that is
// not a token and on a URL that does not parse or has another scheme or no
// host.
Result<HttpRequest> NewRequest(std::string_view method, std::string_view url, std::string body = {});

// A response whose body is read as a stream. Destroying it closes the body;
// the connection goes back to the client's idle set only when the body was
// read to its end.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status = 0;
  std::string reason;  // as the server sent it
  int version = 11;    // 10 or 11
  Header headers;
  std::optional<uint64_t> content_length;  // when the server gave one

  // Reads up to n bytes of the body; 0 at its end. Errors are the
  // connection's, the request's deadline (kTimeout, wrapping
  // kDeadlineExceeded) or the context's cancellation (wrapping kCanceled).
  Result<size_t> Read(char* buf, size_t n);
  // Reads until the end of the body or until max bytes were read.
  Result<std::string> ReadAll(size_t max = SIZE_MAX);
  // Reads at most max bytes of the body; a read error ends the reading and
  // what was read is kept (for error answers shown in part).
  std::string ReadPrefix(size_t max);
  // Stops reading; the connection is closed unless the body was complete.
  void Close();
  // After a 101 answer (or a 2xx to CONNECT): the connection itself, with
  // the bytes already read past the head. The response is closed.
  Result<ConnPtr> TakeConn();

  struct Impl;

 private:
  friend class HttpClient;
  HttpResponse();
  std::unique_ptr<Impl> impl_;
};

// The proxy for a request URL: nullopt for a direct connection.
using ProxyFunc = std::function<Result<std::optional<Url>>(const Url& target)>;

struct HttpClientOptions {
  Dialer dial;                                 // empty: DirectDialer() (30-second connect time-out)
  std::shared_ptr<const TlsClientConfig> tls;  // empty: TlsClientConfig::Default()
  ProxyFunc proxy;                             // empty: always direct
  Duration timeout{0};                         // whole request, body included; 0: none
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  Duration response_header_timeout{0};  // after the request is written; 0: none
  size_t max_response_header_bytes = 1 << 20;
  bool keep_alive = true;  // false: "Connection: close", nothing kept idle
  int max_idle = 4;        // idle connections kept (all hosts)
  Duration idle_timeout = std::chrono::seconds(90);
  std::string user_agent;  // sent unless the request sets its own
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns the answer's head with the body still to
  // read; any status is an answer. Header names must be tokens and values
  // free of CR, LF and NUL, else nothing is sent. Errors read
  // `Post "https://host/path": <cause>` and keep the cause's kind.
  // Thread-safe.
  Result<std::unique_ptr<HttpResponse>> Do(const Ctx& ctx, const HttpRequest& req) const;
  // Closes the idle connections.
  void CloseIdle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The head of a response read from a connection on which the caller wrote
// a request by hand (a CONNECT, an upgrade).
struct ResponseHead {
  int status = 0;
  std::string reason;
  Header headers;
};
// Reads one response head (at most `limit` bytes); the bytes read past the
// head (the start of a body or of the tunnelled stream) are appended to
// `ahead`.
Result<ResponseHead> ReadResponseHead(Conn& conn, size_t limit, std::string& ahead);

// "Basic " and the base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace zek::net
