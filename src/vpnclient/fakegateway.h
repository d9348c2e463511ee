// A stand-in for the maker's secure-network gateway, for tests, benches and
// zekdev: HTTPS on loopback with mutual TLS 1.3 (certificates of its own
// TestCA), the REST calls of a session, CONNECT tunnels joined to loopback
// targets (through a name map), and the packet tunnel "/v1/ip", which sends
// every frame back. Replies can be scripted per call, with delays; every
// request is logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/http.h"
#include "net/server.h"
#include "net/testca.h"
#include "vpnclient/config.h"

namespace zek::vpnclient {

// A scripted reply to the next request of one kind.
struct FakeReply {
  int status = 200;
  std::string body;        // sent as it stands
  net::Header headers;     // extra reply fields
  Duration delay{0};       // wait this long before answering
  bool hang = false;       // never answer (until the peer or the fake goes)
  std::string after_head;  // CONNECT: bytes sent in the same write as the 200 head
};

// One request as the fake saw it.
struct FakeRequest {
  std::string method;
  std::string path;  // the path, or the target of a CONNECT
  net::Header headers;
  std::string body;
  std::string client_cn;  // common name of the client certificate
};

class FakeGateway {
 public:
  struct Options {
    std::function<Time()> clock;                       // empty: Time::Now
    Duration session_life = std::chrono::minutes(10);  // of the tokens it issues
    std::string device_id = "device-1";
  };
  static Result<std::unique_ptr<FakeGateway>> Start(Options opts);
  static Result<std::unique_ptr<FakeGateway>> Start() { return Start(Options{}); }
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "https://127.0.0.1:port".
  std::string Endpoint() const;
  // The root that signed the server's certificate and the client certificates.
  const std::string& RootPem() const;
  net::TestCA& CA() { return *ca_; }
  // A client certificate for the given common name.
  Result<net::IssuedCert> IssueClient(const std::string& common_name) const;

  // A configuration for a fixed client certificate written into dir
  // (root, certificate and key files beside "vpn.json"), legacy sign-in
  // allowed. Returns the path of vpn.json.
  Result<std::string> WriteConfig(const std::string& dir, const std::string& common_name = "device-1") const;

  // Scripts the reply to the next request of a kind: "POST /v1/login",
  // "POST /v1/session/renew", "POST /v1/logout", "GET /v1/config",
  // "GET /v1/usage", "GET /v1/ip" or "CONNECT". Replies of a kind are used
  // in the order they were scripted.
  void Script(const std::string& kind, FakeReply reply);
  // The body of /v1/config and of /v1/usage when nothing is scripted.
  void SetNetworkConfig(std::string json);
  void SetUsage(std::string json);
  // A CONNECT target ("name:port") joined to a loopback address.
  void MapTarget(const std::string& target, const std::string& address);
  // While down, every connection is dropped once its request arrives.
  void SetDown(bool down);
  // Ends every tunnel the fake carries.
  void DropTunnels();

  std::vector<FakeRequest> Log() const;
  size_t Count(const std::string& kind) const;
  // Waits until n requests of the kind were logged; false after the timeout.
  bool WaitFor(const std::string& kind, size_t n, Duration timeout = std::chrono::seconds(20)) const;
  // Tunnels the fake carries right now.
  size_t OpenTunnels() const;
  // Tokens it issued (the current one last).
  std::vector<std::string> Tokens() const;

  void Close();

 private:
  FakeGateway() = default;
  void Handle(net::ServerRequest& req, net::ResponseWriter& w);
  void HandleConnect(net::ServerRequest& req, net::ResponseWriter& w, std::optional<FakeReply> reply);
  void HandleIP(net::ServerRequest& req, net::ResponseWriter& w, std::optional<FakeReply> reply);
  // Waits out a reply's delay; false when the fake closes first.
  bool Delay(const FakeReply& r);
  bool TokenValid(const net::Header& h) const;
  void Carry(net::ConnPtr a, net::ConnPtr b);
  Time Now() const { return opts_.clock ? opts_.clock() : Time::Now(); }

  Options opts_;
  std::unique_ptr<net::TestCA> ca_;
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  bool down_ = false;
  std::map<std::string, std::vector<FakeReply>> scripts_;
  std::map<std::string, std::string> targets_;
  std::string network_config_, usage_;
  std::vector<FakeRequest> log_;
  std::vector<std::string> tokens_;
  std::set<net::Conn*> tunnels_;  // both ends of every carried tunnel
  size_t carried_ = 0;
};

// A loopback echo server for tunnel tests and benches: every byte it reads
// it writes back; the end of input ends its output. With a certificate it
// speaks TLS.
class EchoServer {
 public:
  static Result<std::unique_ptr<EchoServer>> Start(std::shared_ptr<const net::TlsServerConfig> tls = nullptr);
  ~EchoServer();
  std::string Addr() const;
  void Close();

 private:
  EchoServer() = default;
  std::unique_ptr<net::Listener> listener_;
  std::shared_ptr<const net::TlsServerConfig> tls_;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<net::Conn*> conns_;
  int active_ = 0;
  bool closed_ = false;
};

}  // namespace zek::vpnclient
