// TLS over any Conn (a TCP connection, a tunnel through a gateway, ...),
// with OpenSSL kept out of sight. Clients verify the peer against the
// system roots plus extra roots, check the host name and send SNI; client
// certificates and version limits are available for mutual TLS.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "net/conn.h"

namespace zek::net {

enum class TlsVersion { k12, k13 };

struct TlsClientOptions {
  bool system_roots = true;              // trust the system's roots
  std::vector<std::string> extra_roots;  // PEM texts, each one or more certificates, trusted as well
  std::string cert_pem;                  // client certificate (chain, leaf first); empty for none
  std::string key_pem;                   // its private key (PEM)
  std::vector<std::string> alpn;         // offered application protocols, in order
  TlsVersion min_version = TlsVersion::k12;
  TlsVersion max_version = TlsVersion::k13;
};

// Compiled client settings, shared by any number of connections.
class TlsClientConfig {
 public:
  static Result<std::shared_ptr<const TlsClientConfig>> Make(const TlsClientOptions& opts);
  // System roots only, TLS 1.2 and 1.3 (built once).
  static std::shared_ptr<const TlsClientConfig> Default();
  ~TlsClientConfig();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  TlsClientConfig() = default;
  std::unique_ptr<Impl> impl_;
};

struct TlsServerOptions {
  std::string cert_pem;  // server certificate chain, leaf first
  std::string key_pem;
  std::vector<std::string> client_roots;  // PEM: roots that client certificates must chain to
  bool require_client_cert = false;       // refuse clients without a valid certificate
  std::vector<std::string> alpn;          // supported protocols, in preference order
  TlsVersion min_version = TlsVersion::k12;
  TlsVersion max_version = TlsVersion::k13;
};

class TlsServerConfig {
 public:
  static Result<std::shared_ptr<const TlsServerConfig>> Make(const TlsServerOptions& opts);
  ~TlsServerConfig();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  TlsServerConfig() = default;
  std::unique_ptr<Impl> impl_;
};

// A TLS connection. Read and Write may run on two threads at once.
// CloseWrite sends the closing alert and leaves the read side open.
class TlsConn : public Conn {
 public:
  // Negotiated application protocol ("" when none), version ("TLSv1.3").
  virtual std::string Alpn() const = 0;
  virtual std::string Version() const = 0;
  // The peer's leaf certificate in DER form ("" when it sent none).
  virtual std::string PeerCertificateDer() const = 0;
};

// Runs the client handshake over `inner` under the context. `server_name`
// is sent as SNI (unless it is an IP address) and checked against the
// certificate (a DNS name or an IP address). Failures: kTLS for handshake and
// certificate errors ("tls: failed to verify certificate: ..."), the inner
// connection's own errors otherwise; the inner connection is closed on
// failure.
Result<std::unique_ptr<TlsConn>> TlsClient(const Ctx& ctx, ConnPtr inner, const TlsClientConfig& config,
                                           std::string_view server_name);
// Runs the server handshake over `inner` under the context.
Result<std::unique_ptr<TlsConn>> TlsServer(const Ctx& ctx, ConnPtr inner, const TlsServerConfig& config);

}  // namespace zek::net
