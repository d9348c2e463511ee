/*
 * Plays the gateway over TLS 1.3 with required client certificates, and runs an echo server for
 * tunnels to end at. Serve answers the JSON calls itself and hands CONNECT and the IP upgrade to
 * handlers that take the connection over and carry bytes until one side ends. Login issues a token
 * that the later calls must present. The lock mu_ guards the tokens, the settings tests change
 * while it runs, and the set of open tunnels, through which DropTunnels and OnClose end
 * connections that other threads are reading.
 */
#include "vpnclient/fake/gateway.h"

#include <fstream>
#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "net/tls.h"

namespace zek::vpnclient {
namespace {

using namespace std::chrono_literals;

// Builds the response head by hand, because after TakeOver the handlers write to the bare
// connection.
std::string Head(int status, const net::Header& extra) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, net::StatusText(status));
  for (const auto& [k, v] : extra.All()) head += k + ": " + v + "\r\n";
  return head + "\r\n";
}

// Copies from one connection to the other until the input ends, then ends
// the other's sending side.
void Pump(net::Conn& from, net::Conn& to) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!to.Write(std::string_view(buf.data(), *n))) break;
  }
  (void)to.CloseWrite();
}

}  // namespace

Result<std::unique_ptr<FakeGateway>> FakeGateway::Start(Options opts) {
  std::unique_ptr<FakeGateway> g(new FakeGateway());
  g->opts_ = std::move(opts);
  g->ca_ = ZEK_TRY(net::TestCA::New("zek fake gateway root"));
  net::TlsServerOptions to;
  // The same CA signs the server's certificate and vouches for clients, so a certificate
  // FakeEnrollment signs with this CA is accepted here.
  to.client_roots = {g->ca_->cert_pem()};
  to.require_client_cert = true;
  to.alpn = {"http/1.1"};
  to.min_version = net::TlsVersion::k13;
  to.max_version = net::TlsVersion::k13;
  ZEK_TRY(g->StartService(*g->ca_, to));
  return g;
}

FakeGateway::~FakeGateway() { Close(); }

const std::string& FakeGateway::RootPem() const { return ca_->cert_pem(); }

Result<net::IssuedCert> FakeGateway::IssueClient(const std::string& common_name) const {
  return ca_->Issue({.common_name = common_name, .client = true});
}

Result<std::string> FakeGateway::WriteConfig(const std::string& dir, const std::string& common_name) const {
  auto cert = ZEK_TRY(IssueClient(common_name));
  auto put = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << body;
  };
  put("ca.pem", RootPem());
  put("client.pem", cert.cert_pem);
  put("client.key", cert.key_pem);
  Config c;
  c.AllowLegacyTestLogin = true;
  c.Endpoint = Endpoint();
  // Bare names, although the files lie in dir: whoever loads vpn.json has to look for them beside
  // it.
  c.CAFile = "ca.pem";
  c.CertFile = "client.pem";
  c.KeyFile = "client.key";
  c.Product = "zek";
  c.InstalledVersion = "1.0.0";
  std::string path = dir + "/vpn.json";
  ZEK_TRY(vpnclient::WriteConfig(path, c));
  return path;
}

void FakeGateway::SetNetworkConfig(std::string json) {
  std::lock_guard lk(mu_);
  network_config_ = std::move(json);
}

void FakeGateway::SetUsage(std::string json) {
  std::lock_guard lk(mu_);
  usage_ = std::move(json);
}

void FakeGateway::MapTarget(const std::string& target, const std::string& address) {
  std::lock_guard lk(mu_);
  targets_[target] = address;
}

void FakeGateway::SetDown(bool down) {
  std::lock_guard lk(mu_);
  down_ = down;
}

void FakeGateway::DropTunnels() {
  std::lock_guard lk(mu_);
  // Only closes. The carrying threads then see their reads fail and remove the entries themselves,
  // which needs this lock, so the set does not change during the loop.
  for (auto* c : tunnels_) c->Close();
}

size_t FakeGateway::OpenTunnels() const {
  std::lock_guard lk(mu_);
  // Not the size of tunnels_: a CONNECT tunnel enters two connections there, an IP tunnel one.
  return carried_;
}

std::vector<std::string> FakeGateway::Tokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}

void FakeGateway::OnClose() {
  for (auto* c : tunnels_) c->Close();
}

// Only the newest token counts, so a second login makes the first one's token invalid, and after a
// logout none is valid. Expiry is told to the client but not checked here. Takes mu_ itself, so
// call it without the lock.
bool FakeGateway::TokenValid(const net::Header& h) const {
  std::string auth = h.Get("Authorization");
  if (!text::HasPrefix(auth, "Bearer ")) return false;
  std::lock_guard lk(mu_);
  return !tokens_.empty() && tokens_.back() == auth.substr(7);
}

