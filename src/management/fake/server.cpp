/*
 * Runs an in-process HTTPS management server under its own test root, answering from memory. Each
 * request is read, logged, possibly delayed or held, then answered by a scripted reply or by the
 * current state. One mutex guards settings, log and state, and one condition variable wakes both
 * waiting handlers and callers of WaitRequests. Closing sets a flag that ends those waits before
 * the HTTP server is stopped.
 */
#include "management/fake/server.h"

#include <chrono>

#include "base/codec.h"
#include "base/json.h"
#include "management/agent.h"
#include "management/protocol.h"
#include "net/testca.h"
#include "net/tls.h"
#include "net/url.h"

namespace zek::management::fake {

namespace p = protocol;

namespace {

// An uploaded batch with each event kept as the bytes it was sent as.
struct RawBatch {
  std::string batchId;
  json::List<json::Raw> events;
  std::string nodeId;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("batchId", &RawBatch::batchId), json::F("events", &RawBatch::events),
                      json::F("nodeId", &RawBatch::nodeId)};
  }
};
// Picks the sequence number out of an event whose bytes are stored untouched.
struct SeqOnly {
  int64_t seq = 0;
  static constexpr auto JsonFields() { return std::tuple{json::F("seq", &SeqOnly::seq)}; }
};

Reply JSON(int status, std::string body) { return Reply{status, std::move(body)}; }
Reply ErrorReply(int status, std::string_view code) {
  return JSON(status, json::Write(p::ErrorReply{std::string(code)}));
}

std::string Secret() { return HexEncode(RandomBytes(16)); }

// The route of a request and, for node routes, the node id of its path.
std::string RouteOf(std::string_view method, std::string_view path, std::string& node) {
  if (method == "POST" && path == "/nodes/register") return "register";
  if (method == "POST" && path == "/identity/login") return "login";
  if (method == "POST" && path == "/identity/check") return "check";
  if (method == "POST" && path == "/identity/logout") return "logout";
  if (method == "POST" && path == "/audit/events") return "audit";
  if (!path.starts_with("/nodes/")) return "";
  std::string_view rest = path.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  // Unescaped only after the split, so an escaped slash inside an id does not end it early.
  auto id = net::PathUnescape(rest.substr(0, slash));
  if (!id) return "";
  node = *id;
  std::string_view tail = rest.substr(slash);
  if (method == "POST" && tail == "/heartbeat") return "heartbeat";
  if (method == "GET" && tail == "/policy") return "policy";
  if (method == "POST" && tail == "/policy/receipt") return "receipt";
  return "";
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  auto ca = ZEK_TRY(net::TestCA::New("zek management test root"));
  auto cert =
      ZEK_TRY(ca->Issue({.common_name = "127.0.0.1", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}));
  auto tls = ZEK_TRY(net::TlsServerConfig::Make({.cert_pem = cert.cert_pem, .key_pem = cert.key_pem}));
  s->ca_pem_ = ca->cert_pem();
  // The handler keeps a plain pointer, which stays valid when the unique_ptr is moved out to the
  // caller.
  Server* self = s.get();
  s->http_ = ZEK_TRY(net::HttpServer::Start(
      {.tls = tls}, [self](net::ServerRequest& req, net::ResponseWriter& w) { self->Handle(req, w); }));
  s->base_ = s->http_->BaseUrl() + std::string(kAPIPath);
  return s;
}

Server::~Server() { Close(); }

std::string Server::URL() const { return base_; }

net::HttpClientOptions Server::ClientOptions() const {
  net::HttpClientOptions o;
  // With system roots off, the client trusts this server's root and no public one.
  auto tls = net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {ca_pem_}});
  if (tls) o.tls = *tls;
  return o;
}

