/*
 * Serves HTTP/1.1 on a loopback address, with one accept thread and a thread for each admitted
 * connection. ServeConn loops over the requests of a connection: it reads a head, fills a
 * ServerRequest, runs the handler, completes the answer and decides whether to go on. Request and
 * writer share their Impl objects, which record whether the head is out, whether the connection
 * may be kept and whether the handler took it over. HttpServer::State is shared by the threads,
 * and its mutex guards the connection bookkeeping. Close depends on its order: stop accepting,
 * cancel the context, then wait for the threads.
 */
#include "net/server.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "net/error.h"
#include "net/wire.h"

namespace zek::net {

// The pointers lead to locals of ServeConn, so the request can be read only while its handler
// runs.
struct ServerRequest::Impl {
  Conn* conn = nullptr;
  detail::InBuf* in = nullptr;
  detail::MessageReader* reader = nullptr;
  ResponseWriter::Impl* writer = nullptr;
  bool expect_continue = false;
  bool body_touched = false;
};

struct ResponseWriter::Impl {
  Conn* conn = nullptr;
  ConnPtr* owner = nullptr;        // the connection thread's handle, for TakeOver
  CtxRegistration* reg = nullptr;  // the server's close hook of this connection
  detail::InBuf* in = nullptr;
  const ServerRequest* req = nullptr;
  Header hdr;
  int status = 0;
  bool head_sent = false;
  bool chunked = false;
  bool taken = false;
  bool keep = true;  // the connection may serve another request
  bool head_request = false;
  // The body length promised in the head, if any. SendBody refuses to go past it, and Finish gives
  // up the connection when less was sent.
  std::optional<uint64_t> declared;
  uint64_t sent_body = 0;
  std::string buf;
  // Set when a write to the connection fails. Later writes then return this error, and ServeConn
  // ends the connection.
  Error failed;

  bool BodyAllowed() const {
    int s = status == 0 ? 200 : status;
    return !(s < 200 || s == 204 || s == 304);
  }