void FakeGateway::Serve(net::ServerRequest& req, net::ResponseWriter& w, const FakeRequest& logged,
                        std::optional<FakeReply> scripted) {
  const std::string kind = FakeKind(logged);
  bool down = false;
  {
    std::lock_guard lk(mu_);
    down = down_;
  }
  if (down) {
    // Dropped without an answer, so the client meets a transport failure and not a status. This
    // comes before scripted replies, which therefore do not show while the gateway is down.
    if (auto c = w.TakeOver()) (*c)->Close();
    return;
  }
  // The two tunnel kinds get the scripted reply passed on, because a scripted success must still
  // become a working tunnel. For other calls it is sent as it stands, before any token check.
  if (req.method == "CONNECT") return HandleConnect(req, w, std::move(scripted));
  if (kind == "GET /v1/ip") return HandleIP(req, w, std::move(scripted));
  if (scripted) return Reply(w, scripted->status, scripted->body, scripted->headers);

  const Time now = Now();
  if (kind == "POST /v1/login") {
    std::string token = Base64URLEncode(RandomBytes(32));
    {
      std::lock_guard lk(mu_);
      tokens_.push_back(token);
    }
    json::Value v = json::Value::MakeObject();
    v.Set("token", json::Value::String(token));
    v.Set("expires", json::Value::String(now.Add(opts_.session_life).FormatRFC3339Nano()));
    v.Set("device_id", json::Value::String(opts_.device_id));
    return Reply(w, 200, json::Write(v));
  }
  // Login is handled above this line because it has no token yet; everything below needs one.
  if (!TokenValid(req.headers)) return Reply(w, 401, "");
  if (kind == "POST /v1/session/renew") {
    json::Value v = json::Value::MakeObject();
    // Only the time moves on; the token stays the same.
    v.Set("expires", json::Value::String(now.Add(opts_.session_life).FormatRFC3339Nano()));
    v.Set("device_id", json::Value::String(opts_.device_id));
    return Reply(w, 200, json::Write(v));
  }
  if (kind == "POST /v1/logout") {
    std::lock_guard lk(mu_);
    tokens_.clear();
    return;
  }
  if (kind == "GET /v1/config") {
    std::string body;
    {
      std::lock_guard lk(mu_);
      body = network_config_;
    }
    // An empty setting stands for the default answer, whose lease ends one session life from now.
    if (body.empty()) {
      body = R"({"revision":7,"routes":[],"dns":["10.8.0.1"],"ip_routes":["0.0.0.0/0"],"ipv4":"10.8.0.2",)"
             R"("ipv6":"fd00:8::2","lease_expires":")" +
             now.Add(opts_.session_life).FormatRFC3339Nano() + R"(","ip_available":true,"mtu":1400})";
    }
    return Reply(w, 200, body);
  }
  if (kind == "GET /v1/usage") {
    std::string body;
    {
      std::lock_guard lk(mu_);
      body = usage_;
    }
    if (body.empty()) {
      std::string exp = now.Add(24h).FormatRFC3339Nano();
      body = "[";
      for (std::string mode : {"proxy", "ip"}) {
        // The opening bracket is one character, so a comma is added only before the second entry.
        if (body.size() > 1) body += ',';
        body += R"({"id":"b-)" + mode + R"(","node_id":"n1","account_id":"a1","period":"month","mode":")" + mode +
                R"(","limit":1000000000000,"expires":")" + exp +
                R"(","reserved":0,"upload":0,"download":0,"sequence":1})";
      }
      body += "]";
    }
    return Reply(w, 200, body);
  }
  Reply(w, 404, "");
}

void FakeGateway::Refuse(net::ResponseWriter& w, int status, const net::Header& extra) {
  // Tells the client that no body follows the refusal.
  w.headers().Set("Content-Length", "0");
  Reply(w, status, "", extra);
}

void FakeGateway::HandleConnect(net::ServerRequest& req, net::ResponseWriter& w, std::optional<FakeReply> reply) {
  // A scripted 200 goes on to open a real tunnel, with the scripted headers and first bytes; any
  // other status is a refusal.
  if (reply && reply->status != 200) return Refuse(w, reply->status, reply->headers);
  if (!TokenValid(req.headers)) return Refuse(w, 401);
  std::string address = req.target;
  {
    std::lock_guard lk(mu_);
    // Lets a test use an invented host name and have it end at a local address.
    if (auto it = targets_.find(req.target); it != targets_.end()) address = it->second;
  }
  auto hp = net::SplitHostPort(address);
  auto ip = hp ? net::ParseIP(hp->first) : std::nullopt;
  // Only a literal loopback address passes. An unmapped host name does not parse as an address and
  // gets 502, so no tunnel leaves the machine.
  if (!ip || !ip->IsLoopback()) return Refuse(w, 502);
  // Dialled before the takeover, since a 502 can be sent through the writer only while it still
  // holds the connection.
  auto target = net::DialTCP(Ctx(), address, {.timeout = 5s});
  if (!target) return Refuse(w, 502);
  auto conn = w.TakeOver();
  if (!conn) return;
  (*conn)->SetDeadline(std::nullopt);
  // The extra bytes go out in one write with the head, so a client may receive both in one read
  // and must keep what follows the blank line.
  if (!(*conn)->Write(Head(200, reply ? reply->headers : net::Header()) + (reply ? reply->after_head : ""))) return;
  Carry(std::move(*conn), std::move(*target));
}

