// Sign-in browsers leased under a key: a private browser window whose only
// network is a local proxy that admits the browser's own process tree,
// tunnels to the purpose's sign-in hosts on port 443 over the route, and
// ends with the lease. A lease ends when it is ended, after its life, or
// when its browser exits; the browser itself is never ended by the lease.
//
// Locks: mu guards the leases; the expiry hook and the condition of EndIf
// run under it (they may take their owner's lock, never the route's), and
// it is never held while a proxy is closed or a cancel operation is called.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/time.h"
#include "route/proxy.h"
#include "route/route.h"
#include "route/tasks.h"

namespace zek::route {

inline const Sentinel kLoginURLRejected{"LOGIN_URL_REJECTED"};
// The prefix of the sign-in browsers' profile folders.
inline constexpr std::string_view kBrowserProfilePrefix = "login-browser-";

// Told under the leases' lock that the key's lease ended by itself; what it
// returns (if anything) is called once the lock is let go.
using ExpiryHook = std::function<std::function<void()>(std::string_view key)>;

struct LeaseOptions {
  std::vector<std::string> browsers;  // empty: DefaultBrowsers()
  Duration lease_life = std::chrono::minutes(10);
  ExpiryHook on_expire;
};

// A live lease: what it is for and when it ends.
struct LeaseInfo {
  std::string Purpose;
  Time Until;
};

class Leases : public std::enable_shared_from_this<Leases> {
 public:
  // Leases whose browsers keep their profiles in the route's folder.
  static std::shared_ptr<Leases> New(std::shared_ptr<Route> route, LeaseOptions opts = {});
  ~Leases();
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;

  // Opens the https URL (an allowed sign-in host of the purpose, port 443)
  // in a private browser window behind a proxy leased under the key for the
  // lease's life; an earlier lease of the key ends first.
  Status Launch(std::string_view key, std::string_view purpose, std::string_view url);
  // Ends the key's lease, if any.
  void End(std::string_view key);
  // Ends the key's lease, if any, when `still` (asked under the lock) holds.
  void EndIf(std::string_view key, const std::function<bool()>& still);
  // The provider's account sign-up page, leased as "register".
  Status Register();
  // The key's lease while its life lasts.
  std::optional<LeaseInfo> Live(std::string_view key);
  // Ends every lease.
  void EndAll();
  // Final: ends every lease; every launch fails with "CLOSED" afterwards.
  void Close();

 private:
  struct LoginLease {
    std::string key, purpose;
    Time until;
    std::shared_ptr<LeaseProxy> proxy;
    std::shared_ptr<CancelFunc> cancel;
  };
  using LeasePtr = std::shared_ptr<LoginLease>;

  Leases(std::shared_ptr<Route> route, LeaseOptions opts);
  static void EndLease(const LeasePtr& l);

  const std::shared_ptr<Route> route_;
  const LeaseOptions opts_;

  std::mutex mu_;
  std::map<std::string, LeasePtr> leases_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_

  Tasks tasks_;
};

}  // namespace zek::route
