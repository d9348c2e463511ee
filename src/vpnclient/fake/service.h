// What the loopback stand-ins for the maker's services share: HTTPS on
// 127.0.0.1 with a certificate of a test CA, a log of every request, and
// replies scripted per kind of request ("POST /v1/login", "CONNECT", ...),
// used in the order they were scripted, with delays.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/http.h"
#include "net/server.h"
#include "net/testca.h"
#include "net/tls.h"

namespace zek::vpnclient {

// A scripted reply to the next request of one kind.
struct FakeReply {
  int status = 200;
  std::string body;        // sent as it stands
  net::Header headers;     // extra reply fields
  Duration delay{0};       // wait this long before answering
  bool hang = false;       // never answer (until the service closes)
  std::string after_head;  // tunnels: bytes sent in the same write as the reply head
};

// One request as the service saw it.
struct FakeRequest {
  std::string method;
  std::string path;  // the path, or the target of a CONNECT
  std::string host;  // the Host field
  std::string query;
  net::Header headers;
  std::string body;
  std::string client_cn;  // common name of the client certificate
};

class FakeService {
 public:
  virtual ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "https://127.0.0.1:port".
  std::string BaseUrl() const;
  void Script(const std::string& kind, FakeReply reply);
  std::vector<FakeRequest> Log() const;
  size_t Count(const std::string& kind) const;
  // Waits until n requests of the kind were logged; false after the timeout.
  bool WaitFor(const std::string& kind, size_t n, Duration timeout = std::chrono::seconds(20)) const;
  // Stops serving; scripted waits end. Idempotent. A derived service calls
  // it first in its destructor, so that no request meets a half-destroyed
  // service.
  void Close();

 protected:
  FakeService() = default;
  // Serves HTTPS with a certificate of `ca` for 127.0.0.1, ::1, localhost
  // and the further names; `tls` adds client-certificate and version
  // settings.
  Status StartService(const net::TestCA& ca, net::TlsServerOptions tls, std::vector<std::string> names = {});
  // One request, after it was logged and its scripted reply (if any) was
  // taken and its delay waited out. Runs on the connection's thread.
  virtual void Serve(net::ServerRequest& req, net::ResponseWriter& w, const FakeRequest& logged,
                     std::optional<FakeReply> scripted) = 0;
  // A reply with a JSON (or empty) body.
  static void Reply(net::ResponseWriter& w, int status, std::string_view body, const net::Header& extra = {});

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // under mu_

 private:
  void Handle(net::ServerRequest& req, net::ResponseWriter& w);
  bool Delay(const FakeReply& r);
  // Ends what outlives a request (tunnels); called once by Close with mu_ held.
  virtual void OnClose() {}

  std::unique_ptr<net::HttpServer> server_;
  std::map<std::string, std::vector<FakeReply>> scripts_;
  std::vector<FakeRequest> log_;
};

// "CONNECT" for a CONNECT request, else the method, a blank and the path.
std::string FakeKind(const FakeRequest& r);

// A web site: HTTPS on loopback with a certificate that also names the
// site's hosts (reached through a gateway's name map or a proxy), answering
// each request with its scripted reply, else 200 and the site's page.
class FakeSite : public FakeService {
 public:
  static Result<std::unique_ptr<FakeSite>> Start(const net::TestCA& ca, std::vector<std::string> names,
                                                 std::string page = "<html><body>signed in</body></html>");
  ~FakeSite() override;
  // "127.0.0.1:port".
  std::string Addr() const;

 private:
  FakeSite() = default;
  void Serve(net::ServerRequest& req, net::ResponseWriter& w, const FakeRequest& logged,
             std::optional<FakeReply> scripted) override;
  std::string page_;
};

}  // namespace zek::vpnclient
