// Sign-in browsers leased under a key: a private browser window whose only
// network is a local proxy that admits the browser's own process tree,
// tunnels to the purpose's sign-in hosts on port 443, and ends with the
// lease.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "mailnet/manager.h"
#include "net/url.h"

namespace zek::mailnet {
namespace {

// An https URL without user information whose host is one of the
// purpose's sign-in hosts, on port 443.
bool AcceptedURL(std::string_view url, std::string_view purpose) {
  auto u = net::ParseUrl(url);
  if (!u || u->scheme != "https" || u->has_user) return false;
  // The port needs its own check because the host test below always puts in 443; without it, port
  // 8443 on an accepted host would pass.
  if (!u->Port().empty() && u->Port() != "443") return false;
  return loginTargets(purpose)(net::JoinHostPort(u->Hostname(), "443"));
}

}  // namespace

// The URL and the dialer are checked before End, so a launch refused there leaves the key's
// current lease alone. Later failures come after that lease is gone.
Status Manager::Launch(std::string_view key, std::string_view purpose, std::string_view url) {
  if (!AcceptedURL(url, purpose)) return Fail(kLoginURLRejected);
  DialFunc dial = ZEK_TRY(dialer());
  End(key);

  // The browser needs the proxy's URL to start, yet its gate exists only once it has started, so
  // the proxy gets this placeholder and the gate is set after launchBrowser returns.
  auto pending = std::make_shared<pendingGate>();
  Time until = Time::Now().Add(opts_.lease_life);
  auto proxy = ZEK_TRY(newProxy(pending, loginTargets(purpose), std::move(dial), until));
  auto [lctx, lcancel] = WithTimeout(Ctx(), opts_.lease_life);
  auto lease = std::make_shared<loginLease>(loginLease{std::string(key), std::string(purpose), until, proxy,
                                                       std::make_shared<CancelFunc>(std::move(lcancel))});
  {
    std::unique_lock lk(mu_);
    // Checked under the same lock as the insertion, so no lease is added once closed_ is seen set.
    if (closed_) {
      lk.unlock();
      EndLease(lease);
      return Fail(kClosed);
    }
    leases_[lease->key] = lease;
    notice_.clear();
  }

  std::string profile = dir_ + "/" + std::string(kBrowserProfilePrefix) + "XXXXXX";
  if (::mkdtemp(profile.data()) == nullptr) {
    // Saved first, since the calls in End may overwrite errno.
    int e = errno;
    End(key);
    pending->Set(nullptr);
    return Fail(NewError("mkdir {}: {}", profile, std::strerror(e)));
  }
  const auto& browsers = opts_.browsers.empty() ? DefaultBrowsers() : opts_.browsers;
  auto started = launchBrowser(browsers, profile, proxy->URL(), std::string(url));
  pending->Set(started ? started->gate : nullptr);
  if (!started) {
    End(key);
    return Fail(started.error());
  }

  // The browser is never ended by the lease; its exit ends the lease.
  std::thread([proc = std::move(started->process), cancel = lease->cancel] {
    proc->Wait(Ctx());
    (*cancel)();
  }).detach();

  Spawn([self = shared_from_this(), lease, lctx = lctx] {
    lctx.Wait();
    std::function<void()> abandon;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->leases_.find(lease->key);
      // Comparing the pointer, not just the key, keeps an old lease's watcher from removing its
      // successor. A lease that End already took out isn't found either, so replacing one doesn't
      // abandon the mail sign-in.
      if (it != self->leases_.end() && it->second == lease) {
        self->leases_.erase(it);
        if (lease->key == "gmail" && self->mailCancel_) {
          ++self->mailGeneration_;
          abandon = std::exchange(self->mailCancel_, nullptr);
        }
      }
    }
    // Called after mu_ is released, so the callback doesn't run under the manager's lock.
    if (abandon) abandon();
    lease->proxy->Close();
  });
  return Ok();
}

// Taking the lease out under the lock means that only one caller gets to end it; an unknown key
// does nothing.
void Manager::End(std::string_view key) {
  LeasePtr lease;
  {
    std::lock_guard lk(mu_);
    auto it = leases_.find(std::string(key));
    if (it == leases_.end()) return;
    lease = std::move(it->second);
    leases_.erase(it);
  }
  EndLease(lease);
}

Status Manager::Register() { return Launch("register", "register", kRegisterURL); }

// The generation moves on even when no sign-in is pending, so endMailGeneration calls holding an
// older number do nothing. The callback and both leases are taken under the lock and ended outside
// it.
void Manager::CancelMailLogin() {
  std::function<void()> cancel;
  std::vector<LeasePtr> ended;
  {
    std::lock_guard lk(mu_);
    cancel = std::exchange(mailCancel_, nullptr);
    ++mailGeneration_;
    for (const char* key : {"gmail", "register"}) {
      if (auto it = leases_.find(key); it != leases_.end()) {
        ended.push_back(std::move(it->second));
        leases_.erase(it);
      }
    }
  }
  if (cancel) cancel();
  for (const auto& l : ended) EndLease(l);
}

void Manager::endMailGeneration(uint64_t generation) {
  LeasePtr lease;
  {
    std::lock_guard lk(mu_);
    // A stale number belongs to a sign-in already cancelled or abandoned, and the gmail lease may
    // by now serve a newer one.
    if (generation != mailGeneration_) return;
    auto it = leases_.find("gmail");
    if (it == leases_.end()) return;
    lease = std::move(it->second);
    leases_.erase(it);
  }
  EndLease(lease);
}

}  // namespace zek::mailnet