  // Picks how the client finds the end of the body. With final set the handler has returned and
  // buf holds the whole body, so 12 buffered bytes become "Content-Length: 12". Otherwise the
  // length is unknown: HTTP/1.1 clients get chunks, older ones read until the connection closes. A
  // Content-Length from the handler goes before all this.
  Status SendHead(bool final) {
    if (status == 0) status = 200;
    std::string cl = hdr.Get("Content-Length");
    declared.reset();
    if (!cl.empty()) {
      try {
        declared = std::stoull(cl);
      } catch (...) {
        // A value that stoull rejects is dropped, and the framing is chosen as if the handler had
        // given none.
        hdr.Del("Content-Length");
      }
    }
    // Chunking is decided here alone; a handler's own field could contradict the framing really
    // used.
    hdr.Del("Transfer-Encoding");
    if (!BodyAllowed()) {
      hdr.Del("Content-Length");
    } else if (!declared) {
      if (final) {
        hdr.Set("Content-Length", std::to_string(buf.size()));
        declared = buf.size();
      } else if (!head_request && req->version >= 11) {
        chunked = true;
        hdr.Set("Transfer-Encoding", "chunked");
      } else if (!head_request) {
        keep = false;  // the end of the body is the end of the connection
      }
    }
    // A handler that says "Connection: close" ends the connection.
    if (text::EqualFoldAscii(hdr.Get("Connection"), "close")) keep = false;
    if (!keep) hdr.Set("Connection", "close");
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    for (const auto& [k, v] : hdr.All()) {
      if (!ValidHeaderName(k) || !ValidHeaderValue(v)) continue;  // never split the answer
      head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    head_sent = true;
    auto w = conn->Write(head);
    if (!w) failed = w.error();
    return w;
  }

  Status SendBody(std::string_view data) {
    // For HEAD and for statuses without a body the data is swallowed and reported as success, so a
    // handler need not treat these cases apart.
    if (data.empty() || head_request || !BodyAllowed()) return Ok();
    // The piece is refused whole: with 10 bytes declared and 8 sent, a piece of 3 would make 11,
    // and none of it goes out. Excess bytes would be read by the client as the start of the next
    // answer.
    if (declared && sent_body + data.size() > *declared) {
      keep = false;
      return Fail(NewError("http: wrote more than the declared Content-Length"));
    }
    sent_body += data.size();
    Status w;
    if (chunked) {
      // A chunk starts with its size in hex, so 4100 bytes go out as "1004". An empty chunk would
      // end the body, which is why empty data returns above.
      std::string frame = fmt::format("{:x}\r\n", data.size());
      frame += data;
      frame += "\r\n";
      w = conn->Write(frame);
    } else {
      w = conn->Write(data);
    }
    if (!w) failed = w.error();
    return w;
  }

  Status FlushBuf() {
    std::string out;
    out.swap(buf);
    return SendBody(out);
  }

  // The handler returned: complete the answer.
  void Finish() {
    if (taken || failed) return;
    if (!head_sent) {
      // Nothing has been sent yet, so the whole body is still in buf and its length can be
      // declared.
      if (!SendHead(true)) return;
    }
    if (!FlushBuf()) return;
    if (chunked) {
      auto w = conn->Write("0\r\n\r\n");
      if (!w) failed = w.error();
    }
    // With 100 bytes declared and 60 sent, the client still waits for 40 and would take them from
    // the next answer, so the connection must end.
    if (declared && sent_body < *declared && BodyAllowed() && !head_request) keep = false;
  }
};

const Conn& ServerRequest::conn() const { return *impl_->conn; }

Result<size_t> ServerRequest::Read(char* buf, size_t n) {
  auto& m = *impl_;
  if (m.writer->taken) return Fail(NewError("http: the connection was taken over"));
  // The interim answer waits for the handler's first read, so a handler that refuses the request
  // without reading never invites the body. Once the real head is out, it must not be sent any
  // more.
  if (m.expect_continue && !m.body_touched && !m.writer->head_sent) {
    ZEK_TRY(m.conn->Write("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  m.body_touched = true;
  return m.reader->ReadBody(*m.conn, *m.in, buf, n);
}

Result<std::string> ServerRequest::ReadAll(size_t max) {
  std::string out;
  char tmp[16384];
  for (;;) {
    size_t n = ZEK_TRY(Read(tmp, sizeof tmp));
    if (n == 0) return out;
    // Checked before appending, so out never grows past max. A body of exactly max bytes passes.
    if (out.size() + n > max) return Fail(NewError("http: request body too large"));
    out.append(tmp, n);
  }
}

Header& ResponseWriter::headers() { return impl_->hdr; }

void ResponseWriter::WriteHeader(int status) {
  if (impl_->status == 0 && !impl_->head_sent) impl_->status = status;
}

Status ResponseWriter::Write(std::string_view data) {
  auto& m = *impl_;
  if (m.taken) return Fail(NewError("http: the connection was taken over"));
  if (m.failed) return Fail(m.failed);
  // Fixes the status at the first write, so a WriteHeader that comes later has no effect.
  if (m.status == 0) m.status = 200;
  if (!m.BodyAllowed()) return Fail(NewError("http: request method or response status code does not allow body"));
  m.buf += data;
  // Writes of 3000 and 2000 bytes make 5000: the second one passes the limit, sends the head
  // without a known length and then sends the 5000 bytes in one piece.
  if (m.buf.size() > 4096) {
    if (!m.head_sent) ZEK_TRY(m.SendHead(false));
    ZEK_TRY(m.FlushBuf());
  }
  return Ok();
}

Status ResponseWriter::Flush() {
  auto& m = *impl_;
  if (m.taken) return Fail(NewError("http: the connection was taken over"));
  if (m.failed) return Fail(m.failed);
  if (!m.head_sent) ZEK_TRY(m.SendHead(false));
  return m.FlushBuf();
}

Result<ConnPtr> ResponseWriter::TakeOver() {
  auto& m = *impl_;
  if (m.taken) return Fail(NewError("http: the connection was already taken over"));
  if (m.head_sent) return Fail(NewError("http: the answer has begun; the connection cannot be taken over"));
  // The close hook is stopped first, because from here on the connection belongs to the caller and
  // not to the server's shutdown. The move below empties ServeConn's own handle; the taken flag
  // tells ServeConn, Read, Write and Finish to leave the connection alone.
  m.reg->Stop();
  m.taken = true;
  m.keep = false;
  return WithPrefix(std::move(*m.owner), m.in->TakeRest());
}

// ---------------------------------------------------------------- server

struct HttpServer::State {
  HttpServerOptions opts;
  // Set by Serve before the accept thread starts, so the connection threads read it without the
  // lock.
  Handler handler;
  std::unique_ptr<Listener> listener;
  Ctx ctx;  // ended by Close: closes every connection the server still serves
  CancelFunc cancel;
  std::thread accept_thread;
  // Guards closed, active, next_conn, conns and done. Close waits on cv until active is 0.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int active = 0;
  // The connection threads by number, joined once they are done (by the
  // accept loop as it goes, by Close for the rest): a thread is over, with
  // its thread-local state (the TLS library's among it) freed, before Close
  // returns.
  uint64_t next_conn = 0;
  std::map<uint64_t, std::thread> conns;
  std::vector<uint64_t> done;

  // Takes the threads that are done (mu held); the caller joins them.
  std::vector<std::thread> TakeDone() {
    std::vector<std::thread> out;
    for (uint64_t n : done) {
      if (auto it = conns.find(n); it != conns.end()) {
        out.push_back(std::move(it->second));
        conns.erase(it);
      }
    }
    done.clear();
    return out;
  }
};

namespace {

// Refuses a request before any handler has run. It announces "Connection: close", so a caller must
// end the connection afterwards.
void WriteError(Conn& c, int status) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body, body.size(), body);
  LogDropped(c.Write(msg), "http server: write refusal");
}

void FillTarget(ServerRequest& r) {
  std::string_view t = r.target;
  if (r.method == "CONNECT") {
    r.host = r.target;
    return;
  }
  if (!t.empty() && t.front() != '/' && t != "*") {
    if (auto u = ParseUrl(t); u && !u->scheme.empty()) {
      r.path = u->path;
      r.raw_query = u->raw_query;
      if (!u->host.empty()) r.host = u->host;
      return;
    }
  }
  size_t q = t.find('?');
  r.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
}

void ServeConn(const std::shared_ptr<HttpServer::State>& st, ConnPtr conn) {
  const HttpServerOptions& o = st->opts;
  auto now = [] { return std::chrono::steady_clock::now(); };
  if (o.tls) {
    // The handshake is bounded even when read_header_timeout is 0, so a silent peer cannot hold
    // the thread for ever. Its context descends from the server's, so Close ends a handshake in
    // progress too.
    auto [hctx, hcancel] =
        WithTimeout(st->ctx, o.read_header_timeout.count() > 0 ? o.read_header_timeout : std::chrono::seconds(10));
    auto t = TlsServer(hctx, std::move(conn), *o.tls);
    if (!t) return;
    conn = std::move(*t);
  }
  Conn* raw = conn.get();
  // Closing the connection from the hook wakes a thread blocked in a read or write on it. The hook
  // holds a bare pointer, so it has to be stopped before the connection is destroyed or handed
  // over.
  CtxRegistration reg = st->ctx.OnDone([raw] { raw->Close(); });
  detail::InBuf in;
  bool first = true;
  for (;;) {
    // Wait for the first byte of the next request.
    if (in.size() == 0) {
      Duration wait = first ? o.read_header_timeout : o.idle_timeout;
      conn->SetReadDeadline(wait.count() > 0 ? std::optional<SteadyTime>(now() + wait) : std::nullopt);
      auto n = in.Fill(*conn);
      if (!n || *n == 0) break;
    }
    first = false;
    const SteadyTime start = now();
    // The earlier limit wins: with 10 s for the head and 3 s for the whole request, the head must
    // be in after 3 s. Both run from the first byte, so idle time does not count.
    std::optional<SteadyTime> head_deadline;
    if (o.read_header_timeout.count() > 0) head_deadline = start + o.read_header_timeout;
    if (o.read_timeout.count() > 0 && (!head_deadline || start + o.read_timeout < *head_deadline)) {
      head_deadline = start + o.read_timeout;
    }
    conn->SetReadDeadline(head_deadline);
    auto reader = detail::MessageReader::ForRequest(o.max_header_bytes);
    detail::MessageHead h;
    auto hs = reader->ReadHead(*conn, in, h);
    if (!hs) {
      // An oversized head gets 431 and a malformed one 400. A peer that timed out, left or stopped
      // midway gets no answer.
      if (Is(hs.error(), detail::kHeadTooLarge)) {
        WriteError(*conn, 431);
      } else if (!Is(hs.error(), detail::kNoMessage) && KindOf(hs.error()) != Kind::kTimeout &&
                 !Is(hs.error(), kClosed) && !Is(hs.error(), kUnexpectedEOF)) {
        WriteError(*conn, 400);
      }
      break;
    }
    // Counted from the same start as the head: with a read_timeout of 30 s, a head that took 4 s
    // leaves 26 s for the body.
    conn->SetReadDeadline(o.read_timeout.count() > 0 ? std::optional<SteadyTime>(start + o.read_timeout)
                                                     : std::nullopt);
    conn->SetWriteDeadline(o.write_timeout.count() > 0 ? std::optional<SteadyTime>(now() + o.write_timeout)
                                                       : std::nullopt);

    ServerRequest req;
    req.method = std::move(h.method);
    req.target = std::move(h.target);
    req.version = h.version;
    req.headers = std::move(h.fields);
    req.content_length = h.content_length;
    req.host = req.headers.Get("Host");
    req.remote_addr = conn->RemoteAddr();
    req.local_addr = conn->LocalAddr();
    FillTarget(req);
    if (req.version >= 11 && !req.headers.Has("Host") && req.method != "CONNECT") {
      WriteError(*conn, 400);
      break;
    }

    ResponseWriter::Impl wi;
    wi.conn = raw;
    wi.owner = &conn;
    wi.reg = &reg;
    wi.in = &in;
    wi.req = &req;
    wi.head_request = req.method == "HEAD";
    // An HTTP/1.0 connection ends after one answer, whatever its Connection field says.
    wi.keep = h.keep_alive && req.version >= 11;
    ServerRequest::Impl ri;
    ri.conn = raw;
    ri.in = &in;
    ri.reader = reader.get();
    ri.writer = &wi;
    ri.expect_continue = text::EqualFoldAscii(req.headers.Get("Expect"), "100-continue") && req.version >= 11;
    req.impl_ = &ri;
    ResponseWriter w;
    w.impl_ = &wi;

    try {
      st->handler(req, w);
    } catch (const std::exception& e) {
      fmt::print(stderr, "net: http handler of {} {} failed: {}\n", req.method, req.path, e.what());
      // As long as the head is unsent, the half-built answer can still be replaced by an empty
      // 500. After that the answer can only be broken off by closing.
      if (!wi.head_sent && !wi.taken) {
        wi.hdr = Header();
        wi.buf.clear();
        wi.status = 500;
      }
      wi.keep = false;
    }
    // conn is empty after a take-over and its hook is stopped, so nothing below may run.
    if (wi.taken) return;  // the handler owns the connection now
    wi.Finish();
    if (wi.failed || !wi.keep) break;
    // Whatever of the body the handler left is read away, up to a limit.
    if (!reader->Done()) {
      // The client was never told to go on, so it may or may not send the body. The next bytes
      // could not be told apart from a new request.
      if (ri.expect_continue && !ri.body_touched) break;
      // Unread body bytes would otherwise be parsed as the next request. ok needs a read that
      // returns 0, so a rest of 300 KiB uses up the limit and the connection closes.
      size_t left = 256 * 1024;
      char tmp[16384];
      bool ok = false;
      while (left > 0) {
        auto n = reader->ReadBody(*conn, in, tmp, std::min(left, sizeof tmp));
        if (!n) break;
        if (*n == 0) {
          ok = true;
          break;
        }
        left -= *n;
      }
      if (!ok) break;
    }
    std::lock_guard lk(st->mu);
    if (st->closed) break;
  }
  reg.Stop();
  conn->Close();
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions opts, Handler handler) {
  auto s = ZEK_TRY(Listen(std::move(opts)));
  s->Serve(std::move(handler));
  return s;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(HttpServerOptions opts) {
  auto hp = SplitHostPort(opts.address);
  if (!hp) return Fail(NewError("http: server address {}: {}", opts.address, hp.error().Text()));
  std::string host = hp->first;
  // The check below works on addresses, so this one name is mapped by hand.
  if (text::EqualFoldAscii(host, "localhost")) host = "127.0.0.1";
  auto ip = ParseIP(host);
  if (!ip || !ip->IsLoopback()) {
    return Fail(NewError("http: the server listens on loopback addresses only, not {}", Quote(opts.address)));
  }
  auto l = Listener::Listen(JoinHostPort(host, hp->second));
  if (!l) return Fail(l.error());
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->state_ = std::make_shared<State>();
  auto& st = *s->state_;
  st.opts = std::move(opts);
  st.listener = std::move(*l);
  std::tie(st.ctx, st.cancel) = WithCancel(Ctx::Background());
  return s;
}

void HttpServer::Serve(Handler handler) {
  auto& st = *state_;
  std::lock_guard lk(st.mu);
  // A second call, or one after Close, does nothing.
  if (st.closed || st.accept_thread.joinable()) return;
  st.handler = std::move(handler);
  // The accept thread uses a bare pointer, which holds because Close joins it before state_ goes
  // away. Each connection thread gets a strong reference and so keeps State alive until it ends.
  std::weak_ptr<State> weak = state_;
  st.accept_thread = std::thread([state = state_.get(), weak] {
    for (;;) {
      auto c = state->listener->Accept();
      if (!c) {
        {
          std::lock_guard lk(state->mu);
          // Close sets the flag before it closes the listener, so the failed Accept that follows
          // is seen here as the end.
          if (state->closed) return;
        }
        // Out of descriptors or the like: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      auto self = weak.lock();
      if (!self) return;
      std::vector<std::thread> finished;
      {
        std::lock_guard lk(state->mu);
        if (state->closed) {
          (*c)->Close();
          return;
        }
        finished = state->TakeDone();
        // active is lowered by the connection threads as they finish, so ended threads not yet
        // joined do not count. With max_conns 2 and both in use, a third connection is closed.
        if (state->opts.max_conns > 0 && static_cast<size_t>(state->active) >= state->opts.max_conns) {
          // Full: refused here, before it costs a thread.
          (*c)->Close();
        } else {
          state->active++;
          const uint64_t n = state->next_conn++;
          // Started under the lock, so the thread records itself as done
          // only after it is in the map.
          state->conns.emplace(n, std::thread([self, n, conn = std::move(*c)]() mutable {
                                 ServeConn(self, std::move(conn));
                                 std::lock_guard lk(self->mu);
                                 self->active--;
                                 self->done.push_back(n);
                                 self->cv.notify_all();
                               }));
        }
      }
      // Joined after mu is released, so waiting for a thread to exit does not block the others
      // that need the lock.
      for (auto& t : finished) t.join();
    }
  });
}

HttpServer::~HttpServer() { Close(); }

void HttpServer::Close() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->listener->Close();
  // Once the accept thread is over, no connection can be added, so the cancel below reaches a set
  // that only shrinks.
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  state_->cancel();
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->active == 0; });
    // These threads are still in conns as well, and the loop below takes them from there.
    state_->done.clear();
    for (auto& [n, t] : state_->conns) threads.push_back(std::move(t));
    state_->conns.clear();
  }
  for (auto& t : threads) {
    // A handler closing its own server cannot wait for its own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

std::string HttpServer::Addr() const { return state_->listener->Addr(); }
uint16_t HttpServer::Port() const { return state_->listener->Port(); }
std::string HttpServer::BaseUrl() const { return (state_->opts.tls ? "https://" : "http://") + Addr(); }

}  // namespace zek::net