void FakeGateway::HandleIP(net::ServerRequest& req, net::ResponseWriter& w, std::optional<FakeReply> reply) {
  if (reply && reply->status != 101) return Refuse(w, reply->status, reply->headers);
  if (!TokenValid(req.headers)) return Refuse(w, 401);
  auto conn = w.TakeOver();
  if (!conn) return;
  (*conn)->SetDeadline(std::nullopt);
  net::Header h;
  if (reply && !reply->headers.empty()) {
    // Scripted headers replace both defaults, so a test can leave out or alter the upgrade
    // headers.
    h = reply->headers;
  } else {
    h.Set("Upgrade", "rud-ip/1");
    h.Set("Connection", "Upgrade");
  }
  if (!(*conn)->Write(Head(101, h) + (reply ? reply->after_head : ""))) return;
  // Every frame goes back as it came.
  net::Conn* c = conn->get();
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insertion, so no tunnel joins the set once closed_ is
    // set.
    if (closed_) return;
    tunnels_.insert(c);
    carried_++;
  }
  std::string buf(16 * 1024, '\0');
  for (;;) {
    auto n = c->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (!c->Write(std::string_view(buf.data(), *n))) break;
  }
  std::lock_guard lk(mu_);
  // Removed before the connection is destroyed, so DropTunnels cannot reach a dead pointer.
  tunnels_.erase(c);
  carried_--;
  c->Close();
}

void FakeGateway::Carry(net::ConnPtr a, net::ConnPtr b) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    tunnels_.insert(a.get());
    tunnels_.insert(b.get());
    carried_++;
  }
  // One thread for each direction. When a client ends its sending side, Pump passes that end on
  // while the other direction still delivers the rest of the answer.
  std::thread back([&] { Pump(*b, *a); });
  Pump(*a, *b);
  // The thread refers to a and b, so it must finish before they are removed and destroyed.
  back.join();
  {
    std::lock_guard lk(mu_);
    tunnels_.erase(a.get());
    tunnels_.erase(b.get());
    carried_--;
  }
  a->Close();
  b->Close();
}

// ---------------------------------------------------------------- echo

Result<std::unique_ptr<EchoServer>> EchoServer::Start(std::shared_ptr<const net::TlsServerConfig> tls) {
  std::unique_ptr<EchoServer> e(new EchoServer());
  e->listener_ = ZEK_TRY(net::Listener::Listen("127.0.0.1:0"));
  e->tls_ = std::move(tls);
  EchoServer* self = e.get();
  e->accept_ = std::thread([self] {
    for (;;) {
      auto c = self->listener_->Accept();
      if (!c) return;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) return;
        // Counted before the thread starts; otherwise Close could find zero and return while a
        // connection was about to be served.
        self->active_++;
      }
      std::thread([self, conn = std::move(*c)]() mutable {
        if (self->tls_) {
          // During the handshake the connection is not yet in conns_ and Close cannot end it, so
          // this limit also bounds how long Close waits for a silent client.
          auto [hctx, hcancel] = WithTimeout(Ctx(), 10s);
          auto t = net::TlsServer(hctx, std::move(conn), *self->tls_);
          // After a failed handshake conn stays empty, having been moved from, and the steps below
          // are skipped.
          if (t) conn = std::move(*t);
        }
        bool serve = false;
        if (conn) {
          std::lock_guard lk(self->mu_);
          // Asked again because Close may have run during the handshake; a connection added after
          // that would be closed by nobody.
          serve = !self->closed_;
          if (serve) self->conns_.insert(conn.get());
        }
        if (serve) {
          std::string buf(64 * 1024, '\0');
          for (;;) {
            auto n = conn->Read(buf.data(), buf.size());
            if (!n || *n == 0) break;
            if (!conn->Write(std::string_view(buf.data(), *n))) break;
          }
          (void)conn->CloseWrite();
          std::lock_guard lk(self->mu_);
          self->conns_.erase(conn.get());
        }
        if (conn) conn->Close();
        std::lock_guard lk(self->mu_);
        self->active_--;
        // Notified with the lock held, so Close cannot return and let cv_ be destroyed during the
        // call.
        self->cv_.notify_all();
      }).detach();
    }
  });
  return e;
}

EchoServer::~EchoServer() { Close(); }

std::string EchoServer::Addr() const { return listener_->Addr(); }

// The order matters: the flag stops new work, closing the connections and the listener ends
// blocked calls, and only then can the waits finish. The accept thread takes mu_ too, so joining
// it with the lock held could deadlock. The last wait covers the detached threads, which still use
// this object. A repeated call returns at once.
void EchoServer::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto* c : conns_) c->Close();
  }
  listener_->Close();
  if (accept_.joinable()) accept_.join();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_ == 0; });
}

}  // namespace zek::vpnclient
