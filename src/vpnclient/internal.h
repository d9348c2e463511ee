// The shared state of a Client, seen by its session and tunnel code (inside
// the vpnclient folder only).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "net/http.h"
#include "platform/files.h"
#include "vpnclient/client.h"

namespace zek::vpnclient {

inline constexpr size_t kMaxFlows = 128;

// One sign-in.
struct Session {
  std::string token;
  std::string device;
  Time expires;
  uint64_t generation = 0;
  Ctx ctx;                             // ends with the session
  std::shared_ptr<CancelFunc> cancel;  // ends ctx
};

// One open tunnel connection, shared between its user's wrapper and the
// client's flow set so that a session's end can close it whenever the user
// lets it go.
struct Flow {
  net::ConnPtr inner;
  std::weak_ptr<Client::State> owner;
  std::once_flag once;
  std::function<void()> on_close;  // run once, after the close
  void Close();
};

struct Client::State : std::enable_shared_from_this<Client::State> {
  Config cfg;
  net::Url base;
  std::string base_text;
  TLSSettings tls;
  Clock clock;
  std::unique_ptr<net::HttpClient> http;

  std::mutex authMu;
  mutable std::mutex mu;  // guards everything below
  Session s;
  uint64_t generation = 0;
  bool closed = false;
  bool recovering = false;
  Time renewAt;
  std::set<std::shared_ptr<Flow>> connections;
  std::optional<std::string> pinnedPeer;
  std::vector<std::thread> watchers;  // expiry watchers, joined by Close and the next sign-in

  Time Now() const { return clock(); }

  Result<Session> Lease() const;
  void Invalidate(uint64_t generation);
  void PauseFlows(uint64_t generation);
  std::string GatewayDialAddress(const std::string& address) const;
  Result<std::unique_ptr<net::HttpResponse>> Request(const Ctx& ctx, std::string_view method, std::string_view path,
                                                     std::string body, std::string_view token) const;
  template <typename T>
  Status get(const Ctx& ctx, std::string_view path, T& target);
  Status Login(const Ctx& ctx, std::string_view account, std::string_view password);
  Status Renew(const Ctx& ctx, const Session& leased);
  Result<Refreshed> RefreshSession(const Ctx& ctx, bool maintain, std::string_view mode);
  Result<std::vector<Budget>> Usage(const Ctx& ctx);
  void WatchExpiry(Ctx ctx, uint64_t generation);
  void CloseClient();

  // on_close runs once the flow closes, whoever closes it.
  Result<net::ConnPtr> Open(const Ctx& ctx, std::string_view target, bool packet, std::function<void()> on_close = {});
  Result<std::shared_ptr<Flow>> Track(net::ConnPtr conn, const Session& leased, std::function<void()> on_close);
  Result<net::ConnPtr> DialConnect(const Ctx& ctx, std::string_view target);
};

// The error of a gateway status: 401 authentication, 402 quota, 403/409/429
// refusal, 404 no release, anything else unavailable.
Error StatusError(int status);

// A deadline of `d` under the caller's context that also ends when the
// session's context ends; the tie goes with the object.
class SessionDeadline {
 public:
  SessionDeadline(const Ctx& parent, Duration d, const Ctx& session);
  const Ctx& AsCtx() const { return ctx_; }

 private:
  Ctx ctx_;
  std::shared_ptr<CancelFunc> cancel_;
  CtxRegistration tie_;
};

}  // namespace zek::vpnclient
