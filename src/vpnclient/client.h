// The gateway session of one secure-network account: sign-in over mutual
// TLS 1.3, renewal, the network configuration and usage budgets, sign-out,
// and the tunnels through the gateway (CONNECT byte streams and the packet
// tunnel), each counted as one flow of the session. Every end of a session
// closes its flows.
//
// Lock order: authMu (sign-in, sign-out, refresh) before mu (session and
// flows); mu is never held across network I/O nor while closing
// connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/url.h"
#include "vpnclient/config.h"
#include "vpnclient/errors.h"

namespace zek::vpnclient {

// One route of the gateway.
struct Route {
  std::string ID;
  std::string Endpoint;
  std::string Region;
  std::vector<std::string> Modes;
  Time Expires;
  bool Enabled = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Route::ID),           json::F("endpoint", &Route::Endpoint),
                      json::F("region", &Route::Region),   json::F("modes", &Route::Modes),
                      json::F("expires", &Route::Expires), json::F("enabled", &Route::Enabled)};
  }
};

// The reply of GET /v1/config.
struct NetworkConfig {
  uint64_t Revision = 0;
  std::vector<Route> Routes;
  std::vector<std::string> DNS;
  std::vector<std::string> IPRoutes;
  std::string IPv4;
  std::string IPv6;
  Time LeaseExpires;
  bool IPAvailable = false;
  int64_t MTU = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("revision", &NetworkConfig::Revision),
                      json::F("routes", &NetworkConfig::Routes),
                      json::F("dns", &NetworkConfig::DNS),
                      json::F("ip_routes", &NetworkConfig::IPRoutes),
                      json::F("ipv4", &NetworkConfig::IPv4),
                      json::F("ipv6", &NetworkConfig::IPv6),
                      json::F("lease_expires", &NetworkConfig::LeaseExpires),
                      json::F("ip_available", &NetworkConfig::IPAvailable),
                      json::F("mtu", &NetworkConfig::MTU, json::kOmitEmpty)};
  }
};

// The machine's addresses for the packet tunnel (IPv4 first).
Result<std::vector<net::IP>> IPAddresses(const NetworkConfig& nc);
// The packet size limit: 1280 when unset, else 1280 to 9000.
Result<int> PacketMTU(const NetworkConfig& nc);

// One usage budget (GET /v1/usage).
struct Budget {
  std::string ID;
  std::string NodeID;
  std::string AccountID;
  std::string Period;
  std::string Mode;
  int64_t Limit = 0;
  Time Expires;
  int64_t Reserved = 0;
  int64_t Upload = 0;
  int64_t Download = 0;
  uint64_t Sequence = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Budget::ID),
                      json::F("node_id", &Budget::NodeID),
                      json::F("account_id", &Budget::AccountID),
                      json::F("period", &Budget::Period),
                      json::F("mode", &Budget::Mode),
                      json::F("limit", &Budget::Limit),
                      json::F("expires", &Budget::Expires),
                      json::F("reserved", &Budget::Reserved),
                      json::F("upload", &Budget::Upload),
                      json::F("download", &Budget::Download),
                      json::F("sequence", &Budget::Sequence)};
  }
};

// What a refresh or maintenance returns.
struct Refreshed {
  NetworkConfig Network;
  std::vector<Budget> Budgets;
};

// A copy of the session's state.
struct Snapshot {
  bool Authenticated = false;
  std::string DeviceID;
  Time Expires;
  std::string Endpoint;
  int64_t ActiveFlows = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("authenticated", &Snapshot::Authenticated), json::F("deviceId", &Snapshot::DeviceID),
                      json::F("expires", &Snapshot::Expires), json::F("endpoint", &Snapshot::Endpoint),
                      json::F("activeFlows", &Snapshot::ActiveFlows)};
  }
};

// The wall clock the expiry rules read (tests set their own).
using Clock = std::function<Time()>;

struct ClientOptions {
  Clock clock;  // empty: Time::Now
};

// A packet tunnel: whole IP packets in length-prefixed frames, with a
// keep-alive every 2 seconds. One reader and one writer may work at once.
class IPTunnel {
 public:
  ~IPTunnel();
  IPTunnel(const IPTunnel&) = delete;
  IPTunnel& operator=(const IPTunnel&) = delete;

  // Sends one packet; a packet that fails the checks is kRequestDenied and
  // the tunnel stays open.
  Status WritePacket(std::string_view packet);
  // The next packet (keep-alives skipped). Any error closes the tunnel; a
  // refused packet is kRequestDenied.
  Result<std::string> ReadPacket();
  Status Close();

  struct Impl;

 private:
  friend class Client;
  IPTunnel() = default;
  std::unique_ptr<Impl> impl_;
};

// Checks one IP packet (IPv4 with ICMP, TCP or UDP and a valid header
// checksum, not fragmented; IPv6 with TCP, UDP or ICMPv6 directly, no
// IPv4-mapped addresses) and gives its source and destination.
Result<std::pair<net::IP, net::IP>> InspectIPPacket(std::string_view packet, int mtu);
// True when one comma-separated piece of the value equals the token,
// ignoring case.
bool HasHeaderToken(std::string_view value, std::string_view token);

class Client {
 public:
  // Builds the TLS settings (TLSConfig's error is returned) and the client,
  // signed out.
  static Result<std::unique_ptr<Client>> New(const Config& cfg, ClientOptions opts = {});
  // Closes the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Signs in; any current session ends first, with its flows.
  Status Login(const Ctx& ctx, std::string_view password);
  // The account must hold 1 to 128 bytes.
  Status LoginAccount(const Ctx& ctx, std::string_view account, std::string_view password);
  // Ends the local session in every case, then tells the gateway.
  Status Logout(const Ctx& ctx);
  // Configuration and budgets of the "proxy" mode; any failure ends the
  // session.
  Result<Refreshed> RefreshSession(const Ctx& ctx);
  // The same, renewing the session when it is due; an unreachable gateway
  // pauses the flows and keeps the session.
  Result<Refreshed> MaintainSession(const Ctx& ctx);
  Result<Refreshed> MaintainIPSession(const Ctx& ctx);
  Result<NetworkConfig> Network(const Ctx& ctx);
  Result<std::vector<Budget>> Usage(const Ctx& ctx);
  // A copy of the configuration pointing at the route's gateway.
  Result<Config> RouteConfig(const Route& route) const;
  vpnclient::Snapshot Snapshot() const;
  // Ends the session for good: nothing signs in again. Waits for the
  // client's own threads.
  Status Close();

  // A byte stream to "host:port" through the gateway; Close releases its
  // flow and CloseWrite ends the sending side alone.
  Result<net::ConnPtr> DialConnect(const Ctx& ctx, std::string_view target);
  // DialConnect bound to this client, for HTTP clients and proxies. It
  // keeps the client's state alive; after Close it gives
  // kAuthenticationRequired.
  net::Dialer Dialer() const;
  // A packet tunnel with the given mtu (1280 to 9000), open while ctx lives.
  Result<std::unique_ptr<IPTunnel>> OpenIP(const Ctx& ctx, int mtu);

  const Config& CurrentConfig() const;

  struct State;

 private:
  Client() = default;
  std::shared_ptr<State> s_;
};

}  // namespace zek::vpnclient
