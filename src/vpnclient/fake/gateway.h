// A stand-in for the maker's secure-network gateway, for tests, benches and
// zekdev: mutual TLS 1.3 with certificates of its own TestCA (which the
// other stand-ins may share), the REST calls of a session, CONNECT tunnels
// joined to loopback targets (through a name map), and the packet tunnel
// "/v1/ip", which sends every frame back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/http.h"
#include "net/server.h"
#include "net/testca.h"
#include "vpnclient/config.h"
#include "vpnclient/fake/service.h"

namespace zek::vpnclient {

class FakeGateway : public FakeService {
 public:
  struct Options {
    std::function<Time()> clock;                       // empty: Time::Now
    Duration session_life = std::chrono::minutes(10);  // of the tokens it issues
    std::string device_id = "device-1";
  };
  static Result<std::unique_ptr<FakeGateway>> Start(Options opts);
  static Result<std::unique_ptr<FakeGateway>> Start() { return Start(Options{}); }
  ~FakeGateway() override;

  // "https://127.0.0.1:port".
  std::string Endpoint() const { return BaseUrl(); }
  // The root that signed the server's certificate and the client certificates.
  const std::string& RootPem() const;
  net::TestCA& CA() { return *ca_; }
  // A client certificate for the given common name.
  Result<net::IssuedCert> IssueClient(const std::string& common_name) const;

  // A configuration for a fixed client certificate written into dir
  // (root, certificate and key files beside "vpn.json"), legacy sign-in
  // allowed. Returns the path of vpn.json.
  Result<std::string> WriteConfig(const std::string& dir, const std::string& common_name = "device-1") const;

  // Kinds of requests to script: "POST /v1/login", "POST /v1/session/renew",
  // "POST /v1/logout", "GET /v1/config", "GET /v1/usage", "GET /v1/ip" and
  // "CONNECT".
  // The body of /v1/config and of /v1/usage when nothing is scripted.
  void SetNetworkConfig(std::string json);
  void SetUsage(std::string json);
  // A CONNECT target ("name:port") joined to a loopback address.
  void MapTarget(const std::string& target, const std::string& address);
  // While down, every connection is dropped once its request arrives.
  void SetDown(bool down);
  // Ends every tunnel the fake carries.
  void DropTunnels();

  // Tunnels the fake carries right now.
  size_t OpenTunnels() const;
  // Tokens it issued (the current one last).
  std::vector<std::string> Tokens() const;

 private:
  FakeGateway() = default;
  void Serve(net::ServerRequest& req, net::ResponseWriter& w, const FakeRequest& logged,
             std::optional<FakeReply> scripted) override;
  void OnClose() override;
  void HandleConnect(net::ServerRequest& req, net::ResponseWriter& w, std::optional<FakeReply> reply);
  void HandleIP(net::ServerRequest& req, net::ResponseWriter& w, std::optional<FakeReply> reply);
  // A refused tunnel: the status and no body, "Content-Length: 0" said
  // outright.
  static void Refuse(net::ResponseWriter& w, int status, const net::Header& extra = {});
  bool TokenValid(const net::Header& h) const;
  void Carry(net::ConnPtr a, net::ConnPtr b);
  Time Now() const { return opts_.clock ? opts_.clock() : Time::Now(); }

  Options opts_;
  std::unique_ptr<net::TestCA> ca_;
  bool down_ = false;
  std::map<std::string, std::string> targets_;
  std::string network_config_, usage_;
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
