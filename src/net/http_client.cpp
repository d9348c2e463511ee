/*
 * Implements an HTTP/1.1 client with a small pool of idle connections. A request is validated,
 * turned into one head string and written to a pooled or newly dialled connection, through a proxy
 * or CONNECT tunnel where one is configured. The response then owns the connection, and reading
 * the body to its end returns it to the pool, while an earlier close or an error closes it. A
 * watch closes the connection when the request's context ends, so it must be disarmed before the
 * connection changes hands. Client and responses share the pool state, which therefore lives as
 * long as the last of them.
 */
#include <poll.h>

#include <deque>
#include <mutex>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"
#include "net/error.h"
#include "net/http.h"
#include "net/wire.h"

namespace zek::net {

// ---------------------------------------------------------------- header

std::string Header::Get(std::string_view name) const {
  // A missing name and a present but empty value both give ""; Has tells them apart.
  for (const auto& [k, v] : fields_) {
    if (text::EqualFoldAscii(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::EqualFoldAscii(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (text::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

// The field moves to the end: with A and B present, Set on A leaves B, A. Repeated fields of that
// name shrink to one.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return text::EqualFoldAscii(f.first, name); });
}

namespace {
// Bytes from 0x80 up are refused, and so is NUL, since the string_view does not include the
// literal's terminator.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The loop variable must be unsigned: as a signed char, a byte such as 0xE9 would be negative,
// count as below 0x20 and be refused. An empty value is valid.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Also fills in for a proxy that refuses a CONNECT without giving a reason phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

Result<HttpRequest> NewRequest(std::string_view method, std::string_view url, std::string body) {
  // A method follows the same token grammar as a header name, so the same check serves both.
  if (!ValidHeaderName(method)) return Fail(NewError("net/http: invalid method {}", Quote(method)));
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(NewError("net/http: unsupported protocol scheme {}", Quote(u->scheme)));
  }
  if (u->Hostname().empty()) return Fail(NewError("net/http: no Host in request URL"));
  HttpRequest r;
  r.method = std::string(method);
  r.url = std::move(*u);
  r.body = std::move(body);
  return r;
}

// For user "a" and password "b" the pair "a:b" gives "Basic YTpi". The plain pair is wiped here,
// but the result still reveals the password, so callers wipe the strings they build from it.
std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string pair(user);
  pair += ':';
  pair += password;
  std::string out = "Basic " + Base64Encode(pair);
  Wipe(pair);
  return out;
}

// The flag true asks for the head alone, so whatever follows stays in the buffer and is handed
// over through `ahead`. A stream that yields no message becomes kUnexpectedEOF, and on failure
// `ahead` is left untouched.
Result<ResponseHead> ReadResponseHead(Conn& conn, size_t limit, std::string& ahead) {
  detail::InBuf in;
  auto reader = detail::MessageReader::ForResponse(limit, true);
  detail::MessageHead h;
  auto st = reader->ReadHead(conn, in, h);
  if (!st) {
    if (Is(st.error(), detail::kNoMessage)) {
      return Fail(NewNetError(Kind::kOther, std::string(kUnexpectedEOF.Text()), Error(kUnexpectedEOF)));
    }
    return Fail(st.error());
  }
  ahead += in.TakeRest();
  return ResponseHead{h.status, std::move(h.reason), std::move(h.fields)};
}

// ---------------------------------------------------------------- client

struct HttpClient::State {
  HttpClientOptions opts;
  std::mutex mu;
  struct Idle {
    std::string key;
    ConnPtr conn;
    SteadyTime since;
  };
  // Ordered by the time of return, oldest at the front; eviction and reuse both rely on this.
  std::deque<Idle> idle;

  // Drops expired entries of every key, then takes the newest connection for this key, or returns
  // null. Connections are moved out under the lock and closed after it, so that closing never
  // holds up other requests.
  ConnPtr TakeIdle(const std::string& key) {
    std::vector<ConnPtr> drop;
    ConnPtr out;
    {
      std::lock_guard lk(mu);
      auto now = std::chrono::steady_clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->since > opts.idle_timeout) {
          drop.push_back(std::move(it->conn));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      // The search runs from the back because the most recently used connection is the least
      // likely to have been closed by the server.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key == key) {
          out = std::move(it->conn);
          // erase needs a forward iterator, and base() of a reverse iterator points one element
          // past it. Stepping on by one first makes base() name the matched element itself.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (auto& c : drop) c->Close();
    // A connection the server closed (or wrote to) while idle is not used.
    if (out && out->Fd() >= 0) {
      pollfd p{out->Fd(), POLLIN, 0};
      // With a zero time-out poll only looks. An idle connection should have nothing to read, so
      // any result but 0 (data, end of stream or a poll error) rules it out.
      if (::poll(&p, 1, 0) != 0) {
        out->Close();
        out.reset();
      }
    }
    return out;
  }

  // Takes ownership in every case: the connection is either kept or closed.
  void PutIdle(std::string key, ConnPtr conn) {
    if (!opts.keep_alive || opts.max_idle <= 0) {
      conn->Close();
      return;
    }
    ConnPtr evicted;
    {
      std::lock_guard lk(mu);
      idle.push_back(Idle{std::move(key), std::move(conn), std::chrono::steady_clock::now()});
      // One entry is added per call, so removing one restores the limit. With max_idle at 4, the
      // fifth connection pushes out the one idle longest.
      if (static_cast<int>(idle.size()) > opts.max_idle) {
        evicted = std::move(idle.front().conn);
        idle.pop_front();
      }
    }
    if (evicted) evicted->Close();
  }

  void CloseIdle() {
    std::deque<Idle> all;
    {
      std::lock_guard lk(mu);
      // The swap empties the pool in one step under the lock; the connections are closed outside
      // it.
      all.swap(idle);
    }
    for (auto& i : all) i.conn->Close();
  }
};

namespace {

// The error of a request whose context (or the client's own time-out) ended.
Error CtxOrErr(const Ctx& parent, const Ctx& rctx, const Error& err, std::string_view phase) {
  if (parent.Done()) {
    Error ce = parent.Err();
    if (Is(ce, kDeadlineExceeded)) return NewNetError(Kind::kTimeout, ce.Text(), ce);
    return ce;
  }
  if (rctx.Done()) {
    return NewNetError(Kind::kTimeout,
                       fmt::format("context deadline exceeded (Client.Timeout exceeded while {})", phase),
                       Error(kDeadlineExceeded));
  }
  return err;
}

// Decides whether a request may be sent again after a reused connection failed. The server may
// already have acted on the first copy, so a POST is not repeated.
bool Idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

}  // namespace

// The state behind a response. `finished` means the body ended normally and the connection has
// been given away or closed; `closed` means no more reading. `conn` is null once either path has
// run. `watch` is declared after `conn` and is therefore destroyed before it.
struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::State> client;
  std::string key;
  bool reusable = false;
  bool connect = false;  // answer to CONNECT
  Ctx parent, rctx;
  CancelFunc cancel;
  ConnPtr conn;
  detail::InBuf in;
  std::unique_ptr<detail::MessageReader> reader;
  detail::CloseOnDone watch;  // closes conn when rctx ends; disarmed before conn goes
  bool finished = false;
  bool closed = false;

  // The body was read to its end: the connection may serve again.
  void Finish() {
    finished = true;
    // A false result means the watch has already acted on the connection, which then must not be
    // pooled. Disarming comes first, since a watch still armed could close the connection under a
    // later request.
    bool mine = watch.Disarm();
    if (conn) {
      // Bytes left in the buffer would be lost to the next user of the connection, whose answer
      // would then start in the wrong place, so such a connection is closed.
      if (mine && reusable && in.size() == 0 && client) {
        client->PutIdle(key, std::move(conn));
      } else {
        conn->Close();
        conn.reset();
      }
    }
    // Comes last: ending rctx while the watch was armed would close a connection just returned to
    // the pool.
    cancel();
  }

  // Ends the exchange early. The rest of the body may still be on the wire, so the connection is
  // closed and not pooled.
  void Abort() {
    watch.Disarm();
    if (conn) {
      conn->Close();
      conn.reset();
    }
    closed = true;
    cancel();
  }
};

HttpResponse::HttpResponse() : impl_(std::make_unique<Impl>()) {}
HttpResponse::~HttpResponse() { Close(); }

// Safe to repeat. After a complete body only the flag is set, because Finish has already dealt
// with the connection.
void HttpResponse::Close() {
  if (!impl_ || impl_->closed) return;
  if (!impl_->finished) {
    impl_->Abort();
  }
  impl_->closed = true;
}

Result<size_t> HttpResponse::Read(char* buf, size_t n) {
  auto& m = *impl_;
  // Tested before `closed`, so reading on after the end keeps giving 0, even once the response is
  // closed.
  if (m.finished) return size_t{0};
  if (m.closed || !m.conn) {
    return Fail(NewNetError(Kind::kOther, "net/http: read on closed response body", Error(kClosed)));
  }
  auto r = m.reader->ReadBody(*m.conn, m.in, buf, n);
  if (!r) {
    // The error must be worked out before Abort, which cancels rctx and would make any failure
    // look like a client time-out.
    Error e = CtxOrErr(m.parent, m.rctx, r.error(), "reading body");
    m.Abort();
    return Fail(e);
  }
  if (*r == 0) m.Finish();
  return r;
}

// Grows the string by at most 32 KiB per read and trims it to what arrived: for max 40000 the
// first read asks for up to 32768 bytes. An error discards what was read. Stopping at max does not
// look for the end of the body, so a body of exactly max bytes may leave the response unfinished
// and its connection is then closed, not pooled.
Result<std::string> HttpResponse::ReadAll(size_t max) {
  std::string out;
  while (out.size() < max) {
    size_t want = std::min<size_t>(max - out.size(), 32 * 1024);
    size_t old = out.size();
    out.resize(old + want);
    auto n = Read(out.data() + old, want);
    if (!n) return Fail(n.error());
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return out;
}

std::string HttpResponse::ReadPrefix(size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    auto n = Read(buf, std::min(sizeof buf, max - out.size()));
    // The error is dropped here, but Read has already aborted the response.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Only a 101, or a 2xx to CONNECT, turns the stream over to the caller; Do leaves the connection
// in place for just these answers.
Result<ConnPtr> HttpResponse::TakeConn() {
  auto& m = *impl_;
  bool ok = status == 101 || (m.connect && status >= 200 && status < 300);
  if (!ok || !m.conn || m.closed) {
    return Fail(NewNetError(Kind::kOther, "net/http: the connection cannot be taken over from this answer"));
  }
  // If the watch fired first, the connection is already closed and the context's error is
  // reported. Once disarmed, the context no longer closes the connection the caller receives.
  if (!m.watch.Disarm()) {
    Error e = CtxOrErr(m.parent, m.rctx, Error(kClosed), "taking the connection over");
    m.Abort();
    return Fail(e);
  }
  // Bytes received together with the head belong to the new protocol and must be read before
  // anything else from the socket.
  ConnPtr c = WithPrefix(std::move(m.conn), m.in.TakeRest());
  m.finished = true;
  m.closed = true;
  return c;
}

HttpClient::HttpClient(HttpClientOptions opts) : state_(std::make_shared<State>()) {
  state_->opts = std::move(opts);
  if (!state_->opts.dial) state_->opts.dial = DirectDialer();
  // An empty tls stays empty: the system's roots are read at the first
  // handshake that needs them, not when a client is made.
}

// Responses still being read hold their own reference to the state, so they can outlive the
// client.
HttpClient::~HttpClient() { state_->CloseIdle(); }

void HttpClient::CloseIdle() const { state_->CloseIdle(); }

namespace {

struct Dialed {
  ConnPtr conn;
  bool reused = false;
};

// Runs TLS over c, which it takes over. The handshake limit is nested in rctx, so whichever ends
// first applies; a limit of 0 leaves only rctx. `name` is the host at the far end of this TLS
// layer: the proxy's or the target's.
Result<ConnPtr> Handshake(const HttpClientOptions& o, const Ctx& rctx, ConnPtr c, const std::string& name) {
  Ctx hctx = rctx;
  CancelFunc hcancel;
  if (o.tls_handshake_timeout.count() > 0) std::tie(hctx, hcancel) = WithTimeout(rctx, o.tls_handshake_timeout);
  auto t = TlsClient(hctx, std::move(c), o.tls ? *o.tls : *TlsClientConfig::Default(), name);
  if (!t) return Fail(t.error());
  return ConnPtr(std::move(*t));
}

// Adds the proxy step to the text and keeps e as the cause, so the kind of the failure can still
// be found.
Error ProxyConnectError(const Error& e) { return Error::WithCause("proxyconnect tcp: " + e.Text(), e); }

// Opens a connection ready for the request. Without a proxy that is TCP, plus TLS for https. With
// one, an http target uses the proxy connection directly, and an https target gets a CONNECT
// tunnel with TLS inside it, which for an https proxy means TLS within TLS.
Result<ConnPtr> DialFresh(const HttpClientOptions& o, const Ctx& rctx, const Url& u, const std::optional<Url>& proxy) {
  if (!proxy) {
    ConnPtr c = ZEK_TRY(o.dial(rctx, u.HostPort()));
    if (u.scheme == "https") return Handshake(o, rctx, std::move(c), u.Hostname());
    return c;
  }
  if (proxy->scheme != "http" && proxy->scheme != "https") {
    return Fail(
        NewNetError(Kind::kProxy, fmt::format("proxyconnect: unsupported proxy scheme {}", Quote(proxy->scheme))));
  }
  auto pc = o.dial(rctx, proxy->HostPort());
  if (!pc) return Fail(ProxyConnectError(pc.error()));
  ConnPtr c = std::move(*pc);
  if (proxy->scheme == "https") {
    auto t = Handshake(o, rctx, std::move(c), proxy->Hostname());
    if (!t) return Fail(ProxyConnectError(t.error()));
    c = std::move(*t);
  }
  if (u.scheme != "https") return c;
  // A tunnel through the proxy, then TLS with the target inside it.
  std::string target = u.HostPort();
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy->has_user) req += "Proxy-Authorization: " + BasicAuth(proxy->user, proxy->password) + "\r\n";
  req += "\r\n";
  detail::CloseOnDone watch;
  // Write and Read take no context, so the watch is what lets rctx interrupt the CONNECT exchange.
  // It is disarmed before c is wrapped and handed to the handshake, which takes the context
  // itself.
  watch.Arm(rctx, c.get());
  auto w = c->Write(req);
  // The request may hold the proxy password, so it is wiped whether or not the write succeeded.
  Wipe(req);
  if (!w) return Fail(ProxyConnectError(w.error()));
  std::string ahead;
  auto head = ReadResponseHead(*c, o.max_response_header_bytes, ahead);
  if (!head) return Fail(ProxyConnectError(head.error()));
  if (!watch.Disarm()) return Fail(ProxyConnectError(Error(kClosed)));
  if (head->status != 200) {
    c->Close();
    return Fail(NewNetError(Kind::kProxy, fmt::format("proxyconnect: the proxy answered {} {}", head->status,
                                                      head->reason.empty() ? StatusText(head->status) : head->reason)));
  }
  // Tunnel bytes that arrived with the proxy's head are put back in front, or the handshake would
  // miss them.
  return Handshake(o, rctx, WithPrefix(std::move(c), std::move(ahead)), u.Hostname());
}

}  // namespace

// Validates, builds the head once, then sends it in a loop that may move from a stale idle
// connection to a new one. The checks of NewRequest are repeated because the request's fields are
// public and can be filled in by hand.
Result<std::unique_ptr<HttpResponse>> HttpClient::Do(const Ctx& ctx, const HttpRequest& req) const {
  const HttpClientOptions& o = state_->opts;
  std::string shown = req.url.Redacted();
  auto wrap = [&](const Error& e) {
    return Error::WithCause(fmt::format("{} {}: {}", detail::OpName(req.method), Quote(shown), e.Text()), e);
  };
  if (!ValidHeaderName(req.method)) return Fail(wrap(NewError("net/http: invalid method {}", Quote(req.method))));
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return Fail(wrap(NewError("unsupported protocol scheme {}", Quote(req.url.scheme))));
  }
  if (req.url.Hostname().empty()) return Fail(wrap(NewError("http: no Host in request URL")));
  // A CR or LF in a field would end its line early and let the rest pass as another field, so all
  // are checked before a connection is used.
  for (const auto& [k, v] : req.headers.All()) {
    if (!ValidHeaderName(k)) return Fail(wrap(NewError("net/http: invalid header field name {}", Quote(k))));
    // The value itself may be a secret: only the name is told.
    if (!ValidHeaderValue(v)) return Fail(wrap(NewError("net/http: invalid header field value for {}", Quote(k))));
  }

  Ctx rctx = ctx;
  CancelFunc cancel;
  if (o.timeout.count() > 0) std::tie(rctx, cancel) = WithTimeout(ctx, o.timeout);
  if (rctx.Done()) return Fail(wrap(CtxOrErr(ctx, rctx, Error(), "awaiting headers")));

  std::optional<Url> proxy;
  if (o.proxy) {
    auto p = o.proxy(req.url);
    if (!p) return Fail(wrap(NewNetError(Kind::kProxy, p.error().Text(), p.error())));
    proxy = std::move(*p);
  }
  // Only plain http is addressed to the proxy itself. For https the proxy sees the CONNECT alone,
  // and its credentials must not go to the target inside the tunnel.
  const bool via_proxy = proxy && req.url.scheme == "http";
  const bool connect = req.method == "CONNECT";

  std::string head = req.method + " ";
  if (connect) {
    head += req.url.host;
  } else if (via_proxy) {
    head += req.url.scheme + "://" + req.url.host + req.url.RequestURI();
  } else {
    head += req.url.RequestURI();
  }
  head += " HTTP/1.1\r\nHost: " + req.url.host + "\r\n";
  for (const auto& [k, v] : req.headers.All()) {
    // These come from the URL and the body, not from the caller: a second Host or a differing
    // length would contradict the message sent. The body goes out unchunked, so Transfer-Encoding
    // would be false.
    if (text::EqualFoldAscii(k, "Host") || text::EqualFoldAscii(k, "Content-Length") ||
        text::EqualFoldAscii(k, "Transfer-Encoding")) {
      continue;
    }
    head += k + ": " + v + "\r\n";
  }
  if (!o.user_agent.empty() && !req.headers.Has("User-Agent")) head += "User-Agent: " + o.user_agent + "\r\n";
  // An empty PUT sends "Content-Length: 0", while an empty GET sends no length at all.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  if (!o.keep_alive && !req.headers.Has("Connection")) head += "Connection: close\r\n";
  if (via_proxy && proxy->has_user) head += "Proxy-Authorization: " + BasicAuth(proxy->user, proxy->password) + "\r\n";
  head += "\r\n";
  // The head may carry credentials. It is wiped on leaving the function and not after the write,
  // because a second attempt sends it again.
  Cleanup wipe_head([&] { Wipe(head); });

  // Connections are shared only between requests with the same scheme, host, port and proxy, as
  // each of these changes what the connection leads to.
  const std::string key = req.url.scheme + "|" + req.url.HostPort() + "|" + (proxy ? proxy->String() : "");
  const bool head_only = req.method == "HEAD";

  // Only the first round may take an idle connection, and only a reused connection permits a
  // retry, so a write or read failure in the second round is final.
  for (int attempt = 0;; attempt++) {
    Dialed d;
    if (attempt == 0 && !connect) d.conn = state_->TakeIdle(key);
    d.reused = d.conn != nullptr;
    if (!d.conn) {
      auto c = DialFresh(o, rctx, req.url, proxy);
      if (!c) return Fail(wrap(CtxOrErr(ctx, rctx, c.error(), "awaiting headers")));
      d.conn = std::move(*c);
    }
    // The constructor is private, which rules out make_unique. From here on the response owns the
    // connection, so each early exit releases it.
    std::unique_ptr<HttpResponse> resp(new HttpResponse());
    auto& m = *resp->impl_;
    m.client = state_;
    m.key = key;
    m.connect = connect;
    m.parent = ctx;
    m.rctx = rctx;
    m.conn = std::move(d.conn);
    Conn* raw = m.conn.get();
    m.watch.Arm(rctx, raw);

    bool retry = d.reused && Idempotent(req.method);
    auto w = raw->Write(head);
    if (w && !req.body.empty()) w = raw->Write(req.body);
    if (!w) {
      if (retry && !rctx.Done()) continue;
      Error e = CtxOrErr(ctx, rctx, w.error(), "writing the request");
      m.Abort();
      return Fail(wrap(e));
    }
    // Set once, before the loop, so interim answers do not extend the wait for the final head.
    if (o.response_header_timeout.count() > 0) {
      raw->SetReadDeadline(std::chrono::steady_clock::now() + o.response_header_timeout);
    }
    detail::MessageHead h;
    for (;;) {
      // Each head needs a fresh reader and an empty result, but m.in is kept: it may already hold
      // the start of the next head.
      h = detail::MessageHead{};
      m.reader = detail::MessageReader::ForResponse(o.max_response_header_bytes, head_only || connect);
      auto st = m.reader->ReadHead(*raw, m.in, h);
      if (!st) {
        // Leaves h.status at 0, which the test after the loop takes as the sign to dial again.
        if (retry && Is(st.error(), detail::kNoMessage) && !rctx.Done()) break;
        Error e = st.error();
        if (Is(e, detail::kNoMessage)) e = NewNetError(Kind::kOther, "EOF", e);
        if (Is(e, detail::kHeadTooLarge)) {
          e = NewNetError(Kind::kOther, fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                                                    o.max_response_header_bytes));
        }
        e = CtxOrErr(ctx, rctx, e, "awaiting headers");
        m.Abort();
        return Fail(wrap(e));
      }
      // 100 or 103 only announces a later answer. 101 is final, since the stream changes protocol
      // after it.
      if (h.status >= 100 && h.status < 200 && h.status != 101) continue;  // interim answers
      break;
    }
    if (h.status == 0) {  // the idle connection had been closed: once more on a new one
      m.Abort();
      continue;
    }
    // The header limit must not cut off the body, nor stay on a connection that goes back to the
    // pool.
    raw->SetReadDeadline(std::nullopt);
    resp->status = h.status;
    resp->reason = std::move(h.reason);
    resp->version = h.version;
    resp->headers = std::move(h.fields);
    resp->content_length = h.content_length;
    m.reusable = o.keep_alive && h.keep_alive && h.status != 101 && !connect;
    // Handed over only now: a retry still uses rctx, and an abandoned attempt holding this
    // function would cancel it.
    m.cancel = std::move(cancel);
    // An answer without a body, such as a 204 or one to HEAD, frees its connection at once,
    // without waiting for a Read. This must follow the lines above, as Finish uses both `reusable`
    // and `cancel`. Answers open to TakeConn are left out, because Finish would give their
    // connection away.
    if (m.reader->Done() && h.status != 101 && !(connect && h.status >= 200 && h.status < 300)) m.Finish();
    return resp;
  }
}

}  // namespace zek::net
