#include "bridge/bridge.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "net/server.h"
#include "net/websocket.h"
#include "platform/files.h"

namespace zek::bridge {

namespace {

constexpr std::string_view kOpenPath = "/_zek/open";
constexpr std::string_view kCallPrefix = "/call/";
constexpr std::string_view kEventsPath = "/events";
constexpr std::string_view kCookie = "zek_session";
constexpr std::string_view kPortFile = "port";

// The value of a cookie in the request's Cookie fields ("" when absent).
std::string CookieValue(const net::Header& h, std::string_view name) {
  // A request may carry several Cookie fields, each with several pairs; the first pair with the
  // name wins, and its value may itself contain '='.
  for (const auto& field : h.Values("Cookie")) {
    for (const auto& part : text::Split(field, ";")) {
      std::string_view p = text::TrimSpace(part);
      auto eq = p.find('=');
      if (eq != std::string_view::npos && p.substr(0, eq) == name) return std::string(p.substr(eq + 1));
    }
  }
  return {};
}

std::optional<uint32_t> ParseMethodID(std::string_view s) {
  // 4294967295 has ten digits, so longer texts cannot fit, and ten digits cannot overflow the
  // 64-bit v. The end check below refuses trailing characters such as "12x".
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// A refused request ends its connection: nothing that was turned away
// keeps a thread waiting for its next try.
void Refuse(net::ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("Connection", "close");
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  LogDropped(w.Write(text), "bridge: write refusal");
}

// One page's event socket and its queue.
struct EventConn {
  std::unique_ptr<net::WebSocket> ws;
  // Guards queue, bytes and dead. The socket is used outside it, so a slow write does not stop
  // Emit from queueing.
  std::mutex mu;
  std::condition_variable work;  // the writer: an event or the end
  std::condition_variable room;  // Emit: room or the end
  std::deque<std::string> queue;
  // Size of the queued texts plus the one being written, which is subtracted only after its write.
  size_t bytes = 0;
  bool dead = false;

  // Can be called from the reader, the writer and Stop; the first call does the work and later
  // ones return. The lock is released before the socket is closed, so the woken threads can go on.
  // Events joins its reader right after this and relies on Close to end a pending Read.
  void Kill() {
    {
      std::lock_guard l(mu);
      if (dead) return;
      dead = true;
      queue.clear();
      bytes = 0;
    }
    work.notify_all();
    room.notify_all();
    ws->Close();
  }
};

}  // namespace

struct Bridge::State {
  BridgeOptions opts;
  std::unique_ptr<net::HttpServer> server;
  std::string origin;
  std::string host;  // the one Host value accepted
  // The cookie's value. Listen makes a new one at each start, so cookies from an earlier run no
  // longer match.
  std::string secret;
  Ctx ctx;  // every call's context; ended by Close
  CancelFunc cancel;

  // Guards the tickets, conns, closing and the two file_ticket fields.
  std::mutex mu;
  // Ticket text to the moment it expires; Open removes an entry at its first use.
  std::map<std::string, SteadyTime> tickets;
  std::list<std::shared_ptr<EventConn>> conns;
  bool closing = false;
  // Atomic because Emit updates it while holding only the lock of one connection.
  std::atomic<size_t> peak{0};

  // The URL file (test mode).
  std::condition_variable renew;
  std::string file_ticket;
  bool file_ticket_used = false;
  std::thread renewer;

  // The caller holds mu. Expired tickets are dropped first, so links nobody opened do not pile up.
  // Each ticket is 32 random bytes, written as 64 hex characters.
  std::string NewTicketLocked() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(tickets, [&](const auto& t) { return t.second <= now; });
    std::string t = HexEncode(RandomBytes(32));
    tickets[t] = now + opts.TicketLife;
    return t;
  }
  std::string URLOf(std::string_view ticket) const {
    return origin + std::string(kOpenPath) + "?t=" + std::string(ticket);
  }

