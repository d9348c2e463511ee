/*
 * Runs TLS over an inner connection with OpenSSL working on memory buffers. Options are compiled
 * once into an SSL_CTX held by a config object, and a connection gets its own SSL from that
 * context. TlsClient and TlsServer create the SSL, hand it to a TlsConnImpl together with the
 * inner connection, and return it only after the handshake succeeds. Afterwards ciphertext goes
 * from the inner connection into one buffer and from the other buffer back out, in Read, Write and
 * CloseWrite. Where both mutexes are taken, wmu_ comes before mu_.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <mutex>

#include "net/error.h"
#include "net/url.h"

namespace zek::net {
namespace {

// The reasons of OpenSSL's error queue ("certificate verify failed"), emptied.
std::string TakeErrors() {
  // Popping with ERR_get_error empties this thread's queue, so a later call does not see old
  // entries. A reason already contained in the text is skipped: two entries "certificate verify
  // failed" give that text once. An empty queue gives "handshake failure", so callers never append
  // an empty reason.
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* r = ERR_reason_error_string(e);
    std::string why = r != nullptr ? r : fmt::format("error {:#x}", e);
    if (out.find(why) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += why;
  }
  return out.empty() ? std::string("handshake failure") : out;
}

int VersionConst(TlsVersion v) { return v == TlsVersion::k13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the caller's bytes in place without copying them, so data must outlive the
// returned pointer.
BioPtr MemBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Adds every certificate of the PEM text to the store.
Status AddRoots(X509_STORE* store, std::string_view pem) {
  // One BIO is read repeatedly, and each call continues behind the previous certificate. The store
  // takes its own reference, so x is freed here.
  auto bio = MemBio(pem);
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);  // a duplicate is not an error
    X509_free(x);
    n++;
  }
  // The loop ends when the PEM reader finds no further certificate, which leaves an error in the
  // queue even after success. It is cleared so that a later TakeErrors does not report it.
  ERR_clear_error();
  if (n == 0) return Fail(NewError("tls: no certificate in a PEM root text"));
  return Ok();
}

// Installs a certificate chain (leaf first) and its key.
Status UseCertAndKey(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem) {
  // The order matters: the first certificate becomes the leaf, the following ones become the
  // chain, and the key comes last so that OpenSSL can compare it with the leaf already installed.
  auto bio = MemBio(cert_pem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    ERR_clear_error();
    return Fail(NewError("tls: no certificate in the certificate PEM"));
  }
  // This call takes its own reference, so the local one is released whether or not it succeeded.
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) return Fail(NewError("tls: certificate refused: {}", TakeErrors()));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The add0 form takes over the reference on success, so x may be freed only when the call
    // fails; freeing it in both cases would leave the context with a dangling pointer.
    if (SSL_CTX_add0_chain_cert(ctx, x) != 1) X509_free(x);
  }
  ERR_clear_error();
  auto kbio = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return Fail(NewError("tls: no private key in the key PEM"));
  }
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // A mismatch can show up when the key is set or in the explicit check, so both lead to the same
  // error.
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(NewError("tls: the private key does not match the certificate"));
  }
  return Ok();
}

// Builds the ALPN list in wire form, one length byte before each name: {"h2", "http/1.1"} becomes
// 2, "h2", 8, "http/1.1", 12 bytes in all. Names that are empty or longer than 255 bytes have no
// valid encoding and are left out, so the result can be empty even when protos is not.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// Creates a context limited to the versions min to max, both included; the caller owns it, and
// null means OpenSSL could not make one. With the unexpected-EOF option, a peer that closes
// without a closing alert is treated as if it had sent one, which Read relies on to report a plain
// end of data.
SSL_CTX* NewCtx(const SSL_METHOD* method, TlsVersion min, TlsVersion max) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, VersionConst(min));
  SSL_CTX_set_max_proto_version(ctx, VersionConst(max));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  return ctx;
}

}  // namespace

// Owns the context from the moment it is assigned, so an early return from Make releases it. SSL
// objects hold their own reference to the context, and SSL_CTX_free accepts null.
struct TlsClientConfig::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

struct TlsServerConfig::Impl {
  SSL_CTX* ctx = nullptr;
  // SelectAlpn reads this through a raw pointer to the Impl, so it must stay unchanged and alive
  // while handshakes use the context.
  std::string alpn;  // wire form, server preference order
  ~Impl() { SSL_CTX_free(ctx); }
};

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
TlsClientConfig::~TlsClientConfig() = default;
TlsServerConfig::~TlsServerConfig() = default;

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::Make(const TlsClientOptions& opts) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = NewCtx(TLS_client_method(), opts.min_version, opts.max_version);
  if (impl->ctx == nullptr) return Fail(NewError("tls: cannot create a client context: {}", TakeErrors()));
  // Makes a failed chain or name check end the handshake; without it a client would finish the
  // handshake with an unverified peer.
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(impl->ctx);
  if (opts.system_roots) {
    // Errors from looking up the system's default locations are dropped, so a machine without them
    // still gets a config, which then trusts only what extra_roots adds.
    SSL_CTX_set_default_verify_paths(impl->ctx);
    ERR_clear_error();
  }
  for (const auto& pem : opts.extra_roots) ZEK_TRY(AddRoots(store, pem));
  // Setting just one of the two texts is an error, because UseCertAndKey needs both.
  if (!opts.cert_pem.empty() || !opts.key_pem.empty()) ZEK_TRY(UseCertAndKey(impl->ctx, opts.cert_pem, opts.key_pem));
  std::string wire = AlpnWire(opts.alpn);
  if (!wire.empty()) {
    SSL_CTX_set_alpn_protos(impl->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  // The constructor is private, so make_shared cannot reach it and new is called from this member.
  std::shared_ptr<TlsClientConfig> c(new TlsClientConfig());
  c->impl_ = std::move(impl);
  return std::shared_ptr<const TlsClientConfig>(std::move(c));
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::Default() {
  // A function-local static is initialised once, even when several threads arrive together. There
  // is no way to return an error from here, so a failure prints the reason and ends the process.
  static const std::shared_ptr<const TlsClientConfig> def = [] {
    auto c = Make(TlsClientOptions{});
    if (!c) {
      fmt::print(stderr, "net: {}\n", c.error().Text());
      std::abort();
    }
    return *c;
  }();
  return def;
}

namespace {
// Called by OpenSSL during a server handshake when the client offers ALPN. The server's list is
// passed first, so its order decides: with "h2", "http/1.1" here and a client offering "http/1.1",
// "h2", the result is "h2". No common protocol ends the handshake with a fatal alert; a client
// that offers no ALPN does not get here.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto* impl = static_cast<const TlsServerConfig::Impl*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(impl->alpn.data()),
                            static_cast<unsigned>(impl->alpn.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}
}  // namespace

Result<std::shared_ptr<const TlsServerConfig>> TlsServerConfig::Make(const TlsServerOptions& opts) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = NewCtx(TLS_server_method(), opts.min_version, opts.max_version);
  if (impl->ctx == nullptr) return Fail(NewError("tls: cannot create a server context: {}", TakeErrors()));
  ZEK_TRY(UseCertAndKey(impl->ctx, opts.cert_pem, opts.key_pem));
  // With neither setting the server does not ask for a client certificate. With roots alone it
  // asks, and a client may send none, but one that is sent must verify. The extra flag turns a
  // missing certificate into a failure too.
  if (!opts.client_roots.empty() || opts.require_client_cert) {
    X509_STORE* store = SSL_CTX_get_cert_store(impl->ctx);
    for (const auto& pem : opts.client_roots) ZEK_TRY(AddRoots(store, pem));
    int mode = SSL_VERIFY_PEER;
    if (opts.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(impl->ctx, mode, nullptr);
  }
  impl->alpn = AlpnWire(opts.alpn);
  std::shared_ptr<TlsServerConfig> c(new TlsServerConfig());
  c->impl_ = std::move(impl);
  // The callback gets the Impl's address, which stays the same when the unique_ptr moves. The
  // SSL_CTX does not keep the Impl alive, so the config must outlive handshakes that use it.
  if (!c->impl_->alpn.empty()) SSL_CTX_set_alpn_select_cb(c->impl_->ctx, SelectAlpn, c->impl_.get());
  return std::shared_ptr<const TlsServerConfig>(std::move(c));
}

namespace {

// TLS over an inner connection through two memory buffers: OpenSSL never
// touches the inner connection, so reading and writing can go on at once
// (mu_ guards the TLS state and is never held across I/O; wmu_ keeps the
// encrypted output in order).
class TlsConnImpl final : public TlsConn {
 public:
  TlsConnImpl(ConnPtr inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty input buffer must mean "more data needed" (SSL_ERROR_WANT_READ), not end of stream,
    // because the bytes are fetched from the inner connection afterwards. Read changes this once
    // the inner stream has ended.
    BIO_set_mem_eof_return(rbio_, -1);
    // The SSL owns both BIOs from here on, so SSL_free in the destructor releases them and nothing
    // else may free them.
    SSL_set_bio(ssl_, rbio_, wbio_);
    rbuf_.resize(32 * 1024);
  }
  ~TlsConnImpl() override { SSL_free(ssl_); }

  // Alternates between a handshake step in memory and I/O on the inner connection until OpenSSL
  // reports success or a final error. It runs before the connection is handed out, so it uses
  // rbuf_ and writes to inner_ without taking wmu_.
  Status Handshake(const Ctx& ctx, bool client) {
    // Closing the inner connection is what wakes a Read or Write blocked below when the context
    // ends; MapIoError then turns the resulting I/O error into the context's reason.
    auto reg = ctx.OnDone([this] { inner_->Close(); });
    for (;;) {
      int r = 0;
      int err = 0;
      long verify = X509_V_OK;
      std::string out, why;
      {
        std::lock_guard lk(mu_);
        // SSL_get_error also looks at this thread's error queue, so a leftover entry could turn a
        // harmless WANT_READ into a failure. For the same reason it must directly follow the SSL
        // call.
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
        out = Drain();
        if (r != 1 && err != SSL_ERROR_WANT_READ) {
          why = TakeErrors();
          verify = SSL_get_verify_result(ssl_);
        }
      }
      // Output is sent even when the step failed or has already succeeded: it may hold an alert
      // for the peer or the last flight, without which the peer cannot finish.
      if (!out.empty()) {
        auto w = inner_->Write(out);
        // A peer that refuses the handshake may close before reading our
        // last flight; its alert, when it sent one, says more.
        if (!w && r == 1) return Fail(MapIoError(ctx, w.error()));
        if (!w && err != SSL_ERROR_WANT_READ) return Fail(MapIoError(ctx, w.error()));
      }
      if (r == 1) return Ok();
      if (err == SSL_ERROR_WANT_READ) {
        auto n = inner_->Read(rbuf_.data(), rbuf_.size());
        if (!n) return Fail(MapIoError(ctx, n.error()));
        if (*n == 0) return Fail(NewNetError(Kind::kTLS, "tls: handshake: connection closed by peer"));
        std::lock_guard lk(mu_);
        BIO_write(rbio_, rbuf_.data(), static_cast<int>(*n));
        continue;
      }
      // Checked before the TLS error is reported, so that a cancelled or expired context is named
      // as the cause.
      if (ctx.Done()) return Fail(MapIoError(ctx, ctx.Err()));
      // The verify result names the exact reason, such as an expired certificate, where the error
      // queue says only that verification failed.
      if (client && verify != X509_V_OK) {
        return Fail(NewNetError(Kind::kTLS, fmt::format("tls: failed to verify certificate: x509: {}",
                                                        X509_verify_cert_error_string(verify))));
      }
      return Fail(NewNetError(Kind::kTLS, "tls: handshake failed: " + why));
    }
  }

  Result<size_t> Read(char* buf, size_t n) override {
    // A result of zero otherwise means end of data, so an empty request is answered before OpenSSL
    // is asked.
    if (n == 0) return size_t{0};
    for (;;) {
      int r = 0;
      int err = 0;
      bool pending_out = false;
      std::string why;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        // OpenSSL is asked before the inner connection because an earlier inner read may have
        // brought several records; waiting for new bytes first could block while data is already
        // here. The length is capped because SSL_read takes an int.
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
        err = SSL_get_error(ssl_, r);
        pending_out = BIO_ctrl_pending(wbio_) > 0;
        if (r <= 0 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) why = TakeErrors();
      }
      // Reading can produce output of its own, such as an alert or a reply to a key update. When
      // plaintext was obtained, a failed flush is not reported, since those bytes have left the
      // SSL and would be lost.
      if (pending_out) {
        auto f = Flush();
        if (!f && r <= 0) return Fail(f.error());
      }
      if (r > 0) return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_READ) {
        auto got = inner_->Read(rbuf_.data(), rbuf_.size());
        if (!got) return Fail(got.error());
        std::lock_guard lk(mu_);
        if (*got == 0) {
          // From now on the empty buffer means end of stream, so the next SSL_read first uses up
          // what is left and then reports the end, which becomes a zero result.
          BIO_set_mem_eof_return(rbio_, 0);
        } else {
          BIO_write(rbio_, rbuf_.data(), static_cast<int>(*got));
        }
        continue;
      }
      return Fail(NewNetError(Kind::kTLS, "tls: " + why));
    }
  }

  Status Write(std::string_view data) override {
    // Held across both encryption and the inner write: records are numbered as they are encrypted,
    // so a second writer overtaking this one would make the peer reject them.
    std::lock_guard wl(wmu_);
    while (!data.empty()) {
      // Work goes in pieces so that mu_ is released between them and a reader gets its turn.
      // 150000 bytes go out as 65536, 65536 and 18928.
      size_t k = std::min<size_t>(data.size(), 64 * 1024);
      std::string out, why;
      int r = 0;
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, data.data(), static_cast<int>(k));
        if (r <= 0) why = TakeErrors();
        out = Drain();
      }
      // Sent before r is checked, so an alert produced by a failed SSL_write still reaches the
      // peer.
      if (!out.empty()) ZEK_TRY(inner_->Write(out));
      if (r <= 0) return Fail(NewNetError(Kind::kTLS, "tls: write: " + why));
      data.remove_prefix(static_cast<size_t>(r));
    }
    return Ok();
  }

  Status CloseWrite() override {
    std::lock_guard wl(wmu_);
    std::string out;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      // Queues the closing alert without waiting for the peer's, so the return value is not
      // needed. The inner connection stays open, and Read can go on receiving.
      SSL_shutdown(ssl_);
      ERR_clear_error();
      out = Drain();
    }
    if (!out.empty()) ZEK_TRY(inner_->Write(out));
    return Ok();
  }

  void Close() override { inner_->Close(); }
  void SetReadDeadline(std::optional<SteadyTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<SteadyTime> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  int Fd() const override { return inner_->Fd(); }

  std::string Alpn() const override {
    std::lock_guard lk(mu_);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), len);
  }
  std::string Version() const override {
    std::lock_guard lk(mu_);
    return SSL_get_version(ssl_);
  }
  std::string PeerCertificateDer() const override {
    std::lock_guard lk(mu_);
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (x == nullptr) return "";
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, hence OPENSSL_free
    // below. The certificate came from a get1 call and is a reference to release as well.
    int len = i2d_X509(x, &der);
    std::string out;
    if (len > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(x);
    return out;
  }

 private:
  // Takes the encrypted bytes waiting to go out (mu_ held).
  std::string Drain() {
    size_t p = BIO_ctrl_pending(wbio_);
    std::string out(p, '\0');
    if (p > 0) BIO_read(wbio_, out.data(), static_cast<int>(p));
    return out;
  }

  // Sends what SSL_read left in the output buffer. The bytes are taken only after wmu_ is held, to
  // keep them in order with Write; a writer may have sent them in the meantime, and then nothing
  // is left to do.
  Status Flush() {
    std::lock_guard wl(wmu_);
    std::string out;
    {
      std::lock_guard lk(mu_);
      out = Drain();
    }
    if (out.empty()) return Ok();
    return inner_->Write(out);
  }

  // The context is looked at first because its end closes the inner connection, and the I/O error
  // is then only a consequence. Otherwise the inner error is kept as the cause.
  static Error MapIoError(const Ctx& ctx, const Error& e) {
    if (ctx.Done()) {
      Error ce = ctx.Err();
      if (Is(ce, kDeadlineExceeded)) return NewNetError(Kind::kTimeout, "tls: handshake timeout", ce);
      return NewNetError(Kind::kOther, "tls: handshake: operation was canceled", ce);
    }
    return Error::WithCause("tls: handshake: " + e.Text(), e);
  }

  ConnPtr inner_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // Mutable because the const getters read the SSL state and must lock it too.
  mutable std::mutex mu_;
  // Take it before mu_, never while holding mu_: Write waits for mu_ with this one held, so the
  // reverse order could deadlock.
  std::mutex wmu_;
  std::vector<char> rbuf_;  // used by the one reader (or the handshake)
};

// A new SSL of the context; inner is closed when none can be made.
Result<SSL*> NewSSL(SSL_CTX* ctx, Conn& inner) {
  // The caller still owns inner, which is why it comes by reference and is closed here on failure.
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    inner.Close();
    return Fail(NewNetError(Kind::kTLS, "tls: " + TakeErrors()));
  }
  return ssl;
}

// The connection over inner through ssl (it owns both from here on) once
// the handshake as client or server is done; closed when that fails.
Result<std::unique_ptr<TlsConn>> Handshaken(const Ctx& ctx, ConnPtr inner, SSL* ssl, bool client) {
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  auto conn = std::make_unique<TlsConnImpl>(std::move(inner), ssl);
  auto st = conn->Handshake(ctx, client);
  if (!st) {
    // Destroying conn afterwards frees the SSL and its buffers, so the caller has nothing to
    // release.
    conn->Close();
    return Fail(st.error());
  }
  return std::unique_ptr<TlsConn>(std::move(conn));
}

}  // namespace

Result<std::unique_ptr<TlsConn>> TlsClient(const Ctx& ctx, ConnPtr inner, const TlsClientConfig& config,
                                           std::string_view server_name) {
  std::string name(server_name);
  // A fully qualified "example.com." is used as "example.com", the form certificates carry. A lone
  // "." becomes empty and is refused below.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) {
    inner->Close();
    return Fail(NewNetError(Kind::kTLS, "tls: a server name is required"));
  }
  SSL* ssl = ZEK_TRY(NewSSL(config.impl().ctx, *inner));
  // An address is compared with the certificate's IP entries and is not sent as SNI, which carries
  // only DNS names.
  if (auto ip = ParseIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip->String().c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    // The name must be among the certificate's subject alternative names:
    // a name only in the subject's common name is not taken, as modern
    // clients no longer take it.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // Only records the expected name; the comparison happens during the handshake, so this must
    // come before Handshaken.
    SSL_set1_host(ssl, name.c_str());
  }
  return Handshaken(ctx, std::move(inner), ssl, true);
}

// No peer name is checked on this side; whether a client certificate is wanted was settled when
// the config was made.
Result<std::unique_ptr<TlsConn>> TlsServer(const Ctx& ctx, ConnPtr inner, const TlsServerConfig& config) {
  SSL* ssl = ZEK_TRY(NewSSL(config.impl().ctx, *inner));
  return Handshaken(ctx, std::move(inner), ssl, false);
}

}  // namespace zek::net