void Server::Close() {
  {
    // Set under the lock so that a waiter cannot miss it between testing its condition and going
    // to sleep. The lock is dropped before the HTTP server is closed, because woken handlers need
    // it to finish.
    std::lock_guard l(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  // Null when Start failed before the HTTP server was up and the destructor runs.
  if (http_) http_->Close();
}

// Also affects requests still waiting in a delay or hold, since Answer reads the state after the
// wait.
void Server::SetNodeStatus(std::string status) {
  std::lock_guard l(mu_);
  node_status_ = std::move(status);
}
void Server::SetRevision(int64_t revision) {
  std::lock_guard l(mu_);
  revision_ = revision;
}
void Server::SetPolicy(std::string json) {
  std::lock_guard l(mu_);
  policy_ = std::move(json);
}
void Server::SetPerson(std::string person_id, std::string email) {
  std::lock_guard l(mu_);
  person_ = std::move(person_id);
  email_ = std::move(email);
}
void Server::SetLease(Duration lease) {
  std::lock_guard l(mu_);
  lease_ = lease;
}
void Server::SetClock(std::function<Time()> now) {
  std::lock_guard l(mu_);
  now_ = std::move(now);
}
// With a skew of -2, a batch ending at 7 is answered with lastSeq 5 and none of its events are
// stored.
void Server::SetAuditSkew(int64_t skew) {
  std::lock_guard l(mu_);
  audit_skew_ = skew;
}
// Replies queue up per route, and each request takes one, oldest first. Route names are those
// RouteOf returns.
void Server::Script(std::string route, Reply reply) {
  std::lock_guard l(mu_);
  scripts_[std::move(route)].push_back(std::move(reply));
}
void Server::SetDelay(Duration delay) {
  std::lock_guard l(mu_);
  delay_ = delay;
}
// There is one hold at a time: a second call replaces the route, and an empty route holds every
// request.
void Server::Hold(std::string route) {
  std::lock_guard l(mu_);
  held_ = true;
  held_route_ = std::move(route);
}
void Server::Release() {
  {
    std::lock_guard l(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::vector<LoggedRequest> Server::Requests() const {
  std::lock_guard l(mu_);
  return log_;
}

std::vector<LoggedRequest> Server::Requests(std::string_view route) const {
  std::lock_guard l(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Server::Events() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [seq, raw] : events_) out.push_back(raw);
  return out;
}

// Counts requests logged before the call too, and those still held or delayed. Closing ends the
// wait early, but the result is true only if the count was reached.
bool Server::WaitRequests(std::string_view route, size_t count, Duration bound) const {
  auto seen = [&] {
    size_t n = 0;
    for (const auto& r : log_) n += r.route == route;
    return n >= count;
  };
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return seen() || closing_; }) && seen();
}

void Server::Handle(net::ServerRequest& req, net::ResponseWriter& w) {
  LoggedRequest r;
  r.method = req.method;
  // Paths outside the API prefix are logged whole and get an empty route.
  r.path = req.path.starts_with(kAPIPath) ? req.path.substr(kAPIPath.size()) : req.path;
  r.headers = req.headers;
  // Read before taking the lock, so a slow upload does not block other requests. If reading fails,
  // the body stays empty and the request is still logged and answered.
  auto body = req.ReadAll(8 << 20);
  if (body) r.body = std::move(*body);
  std::string node;
  r.route = req.path.starts_with(kAPIPath) ? RouteOf(r.method, r.path, node) : "";

  Reply reply;
  {
    std::unique_lock l(mu_);
    // Logged before any wait, so a caller can hold a route, wait for the request to arrive and
    // then release it.
    log_.push_back(r);
    cv_.notify_all();
    if (delay_ > Duration(0)) {
      auto until = std::chrono::steady_clock::now() + delay_;
      // The wait gives up the lock, so other requests go on. Only closing cuts it short; other
      // wake-ups go back to sleep until the deadline.
      cv_.wait_until(l, until, [&] { return closing_; });
    }
    // While "audit" is held, a "policy" request passes and an "audit" one waits for Release or
    // Close.
    cv_.wait(l, [&] { return !held_ || (!held_route_.empty() && held_route_ != r.route) || closing_; });
    // Runs with the lock held; the reply is written after it is dropped, so a slow client holds up
    // nobody else.
    reply = Answer(r);
  }
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(reply.status);
  (void)w.Write(reply.body);
}

// The caller must hold the lock. The token must belong to this very node, so the token of node-2
// is refused on a path of node-1.
bool Server::NodeAuthorised(const LoggedRequest& r, const std::string& node) const {
  auto it = tokens_.find(node);
  return it != tokens_.end() && r.headers.Get("Authorization") == "Bearer " + it->second &&
         r.headers.Get(p::kNodeHeader) == node;
}

Reply Server::Answer(const LoggedRequest& r) {
  // Scripted replies come before the 404 and the authorisation checks, and change no state: a
  // scripted "register" creates no node.
  if (auto it = scripts_.find(r.route); it != scripts_.end() && !it->second.empty()) {
    Reply s = std::move(it->second.front());
    it->second.pop_front();
    return s;
  }
  const Time now = now_ ? now_() : Time::Now();
  if (r.route.empty()) return ErrorReply(404, "NOT_FOUND");

  if (r.route == "register") {
    std::string key = r.headers.Get(p::kIdempotencyHeader);
    p::RegisterRequest req;
    if (key.empty() || !json::Read(r.body, req) || req.product != "zek") return ErrorReply(400, "BAD_REQUEST");
    if (req.enrollment.empty()) return ErrorReply(400, "ZEK_ENROLLMENT_CODE_INVALID");
    // A repeated key finds its earlier entry and gets the same node id and token back. A new key
    // starts out empty and takes the next number.
    std::string& node = installations_[key];
    if (node.empty()) {
      node = "node-" + std::to_string(++nodes_);
      tokens_[node] = Secret();
    }
    return JSON(200, json::Write(p::RegisterReply{node, tokens_[node], "approved"}));
  }
  if (r.route == "login") {
    p::LoginRequest req;
    if (!json::Read(r.body, req) || req.accessToken.empty()) return ErrorReply(401, "IDENTITY_INVALID");
    // Each login makes a new node, token and session. The counter is shared with registration, so
    // node-1 may be followed by cnode-2.
    std::string node = "cnode-" + std::to_string(++nodes_);
    tokens_[node] = Secret();
    std::string session = Secret();
    sessions_.insert(session);
    return JSON(200, json::Write(p::LoginReply{node, tokens_[node], session, person_, email_}));
  }
  if (r.route == "check") {
    if (!sessions_.contains(r.headers.Get(p::kSessionHeader))) return ErrorReply(401, "SESSION_INVALID");
    // The lease only sets the expiry in the reply; sessions_ records none, so a session lasts
    // until logout.
    return JSON(200, json::Write(p::CheckReply{person_, now.Add(lease_)}));
  }
  if (r.route == "logout") {
    sessions_.erase(r.headers.Get(p::kSessionHeader));
    return JSON(200, "{}");
  }

  std::string node;
  if (r.route == "audit") {
    // The audit path carries no node id, so the header names the node and the token has to match
    // it.
    node = r.headers.Get(p::kNodeHeader);
  } else {
    (void)RouteOf(r.method, r.path, node);
  }
  if (!NodeAuthorised(r, node)) return ErrorReply(401, "UNAUTHORIZED");

  if (r.route == "heartbeat") {
    return JSON(200, json::Write(p::HeartbeatReply{node_status_, revision_}));
  }
  if (r.route == "policy") {
    // Sent exactly as set, so SetRevision then changes the heartbeat but not this text.
    if (policy_) return JSON(200, *policy_);
    // Doubled braces are format escapes for single ones; only the revision is filled in.
    return JSON(200, fmt::format(R"({{"revision":{},"vendors":{{}},"workMode":{{"maxConcurrency":0,)"
                                 R"("budgetCapUsdPerRound":0}},"gateway":{{"mode":""}},"locked":[],)"
                                 R"("audit":{{"batchSeconds":0,"maxBatch":0}}}})",
                                 revision_));
  }
  if (r.route == "receipt") return JSON(200, "{}");

  // audit
  RawBatch batch;
  // The batch must name the authorised node, and its id must equal the idempotency key.
  if (!json::Read(r.body, batch) || batch.events.empty() || batch.nodeId != node ||
      r.headers.Get(p::kIdempotencyHeader) != batch.batchId) {
    return ErrorReply(400, "BAD_REQUEST");
  }
  int64_t last = 0;
  // Collected first, so that one unreadable event refuses the whole batch with nothing stored.
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& raw : batch.events) {
    SeqOnly s;
    if (!json::Read(raw.bytes, s)) return ErrorReply(400, "BAD_REQUEST");
    got.emplace_back(s.seq, raw.bytes);
    // Ends as the number of the last event in batch order, not the highest one.
    last = s.seq;
  }
  if (audit_skew_ == 0) {
    for (auto& [seq, raw] : got) events_.emplace(seq, std::move(raw));
  }
  return JSON(200, fmt::format(R"({{"lastSeq":{},"rejected":[]}})", last + audit_skew_));
}

}  // namespace zek::management::fake