  void Handle(net::ServerRequest& req, net::ResponseWriter& w);
  void Open(net::ServerRequest& req, net::ResponseWriter& w);
  void CallMethod(net::ServerRequest& req, net::ResponseWriter& w, uint32_t id);
  void Events(net::ServerRequest& req, net::ResponseWriter& w);
  // A fresh one-time URL in the URL file.
  Status WriteURLFile();
  void RenewURLFile();
};

std::string WebViewDir(std::string_view data_dir) { return std::string(data_dir) + "/webview"; }

void Bridge::State::Handle(net::ServerRequest& req, net::ResponseWriter& w) {
  w.headers().Set("Cache-Control", "no-store");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.headers().Set("Referrer-Policy", "no-referrer");
  if (req.host != host) return Refuse(w, 403, "forbidden\n");
  {
    std::lock_guard l(mu);
    if (closing) return Refuse(w, 503, "closing\n");
  }
  // Has to come before the cookie check, because a page that opens its one-time URL has no cookie
  // yet.
  if (req.path == kOpenPath) return Open(req, w);
  const std::string cookie = CookieValue(req.headers, kCookie);
  // The comparison takes constant time, so the response time does not tell how much of a guessed
  // value was right.
  if (cookie.empty() || !ConstantTimeEqual(cookie, secret)) return Refuse(w, 403, "forbidden\n");

  // Calls and events must also name this bridge as their single Origin. Page files are exempt,
  // since browsers send no Origin with ordinary navigation.
  const bool needs_origin = req.path == kEventsPath || text::HasPrefix(req.path, kCallPrefix);
  if (needs_origin) {
    auto origins = req.headers.Values("Origin");
    if (origins.size() != 1 || origins[0] != origin) return Refuse(w, 403, "forbidden\n");
  }
  if (req.path == kEventsPath) return Events(req, w);
  if (text::HasPrefix(req.path, kCallPrefix)) {
    if (req.method != "POST") {
      w.headers().Set("Allow", "POST");
      return Refuse(w, 405, "method not allowed\n");
    }
    auto id = ParseMethodID(std::string_view(req.path).substr(kCallPrefix.size()));
    if (!id) return Refuse(w, 404, "not found\n");
    return CallMethod(req, w, *id);
  }
  if (req.method != "GET" && req.method != "HEAD") {
    w.headers().Set("Allow", "GET, HEAD");
    return Refuse(w, 405, "method not allowed\n");
  }
  // The request path is only a key into the files held in memory; it is not resolved on disk.
  auto it = opts.Files.find(req.path);
  if (it == opts.Files.end()) return Refuse(w, 404, "not found\n");
  w.headers().Set("Content-Type", it->second.ContentType);
  w.headers().Set("Content-Length", std::to_string(it->second.Bytes.size()));
  LogDropped(w.Write(it->second.Bytes), "bridge: write page file");
}

void Bridge::State::Open(net::ServerRequest& req, net::ResponseWriter& w) {
  if (req.method != "GET") return Refuse(w, 403, "forbidden\n");
  auto q = req.Query();
  auto t = q.find("t");
  // A query name can have several values; a missing or repeated t is refused.
  if (t == q.end() || t->second.size() != 1) return Refuse(w, 403, "forbidden\n");
  const std::string& ticket = t->second[0];
  {
    std::lock_guard l(mu);
    auto it = tickets.find(ticket);
    if (it == tickets.end()) return Refuse(w, 403, "forbidden\n");
    // Read before the erase, which invalidates the iterator. The ticket is used up even when it
    // has expired.
    const bool live = it->second > std::chrono::steady_clock::now();
    tickets.erase(it);
    // The URL in the file no longer works, so the renewer is woken to write a new one at once.
    if (ticket == file_ticket) {
      file_ticket_used = true;
      renew.notify_all();
    }
    if (!live) return Refuse(w, 403, "forbidden\n");
  }
  w.headers().Set("Set-Cookie", std::string(kCookie) + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
  w.headers().Set("Location", "/");
  // The redirect takes the ticket out of the page's address, and 303 makes the browser fetch "/"
  // with GET.
  w.WriteHeader(303);
}

void Bridge::State::CallMethod(net::ServerRequest& req, net::ResponseWriter& w, uint32_t id) {
  auto args = req.ReadAll(opts.MaxCallBytes);
  if (!args) return Refuse(w, 413, "call too large\n");
  // Calls run under the bridge's context and not one tied to the request; Stop cancels it.
  auto r = opts.Call(ctx, id, *args);
  std::string out;
  // A failed call is still an ordinary reply, with the text under "error". An empty result gives
  // an empty object; other results go in unquoted, so they must already be JSON.
  if (!r) {
    out = "{\"error\":";
    json::AppendQuoted(out, r.error().Text());
    out += '}';
  } else if (r->empty()) {
    out = "{}";
  } else {
    // 11 is the length of the wrapper: ten characters of {"result": and the closing brace.
    out.reserve(r->size() + 11);
    out = "{\"result\":";
    out += *r;
    out += '}';
  }
  w.headers().Set("Content-Type", "application/json; charset=utf-8");
  w.headers().Set("Content-Length", std::to_string(out.size()));
  LogDropped(w.Write(out), "bridge: write reply");
}

void Bridge::State::Events(net::ServerRequest& req, net::ResponseWriter& w) {
  auto ws = net::AcceptWebSocket(req, w);
  if (!ws) return;
  (*ws)->SetWriteStall(opts.StallLimit);
  auto conn = std::make_shared<EventConn>();
  conn->ws = std::move(*ws);
  {
    std::lock_guard l(mu);
    // Checked again under the lock that adds the connection. Stop sets closing and copies conns in
    // one step, so a socket is either in that copy and killed, or turned away here.
    if (closing) return;
    conns.push_back(conn);
  }
  // The page sends nothing but control frames; reading answers its pings
  // and notices when it goes away.
  std::thread reader([conn] {
    for (;;) {
      if (!conn->ws->Read(64 * 1024)) break;
    }
    conn->Kill();
  });
  for (;;) {
    std::string msg;
    {
      std::unique_lock l(conn->mu);
      conn->work.wait(l, [&] { return conn->dead || !conn->queue.empty(); });
      if (conn->dead) break;
      // Moved out under the lock and written after it is released; until then its size still
      // counts in bytes.
      msg = std::move(conn->queue.front());
      conn->queue.pop_front();
    }
    auto st = conn->ws->WriteText(msg);
    {
      std::lock_guard l(conn->mu);
      // Kill may have set bytes to 0 during the write; without the min the unsigned value would
      // wrap to a huge number.
      conn->bytes -= std::min(conn->bytes, msg.size());
    }
    conn->room.notify_all();
    if (!st) break;
  }
  // Comes before the join: after a failed write the reader may still be waiting in Read, and
  // closing the socket is what ends it.
  conn->Kill();
  reader.join();
  std::lock_guard l(mu);
  conns.remove(conn);
}

Status Bridge::State::WriteURLFile() {
  std::string url;
  {
    std::lock_guard l(mu);
    // The previous file ticket is not withdrawn, so someone who read the file just before the
    // change can still use it until it expires.
    file_ticket = NewTicketLocked();
    file_ticket_used = false;
    url = URLOf(file_ticket);
  }
  return platform::WriteFileAtomic(opts.URLFile, url + "\n", 0600);
}

void Bridge::State::RenewURLFile() {
  std::unique_lock l(mu);
  for (;;) {
    // Waiting half a ticket's life replaces the URL before it expires; a used ticket or closing
    // ends the wait early.
    renew.wait_for(l, opts.TicketLife / 2, [&] { return closing || file_ticket_used; });
    if (closing) return;
    // WriteURLFile takes mu itself, and locking it twice in one thread would deadlock. If the
    // write fails, the next try comes half a life later.
    l.unlock();
    LogDropped(WriteURLFile(), "bridge: renew url file");
    l.lock();
  }
}

Result<std::unique_ptr<Bridge>> Bridge::Start(BridgeOptions opts) {
  auto b = ZEK_TRY(Listen(std::move(opts)));
  ZEK_TRY(b->Serve());
  return b;
}

Result<std::unique_ptr<Bridge>> Bridge::Listen(BridgeOptions opts) {
  auto st = std::make_shared<State>();
  st->opts = std::move(opts);
  std::string port_file;
  // 0 means no usable kept port, and in the address it asks the system for a free one. Reusing the
  // port keeps the origin the same between runs, and browsers separate stored page data by origin.
  uint16_t kept = 0;
  if (!st->opts.DataDir.empty()) {
    const std::string dir = WebViewDir(st->opts.DataDir);
    ZEK_TRY(platform::MakeDirs(dir, 0700));
    port_file = dir + "/" + std::string(kPortFile);
    if (auto text = platform::ReadFile(port_file); text) {
      std::string_view s = text::TrimSpace(*text);
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size() && v > 0 && v <= 65535) kept = static_cast<uint16_t>(v);
    }
  }
  net::HttpServerOptions so;
  so.address = "127.0.0.1:" + std::to_string(kept);
  so.read_header_timeout = st->opts.AuthLimit;
  so.max_conns = st->opts.MaxConnections;
  auto server = net::HttpServer::Listen(so);
  // The kept port may be taken by another program; any free one will do then, and the new number
  // is written to the file below.
  if (!server && kept != 0) {
    so.address = "127.0.0.1:0";
    server = net::HttpServer::Listen(so);
  }
  if (!server) return Fail(Wrap(server.error(), "bridge: listen"));
  st->server = std::move(*server);
  const uint16_t port = st->server->Port();
  st->host = "127.0.0.1:" + std::to_string(port);
  st->origin = "http://" + st->host;
  st->secret = HexEncode(RandomBytes(32));
  auto [ctx, cancel] = WithCancel(Ctx());
  st->ctx = ctx;
  st->cancel = std::move(cancel);
  if (!port_file.empty() && port != kept) {
    if (auto w = platform::WriteFileAtomic(port_file, std::to_string(port) + "\n", 0600); !w) {
      st->server->Close();
      return Fail(Wrap(w.error(), "bridge: keep the port"));
    }
  }
  auto b = std::unique_ptr<Bridge>(new Bridge());
  b->state_ = std::move(st);
  return b;
}

Status Bridge::Serve() {
  auto& s = *state_;
  // The state owns the server, so a shared_ptr in its handler would form a cycle that is never
  // freed.
  s.server->Serve([weak = std::weak_ptr<State>(state_)](net::ServerRequest& req, net::ResponseWriter& w) {
    if (auto st = weak.lock()) st->Handle(req, w);
  });
  // A repeated call must not start a second renewer, as assigning to a running thread ends the
  // program.
  if (s.opts.URLFile.empty() || s.renewer.joinable()) return Ok();
  // The first file is written here and not in the thread, so that a failure reaches the caller.
  if (auto w = s.WriteURLFile(); !w) return Fail(Wrap(w.error(), "bridge: URL file"));
  s.renewer = std::thread([st = state_.get()] { st->RenewURLFile(); });
  return Ok();
}

Bridge::~Bridge() { Close(); }

uint16_t Bridge::Port() const { return state_->server->Port(); }
std::string Bridge::Origin() const { return state_->origin; }

std::string Bridge::OneTimeURL() {
  std::lock_guard l(state_->mu);
  return state_->URLOf(state_->NewTicketLocked());
}

// The payload goes in as JSON text without being checked or quoted; an empty one becomes null.
void Bridge::Emit(std::string_view name, std::string_view payload) {
  std::string msg = "{\"name\":";
  json::AppendQuoted(msg, name);
  msg += ",\"data\":";
  if (payload.empty()) {
    msg += "null";
  } else if (text::ValidUTF8(payload)) {
    msg += payload;
  } else {
    // A WebSocket text message has to be valid UTF-8, and a browser drops the connection over one
    // that is not.
    msg += text::ToValidUTF8(payload);
  }
  msg += '}';
  auto& s = *state_;
  std::vector<std::shared_ptr<EventConn>> targets;
  {
    std::lock_guard l(s.mu);
    if (s.closing) return;
    // The copied pointers keep connections alive while Emit waits without the bridge's lock, even
    // if a page leaves meanwhile.
    targets.assign(s.conns.begin(), s.conns.end());
  }
  for (const auto& c : targets) {
    std::unique_lock l(c->mu);
    // A full queue blocks the emitter instead of losing events, and later pages wait as well. An
    // empty queue takes a message of any size; otherwise one larger than QueueBytes would wait
    // forever.
    c->room.wait(l, [&] {
      return c->dead || c->queue.empty() ||
             (c->queue.size() < s.opts.QueueEvents && c->bytes + msg.size() <= s.opts.QueueBytes);
    });
    if (c->dead) continue;
    c->queue.push_back(msg);
    c->bytes += msg.size();
    size_t seen = s.peak.load();
    // Raises the peak without a lock: a failed exchange reloads seen, and the loop ends once the
    // peak is at least as high.
    while (c->bytes > seen && !s.peak.compare_exchange_weak(seen, c->bytes)) {
    }
    c->work.notify_one();
  }
}

size_t Bridge::EventConnections() const {
  std::lock_guard l(state_->mu);
  return state_->conns.size();
}

size_t Bridge::QueuePeak() const { return state_->peak.load(); }

void Bridge::Stop() {
  auto& s = *state_;
  std::vector<std::shared_ptr<EventConn>> conns;
  {
    std::lock_guard l(s.mu);
    if (s.closing) return;
    // Set together with the copy of conns, so no connection can slip in between. The lock is
    // released before the join below, because the renewer needs it to see closing and return.
    s.closing = true;
    conns.assign(s.conns.begin(), s.conns.end());
  }
  s.renew.notify_all();
  if (s.renewer.joinable()) s.renewer.join();
  s.cancel();
  // Wakes each socket's handler and any Emit waiting for room on it.
  for (const auto& c : conns) c->Kill();
}

void Bridge::Close() {
  // Has to come first: it frees the threads waiting in Events, which would otherwise still be
  // there when the server closes.
  Stop();
  state_->server->Close();
}

}  // namespace zek::bridge
