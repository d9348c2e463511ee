/*
 * Carries each request from the HTTP server to a derived service: Handle records it, takes the
 * first scripted reply of its kind, waits out the delay and calls Serve. The log, the scripts and
 * closed_ are shared by test and connection threads under mu_, and cv_ signals both a new log
 * entry and closing. FakeSite is a small service built this way.
 */
#include "vpnclient/fake/service.h"

#include <openssl/x509.h>

#include "base/format.h"

namespace zek::vpnclient {
namespace {

// Gives "" when the connection is not TLS, the certificate does not parse or the subject has no
// common name; the zeroed buffer covers the last case. Names are cut at 255 bytes.
std::string CommonName(const net::Conn& c) {
  const auto* tls = dynamic_cast<const net::TlsConn*>(&c);
  if (tls == nullptr) return "";
  std::string der = tls->PeerCertificateDer();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return "";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  X509_free(x);
  return buf;
}

}  // namespace

std::string FakeKind(const FakeRequest& r) { return r.method == "CONNECT" ? "CONNECT" : r.method + " " + r.path; }

FakeService::~FakeService() { Close(); }

Status FakeService::StartService(const net::TestCA& ca, net::TlsServerOptions tls, std::vector<std::string> names) {
  names.insert(names.begin(), "localhost");
  auto cert =
      ZEK_TRY(ca.Issue({.common_name = "zek fake service", .dns_names = names, .ip_addresses = {"127.0.0.1", "::1"}}));
  tls.cert_pem = cert.cert_pem;
  tls.key_pem = cert.key_pem;
  net::HttpServerOptions so;
  so.tls = ZEK_TRY(net::TlsServerConfig::Make(tls));
  // The handler holds a bare this, and requests may come before StartService returns, so a derived
  // class first sets what its Serve reads, as FakeSite does with page_.
  server_ =
      ZEK_TRY(net::HttpServer::Start(so, [this](net::ServerRequest& req, net::ResponseWriter& w) { Handle(req, w); }));
  return Ok();
}

std::string FakeService::BaseUrl() const { return server_->BaseUrl(); }

void FakeService::Script(const std::string& kind, FakeReply reply) {
  std::lock_guard lk(mu_);
  scripts_[kind].push_back(std::move(reply));
}

std::vector<FakeRequest> FakeService::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

size_t FakeService::Count(const std::string& kind) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : log_) n += FakeKind(r) == kind;
  return n;
}

// Counts the whole log, including requests from before the call: after two logins, waiting for one
// more takes n = 3. Closing does not end the wait early.
bool FakeService::WaitFor(const std::string& kind, size_t n, Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t k = 0;
    for (const auto& r : log_) k += FakeKind(r) == kind;
    return k >= n;
  });
}

void FakeService::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Runs under mu_, so an override must not lock it again.
    OnClose();
  }
  cv_.notify_all();
  // Called without mu_, which the handlers woken above need in order to return.
  if (server_) server_->Close();
}

void FakeService::Reply(net::ResponseWriter& w, int status, std::string_view body, const net::Header& extra) {
  for (const auto& [k, v] : extra.All()) w.headers().Add(k, v);
  // A Content-Type from extra or set earlier wins over the JSON default.
  if (!body.empty() && !w.headers().Has("Content-Type")) w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

bool FakeService::Delay(const FakeReply& r) {
  std::unique_lock lk(mu_);
  if (r.hang) {
    cv_.wait(lk, [&] { return closed_; });
    return false;
  }
  // The predicate keeps notifications for other requests from cutting the delay short.
  if (r.delay.count() > 0) cv_.wait_for(lk, r.delay, [&] { return closed_; });
  return !closed_;
}

void FakeService::Handle(net::ServerRequest& req, net::ResponseWriter& w) {
  FakeRequest logged;
  logged.method = req.method;
  logged.path = req.method == "CONNECT" ? req.target : req.path;
  logged.host = req.host;
  logged.query = req.raw_query;
  logged.headers = req.headers;
  logged.body = req.ReadAll(1 << 20).value_or("");
  logged.client_cn = CommonName(req.conn());
  const std::string kind = FakeKind(logged);
  std::optional<FakeReply> scripted;
  {
    // Logging and taking the reply share one lock, so simultaneous requests of a kind get scripted
    // replies in log order.
    std::lock_guard lk(mu_);
    if (closed_) return;
    log_.push_back(logged);
    auto it = scripts_.find(kind);
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.erase(it->second.begin());
    }
  }
  // Comes before the delay, so WaitFor sees a request whose reply still hangs.
  cv_.notify_all();
  if (scripted && !Delay(*scripted)) return;
  Serve(req, w, logged, std::move(scripted));
}

Result<std::unique_ptr<FakeSite>> FakeSite::Start(const net::TestCA& ca, std::vector<std::string> names,
                                                  std::string page) {
  std::unique_ptr<FakeSite> s(new FakeSite());
  s->page_ = std::move(page);
  ZEK_TRY(s->StartService(ca, {}, std::move(names)));
  return s;
}

FakeSite::~FakeSite() { Close(); }

std::string FakeSite::Addr() const { return BaseUrl().substr(std::string("https://").size()); }

void FakeSite::Serve(net::ServerRequest&, net::ResponseWriter& w, const FakeRequest&,
                     std::optional<FakeReply> scripted) {
  if (scripted) return Reply(w, scripted->status, scripted->body, scripted->headers);
  w.headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page_);
}

}  // namespace zek::vpnclient
