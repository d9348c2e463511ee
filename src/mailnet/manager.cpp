#include "mailnet/manager.h"

namespace zek::mailnet {

std::shared_ptr<Manager> Manager::New(std::string dir, ManagerOptions opts) {
  // The route and the leases reach the mailbox made after them through
  // these, set before anything can disconnect or a lease can end.
  struct Links {
    std::weak_ptr<route::Leases> leases;
    std::weak_ptr<mailnet::Gmail> gmail;
  };
  auto to = std::make_shared<Links>();

  route::Options ro = std::move(opts.route);
  ro.on_disconnect = [to] {
    if (auto g = to->gmail.lock()) g->CancelMailLogin();
    if (auto l = to->leases.lock()) l->EndAll();
  };

  route::LeaseOptions lo;
  lo.browsers = std::move(opts.browsers);
  lo.lease_life = opts.lease_life;
  lo.on_expire = [to](std::string_view key) -> std::function<void()> {
    if (key != "gmail") return nullptr;
    auto g = to->gmail.lock();
    if (!g) return nullptr;
    // The mailbox is let go (perhaps for the last time) after the leases'
    // lock, with the cancel.
    return [g, cancel = g->LeaseExpired()] {
      if (cancel) cancel();
    };
  };

  GmailOptions go{.gmail = std::move(opts.gmail), .clock = std::move(opts.clock), .launcher = std::move(opts.launcher)};

  std::shared_ptr<Manager> m(new Manager());
  m->route_ = route::Route::New(std::move(dir), std::move(ro));
  m->leases_ = route::Leases::New(m->route_, std::move(lo));
  m->gmail_ = mailnet::Gmail::New(m->route_, m->leases_, std::move(go));
  to->leases = m->leases_;
  to->gmail = m->gmail_;
  return m;
}

Manager::~Manager() { Close(); }

mailnet::State Manager::State() {
  mailnet::State s;
  GmailState g = gmail_->State();
  s.OAuthConfigured = g.OAuthConfigured;
  s.Email = std::move(g.Email);
  s.Connected = g.Connected;
  route::State r = route_->State();
  s.VPNConfigured = r.VPNConfigured;
  s.VPNConnected = r.VPNConnected;
  s.NetworkMode = std::move(r.NetworkMode);
  s.Notice = route_->Notice().Text();
  for (const char* key : {"gmail", "register"}) {
    if (auto l = leases_->Live(key)) {
      s.LoginPurpose = std::move(l->Purpose);
      s.LoginUntil = l->Until.FormatRFC3339();
      break;
    }
  }
  return s;
}

void Manager::Close() {
  gmail_->Close();
  route_->Close();
  leases_->Close();
}

ZEK_JSON_CODEC_DEFINE(State)

}  // namespace zek::mailnet
