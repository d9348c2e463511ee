/*
 * Tests the TLS layer over real loopback sockets, with certificates from one in-memory authority
 * that the tests share. Helpers start an HTTPS server, fetch a URL with a given client config and
 * build configs that trust an extra root. Relay adds a TLS front to a TCP backend, so that one
 * test can run TLS inside TLS. The failure cases check the error kind or text, so a refusal for
 * another reason does not pass unnoticed in them.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/error.h"
#include "net/http.h"
#include "net/server.h"
#include "net/testca.h"
#include "testing/testing.h"

namespace zek::net {
namespace {

using namespace std::chrono_literals;

struct Certs {
  std::unique_ptr<TestCA> ca;
  IssuedCert server;  // 127.0.0.1 and localhost
  IssuedCert client;
};

// Built on first use and then shared, so tests must not change it. The results are dereferenced
// unchecked: a failure to issue stops the tests here.
const Certs& TestCerts() {
  static const Certs c = [] {
    Certs out;
    out.ca = std::move(*TestCA::New());
    out.server = *out.ca->Issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
    out.client = *out.ca->Issue({.common_name = "device-1", .client = true});
    return out;
  }();
  return c;
}

// The certificate and key replace whatever extra holds in those two fields; its other settings are
// kept. The handler answers with the request path, so a test can tell that its own request
// arrived.
std::unique_ptr<HttpServer> HttpsServer(const IssuedCert& cert, TlsServerOptions extra = {}) {
  extra.cert_pem = cert.cert_pem;
  extra.key_pem = cert.key_pem;
  auto cfg = TlsServerConfig::Make(extra);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  HttpServerOptions o;
  o.tls = *cfg;
  auto s = HttpServer::Start(o, [](ServerRequest& req, ResponseWriter& w) {
    std::string who = "anonymous";
    (void)w.Write("hello " + req.path);
  });
  EXPECT_TRUE(s);
  return std::move(*s);
}

// A null tls leaves the client without an explicit config. Errors from building the request,
// sending it or reading the body all come back through the result.
Result<std::string> Get(const std::string& url, std::shared_ptr<const TlsClientConfig> tls) {
  HttpClientOptions o;
  o.tls = std::move(tls);
  HttpClient c(o);
  auto req = ZEK_TRY(NewRequest("GET", url));
  auto resp = ZEK_TRY(c.Do(Ctx(), req));
  return resp->ReadAll();
}

// Appends the root to those already in o, so client certificates, ALPN and version limits set by
// the caller stay in force. The system roots remain on by default.
std::shared_ptr<const TlsClientConfig> WithRoot(const std::string& pem, TlsClientOptions o = {}) {
  o.extra_roots.push_back(pem);
  auto c = TlsClientConfig::Make(o);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

TEST(Tls, WorksOnlyWithTheTestRootAsExtraRoot) {
  const auto& certs = TestCerts();
  auto srv = HttpsServer(certs.server);
  std::string url = "https://127.0.0.1:" + std::to_string(srv->Port()) + "/x";

  // No extra root is given, so the chain ends at an unknown root and the handshake fails.
  auto without = Get(url, nullptr);
  ASSERT_FALSE(without);
  EXPECT_EQ(KindOf(without.error()), Kind::kTLS);
  EXPECT_NE(without.error().Text().find("tls: failed to verify certificate: x509:"), std::string::npos)
      << without.error().Text();

  auto with = Get(url, WithRoot(certs.ca->cert_pem()));
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_EQ(*with, "hello /x");
  // The URL above matches the certificate's IP entry, this one its DNS entry, so both ways of
  // checking the peer's name are covered.
  auto by_name = Get("https://localhost:" + std::to_string(srv->Port()) + "/y", WithRoot(certs.ca->cert_pem()));
  ASSERT_TRUE(by_name) << by_name.error().Text();
  EXPECT_EQ(*by_name, "hello /y");

  // Another CA's root does not help.
  auto other = TestCA::New("other root");
  auto wrong = Get(url, WithRoot((*other)->cert_pem()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(KindOf(wrong.error()), Kind::kTLS);
}

TEST(Tls, ChecksHostNameAndValidity) {
  const auto& certs = TestCerts();
  auto root = WithRoot(certs.ca->cert_pem());
  // The chain is valid and only the name is wrong: the certificate lists a DNS name, while the
  // client connects to 127.0.0.1.
  auto elsewhere = certs.ca->Issue({.dns_names = {"api.example.com"}});
  ASSERT_TRUE(elsewhere);
  auto srv = HttpsServer(*elsewhere);
  auto r = Get("https://127.0.0.1:" + std::to_string(srv->Port()) + "/", root);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kTLS);
  EXPECT_NE(r.error().Text().find("mismatch"), std::string::npos) << r.error().Text();

  // The name only in the subject's common name, with no alternative names.
  auto cn_only = certs.ca->Issue({.common_name = "localhost"});
  ASSERT_TRUE(cn_only);
  auto srv_cn = HttpsServer(*cn_only);
  r = Get("https://localhost:" + std::to_string(srv_cn->Port()) + "/", root);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kTLS);
  EXPECT_NE(r.error().Text().find("mismatch"), std::string::npos) << r.error().Text();

  // The address matches and the root is trusted, which leaves the validity period, ended a day
  // ago, as the reason to fail.
  auto expired = certs.ca->Issue({.ip_addresses = {"127.0.0.1"}, .valid_days = -1});
  ASSERT_TRUE(expired);
  auto srv2 = HttpsServer(*expired);
  r = Get("https://127.0.0.1:" + std::to_string(srv2->Port()) + "/", root);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("expired"), std::string::npos) << r.error().Text();

  // A plain-text server answering a TLS client.
  auto plain = HttpServer::Start({}, [](ServerRequest&, ResponseWriter& w) { (void)w.Write("plain"); });
  ASSERT_TRUE(plain);
  r = Get("https://127.0.0.1:" + std::to_string((*plain)->Port()) + "/", root);
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), Kind::kTLS);
}

// A TLS server in front of a plain TCP backend: what a gateway does.
class Relay {
 public:
  Relay(const IssuedCert& cert, std::string backend, TlsServerOptions opts = {}) : backend_(std::move(backend)) {
    opts.cert_pem = cert.cert_pem;
    opts.key_pem = cert.key_pem;
    cfg_ = *TlsServerConfig::Make(opts);
    l_ = std::move(*Listener::Listen("127.0.0.1:0"));
    // Started last because Loop uses l_ and cfg_ straight away.
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: closing the listener makes Accept fail and ends Loop, and only after that
  // join is workers_ no longer being appended to and can be walked. The workers end once their
  // connections do, so clients must be gone by then.
  ~Relay() {
    l_->Close();
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::string Addr() const { return l_->Addr(); }
  std::string peer_cert;  // DER of the last client certificate seen

 private:
  void Loop() {
    for (;;) {
      auto c = l_->Accept();
      if (!c) return;
      // The connection moves into the worker, and the lambda is mutable so that it can be moved on
      // into TlsServer. The handshake runs here, so a slow or refused client does not hold up
      // Accept.
      workers_.emplace_back([this, c = std::move(*c)]() mutable {
        auto t = TlsServer(Ctx(), std::move(c), *cfg_);
        if (!t) return;
        // Stored before the backend is dialled, so it is set before any backend byte reaches the
        // client.
        peer_cert = (*t)->PeerCertificateDer();
        auto b = DialTCP(Ctx(), backend_);
        if (!b) return;
        ConnPtr front = std::move(*t);
        ConnPtr back = std::move(*b);
        // One thread for each direction, so the TLS side is read and written at the same time. The
        // join keeps front and back alive until both copies have ended.
        std::thread up([&] { Copy(*front, *back); });
        Copy(*back, *front);
        up.join();
      });
    }
  }
  // Copies until end of data or an error on either side, then closes only the write side of to, so
  // the opposite direction can still finish.
  static void Copy(Conn& from, Conn& to) {
    char buf[8192];
    for (;;) {
      auto n = from.Read(buf, sizeof buf);
      if (!n || *n == 0 || !to.Write(std::string_view(buf, *n))) break;
    }
    (void)to.CloseWrite();
  }
  std::string backend_;
  std::shared_ptr<const TlsServerConfig> cfg_;
  std::unique_ptr<Listener> l_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

TEST(Tls, RunsInsideATunnelWithClientCertificates) {
  const auto& certs = TestCerts();
  auto inner_srv = HttpsServer(certs.server);
  // Declared before the client connections, which are therefore destroyed first; its destructor
  // waits for workers that serve them.
  Relay gateway(certs.server, inner_srv->Addr(),
                {.client_roots = {certs.ca->cert_pem()}, .require_client_cert = true, .alpn = {"http/1.1"}});

  // Without a client certificate the gateway refuses.
  auto anon =
      TlsClient(Ctx(), std::move(*DialTCP(Ctx(), gateway.Addr())), *WithRoot(certs.ca->cert_pem()), "127.0.0.1");
  // Both outcomes are accepted: the handshake may fail outright, or succeed and leave the refusal
  // to the first read, which must then bring no data.
  if (anon) {
    char b[1];
    auto r = (*anon)->Read(b, 1);  // TLS 1.3: the refusal arrives after the handshake
    EXPECT_FALSE(r && *r > 0);
  }

  // The minimum version leaves TLS 1.3 as the only choice, which makes the exact version check
  // below meaningful.
  TlsClientOptions mtls{.cert_pem = certs.client.cert_pem,
                        .key_pem = certs.client.key_pem,
                        .alpn = {"http/1.1"},
                        .min_version = TlsVersion::k13};
  auto outer =
      TlsClient(Ctx(), std::move(*DialTCP(Ctx(), gateway.Addr())), *WithRoot(certs.ca->cert_pem(), mtls), "localhost");
  ASSERT_TRUE(outer) << outer.error().Text();
  EXPECT_EQ((*outer)->Alpn(), "http/1.1");
  EXPECT_EQ((*outer)->Version(), "TLSv1.3");
  // TLS with the backend inside the gateway's TLS.
  auto inner = TlsClient(Ctx(), std::move(*outer), *WithRoot(certs.ca->cert_pem()), "127.0.0.1");
  ASSERT_TRUE(inner) << inner.error().Text();
  // "Connection: close" makes the server end the stream after its answer, which is what lets the
  // read loop stop at zero.
  ASSERT_TRUE((*inner)->Write("GET /tunnel HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*inner)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_NE(got.find("hello /tunnel"), std::string::npos) << got;
  EXPECT_FALSE(gateway.peer_cert.empty());
}

TEST(Tls, ConfigErrors) {
  // A root text without a certificate is an error, not an empty list.
  EXPECT_FALSE(TlsClientConfig::Make({.extra_roots = {"not a pem"}}));
  const auto& certs = TestCerts();
  auto other = certs.ca->Issue({});
  // Both texts are valid PEM, but the key belongs to another certificate.
  EXPECT_FALSE(TlsServerConfig::Make({.cert_pem = certs.server.cert_pem, .key_pem = other->key_pem}));
  EXPECT_FALSE(TlsServerConfig::Make({.cert_pem = "", .key_pem = ""}));
  auto l = Listener::Listen("127.0.0.1:0");
  // Nobody accepts this connection, and nobody needs to: the empty server name is refused before
  // any byte is sent.
  auto c = DialTCP(Ctx(), (*l)->Addr());
  auto t = TlsClient(Ctx(), std::move(*c), *TlsClientConfig::Default(), "");
  ASSERT_FALSE(t);
  EXPECT_EQ(KindOf(t.error()), Kind::kTLS);
}

TEST(Tls, HandshakeHonoursTheContext) {
  // A peer that accepts and never answers.
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  testing::Notification done;
  // Keeps the accepted connection open, so the client sees silence and not a close. The 60 seconds
  // only bound the wait should the notification fail to come.
  std::thread acceptor([&] {
    auto c = (*l)->Accept();
    done.WaitFor(60s);
  });
  auto [ctx, cancel] = WithTimeout(Ctx(), 100ms);
  // The client sends its first message and blocks reading the answer; after 100 ms the context
  // closes the connection under it, and the error must name the timeout.
  auto t = TlsClient(ctx, std::move(*DialTCP(Ctx(), (*l)->Addr())), *TlsClientConfig::Default(), "localhost");
  // The thread is released and joined before the assertions, because a failing ASSERT returns at
  // once and destroying a joinable thread would end the process.
  done.Notify();
  acceptor.join();
  ASSERT_FALSE(t);
  EXPECT_EQ(KindOf(t.error()), Kind::kTimeout);
  EXPECT_TRUE(Is(t.error(), kDeadlineExceeded));
}

}  // namespace
}  // namespace zek::net
