// A management server on loopback HTTPS for tests and the developer tool. It
// speaks the agent's protocol: enrolment by code, identity login, check and
// logout, heartbeats, policy, receipts and audit uploads, checking each
// node's token and each customer's session. Replies can be scripted per
// route, delayed or held back; every request is logged and every accepted
// audit event kept with its exact bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"
#include "net/server.h"

namespace zek::management::fake {

// The routes, as scripts and the log name them: "register", "login",
// "check", "logout", "heartbeat", "policy", "receipt", "audit".
struct Reply {
  int status = 200;
  std::string body;
};

struct LoggedRequest {
  std::string route;  // "" for a path the server does not know
  std::string method;
  std::string path;  // below the base address
  net::Header headers;
  std::string body;
};

class Server {
 public:
  // Listens on 127.0.0.1 with a certificate of a fresh test authority.
  static Result<std::unique_ptr<Server>> Start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://127.0.0.1:<port>/api/zek/v1"
  std::string URL() const;
  // The test authority's certificate (PEM), and client settings that trust it.
  const std::string& CAPem() const { return ca_pem_; }
  net::HttpClientOptions ClientOptions() const;
  // Stops serving; held and delayed replies are let go first.
  void Close();

  // ---- behaviour
  // What heartbeats answer (default "approved", revision 0).
  void SetNodeStatus(std::string status);
  void SetRevision(int64_t revision);
  // The policy document served (default: a valid one of the current
  // revision that allows everything it lists: no vendors).
  void SetPolicy(std::string json);
  // The person identity logins sign in, and the lease checks hand out.
  void SetPerson(std::string person_id, std::string email);
  void SetLease(Duration lease);
  void SetClock(std::function<Time()> now);
  // Audit answers give lastSeq this much off the batch's last (0: exact).
  void SetAuditSkew(int64_t skew);
  // The next request of the route gets this reply (queued, one each).
  void Script(std::string route, Reply reply);
  // Every reply waits this long first (or until Close).
  void SetDelay(Duration delay);
  // While held, replies (of the route, or of every route when it is
  // empty) wait until Release (or Close).
  void Hold(std::string route = "");
  void Release();

  // ---- what was seen
  std::vector<LoggedRequest> Requests() const;
  std::vector<LoggedRequest> Requests(std::string_view route) const;
  // Accepted audit events, each once, ordered by sequence number, with the
  // bytes they were sent as.
  std::vector<std::string> Events() const;
  // Blocks until `count` requests of the route have arrived (counting those
  // that are held or delayed); true when they have. The bound only keeps a
  // failing test from hanging.
  bool WaitRequests(std::string_view route, size_t count, Duration bound = std::chrono::seconds(60)) const;

 private:
  Server() = default;
  void Handle(net::ServerRequest& req, net::ResponseWriter& w);
  Reply Answer(const LoggedRequest& r);
  bool NodeAuthorised(const LoggedRequest& r, const std::string& node) const;

  std::unique_ptr<net::HttpServer> http_;
  std::string ca_pem_;
  std::string base_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false;
  bool held_ = false;
  std::string held_route_;
  Duration delay_{0};
  std::string node_status_ = "approved";
  int64_t revision_ = 0;
  std::optional<std::string> policy_;
  std::string person_ = "person-1";
  std::string email_ = "ada@example.com";
  Duration lease_ = std::chrono::seconds(30);
  std::function<Time()> now_;
  int64_t audit_skew_ = 0;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<LoggedRequest> log_;
  std::map<int64_t, std::string> events_;
  std::map<std::string, std::string> tokens_;         // node id -> token
  std::map<std::string, std::string> installations_;  // idempotency key -> node id
  std::set<std::string> sessions_;
  int64_t nodes_ = 0;
};

}  // namespace zek::management::fake
