#include "route/lease.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "net/url.h"

namespace zek::route {
namespace {

// An https URL without user information whose host is one of the
// purpose's sign-in hosts, on port 443.
bool AcceptedURL(std::string_view url, std::string_view purpose) {
  auto u = net::ParseUrl(url);
  if (!u || u->scheme != "https" || u->has_user) return false;
  if (!u->Port().empty() && u->Port() != "443") return false;
  return LoginTargets(purpose)(net::JoinHostPort(u->Hostname(), "443"));
}

}  // namespace

std::shared_ptr<Leases> Leases::New(std::shared_ptr<Route> route, LeaseOptions opts) {
  return std::shared_ptr<Leases>(new Leases(std::move(route), std::move(opts)));
}

Leases::Leases(std::shared_ptr<Route> route, LeaseOptions opts) : route_(std::move(route)), opts_(std::move(opts)) {}

Leases::~Leases() {
  Close();
  tasks_.Join();
}

void Leases::EndLease(const LeasePtr& l) {
  (*l->cancel)();
  l->proxy->Close();
}

Status Leases::Launch(std::string_view key, std::string_view purpose, std::string_view url) {
  if (!AcceptedURL(url, purpose)) return Fail(kLoginURLRejected);
  DialFunc dial = ZEK_TRY(route_->Dialer());
  End(key);

  auto pending = std::make_shared<PendingGate>();
  Time until = Time::Now().Add(opts_.lease_life);
  auto proxy = ZEK_TRY(NewProxy(pending, LoginTargets(purpose), std::move(dial), until));
  auto [lctx, lcancel] = WithTimeout(Ctx(), opts_.lease_life);
  auto lease = std::make_shared<LoginLease>(LoginLease{std::string(key), std::string(purpose), until, proxy,
                                                       std::make_shared<CancelFunc>(std::move(lcancel))});
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      EndLease(lease);
      return Fail(kClosed);
    }
    leases_[lease->key] = lease;
    route_->Notice().Set("");
  }

  std::string profile = route_->Dir() + "/" + std::string(kBrowserProfilePrefix) + "XXXXXX";
  if (::mkdtemp(profile.data()) == nullptr) {
    int e = errno;
    End(key);
    pending->Set(nullptr);
    return Fail(NewError("mkdir {}: {}", profile, std::strerror(e)));
  }
  const auto& browsers = opts_.browsers.empty() ? DefaultBrowsers() : opts_.browsers;
  auto started = LaunchBrowser(browsers, profile, proxy->URL(), std::string(url));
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

  tasks_.Spawn([self = shared_from_this(), lease, lctx = lctx] {
    lctx.Wait();
    std::function<void()> expired;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->leases_.find(lease->key);
      if (it != self->leases_.end() && it->second == lease) {
        self->leases_.erase(it);
        if (self->opts_.on_expire) expired = self->opts_.on_expire(lease->key);
      }
    }
    if (expired) expired();
    lease->proxy->Close();
  });
  return Ok();
}

void Leases::End(std::string_view key) {
  EndIf(key, [] { return true; });
}

void Leases::EndIf(std::string_view key, const std::function<bool()>& still) {
  LeasePtr lease;
  {
    std::lock_guard lk(mu_);
    auto it = leases_.find(std::string(key));
    if (it == leases_.end() || !still()) return;
    lease = std::move(it->second);
    leases_.erase(it);
  }
  EndLease(lease);
}

Status Leases::Register() { return Launch("register", "register", kRegisterURL); }

std::optional<LeaseInfo> Leases::Live(std::string_view key) {
  Time now = Time::Now();
  std::lock_guard lk(mu_);
  auto it = leases_.find(std::string(key));
  if (it == leases_.end() || !(now < it->second->until)) return std::nullopt;
  return LeaseInfo{it->second->purpose, it->second->until};
}

void Leases::EndAll() {
  std::map<std::string, LeasePtr> leases;
  {
    std::lock_guard lk(mu_);
    leases.swap(leases_);
  }
  for (auto& [key, l] : leases) EndLease(l);
}

void Leases::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  EndAll();
}

}  // namespace zek::route
