#include "route/proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "net/url.h"
#include "platform/procinfo.h"

namespace zek::route {
namespace {

const Sentinel kProcessEnded{"process ended"};
const Sentinel kInvalidProxy{"invalid proxy"};
const Sentinel kBrowserNotFound{"BROWSER_NOT_FOUND"};
const Sentinel kBrowserStartFailed{"BROWSER_START_FAILED"};

std::string LastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Passes over the snapshot at most this often.
constexpr int kTreePasses = 16;

void Refuse(net::ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  LogDropped(w.Write(std::string(text) + "\n"), "route: answering a refused proxy request");
}

}  // namespace

Result<ProcInfo> ReadProcInfo(uint32_t pid) {
  auto info = platform::InspectProcess(pid);
  if (!info) return Fail(info.error());
  return ProcInfo{info->Created, text::AsciiLower(info->Image)};
}

const std::vector<std::string>& CLIExcludedImages() {
  static const std::vector<std::string> names{
      "msedge", "chrome", "chromium", "firefox", "webkitwebprocess", "webkitnetworkprocess", "webkitgpuprocess"};
  return names;
}

Result<std::unique_ptr<TreeGate>> NewTreeGate(uint32_t root, bool browser) {
  auto info = ZEK_TRY(ReadProcInfo(root));
  std::unique_ptr<TreeGate> g(new TreeGate());
  g->root_ = root;
  g->created_ = info.Created;
  g->image_ = std::move(info.Image);
  g->browser_ = browser;
  return g;
}

bool TreeGate::Authorize(const net::Conn& conn) {
  std::lock_guard lk(mu_);
  auto root = ReadProcInfo(root_);
  if (!root || root->Created != created_) return false;
  auto snap = platform::ProcessSnapshot();
  if (!snap) return false;
  std::map<uint32_t, uint64_t> known{{root_, created_}};
  gate_.Clear();
  if (browser_) LogDropped(gate_.Allow(root_), "route: admitting the browser's root process");
  const auto& excluded = CLIExcludedImages();
  for (int pass = 0; pass < kTreePasses; ++pass) {
    bool took = false;
    for (const auto& p : *snap) {
      auto parent = known.find(p.parent);
      if (parent == known.end() || known.contains(p.pid)) continue;
      auto info = ReadProcInfo(p.pid);
      if (!info || info->Created < parent->second) continue;
      if (browser_) {
        if (info->Image != image_) continue;
      } else if (std::find(excluded.begin(), excluded.end(), LastElement(info->Image)) != excluded.end()) {
        continue;
      }
      known[p.pid] = info->Created;
      LogDropped(gate_.Allow(p.pid), "route: admitting a process of the tree");
      took = true;
    }
    if (!took) break;
  }
  return gate_.Authorize(conn);
}

void PendingGate::Set(std::shared_ptr<SocketGate> gate) {
  {
    std::lock_guard lk(mu_);
    if (ready_) return;
    gate_ = std::move(gate);
    ready_ = true;
  }
  cv_.notify_all();
}

bool PendingGate::Authorize(const net::Conn& conn) {
  std::shared_ptr<SocketGate> g;
  {
    std::unique_lock lk(mu_);
    ++waiting_;
    bool ready = cv_.wait_for(lk, wait_, [&] { return ready_; });
    --waiting_;
    if (!ready) return false;
    g = gate_;
  }
  return g && g->Authorize(conn);
}

int PendingGate::Waiting() {
  std::lock_guard lk(mu_);
  return waiting_;
}

// ---------------------------------------------------------------- proxy

Result<std::shared_ptr<LeaseProxy>> NewProxy(std::shared_ptr<SocketGate> gate, AllowFunc allow, DialFunc dial,
                                             std::optional<Time> deadline, std::function<Time()> clock) {
  if (!gate || !allow || !dial) return Fail(kInvalidProxy);
  std::shared_ptr<LeaseProxy> p(new LeaseProxy());
  p->gate_ = std::move(gate);
  p->allow_ = std::move(allow);
  p->dial_ = std::move(dial);
  p->deadline_ = deadline;
  p->clock_ = clock ? std::move(clock) : std::function<Time()>(&Time::Now);
  auto [ctx, cancel] = WithCancel(Ctx());
  p->ctx_ = ctx;
  p->cancel_ = std::move(cancel);
  net::HttpServerOptions o;
  o.address = "127.0.0.1:0";
  o.read_header_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(10);
  o.max_header_bytes = 8192;
  LeaseProxy* raw = p.get();
  auto server =
      net::HttpServer::Start(o, [raw](net::ServerRequest& req, net::ResponseWriter& w) { raw->ServeHTTP(req, w); });
  if (!server) return Fail(server.error());
  p->server_ = std::move(*server);
  return p;
}

LeaseProxy::~LeaseProxy() { Close(); }

std::string LeaseProxy::URL() const { return "http://" + server_->Addr(); }

void LeaseProxy::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cancel_();
    for (net::Conn* c : conns_) c->Close();
  }
  if (server_) server_->Close();
}

bool LeaseProxy::Authorized(const net::Conn& conn) {
  if (deadline_ && !(clock_() < *deadline_)) return false;
  return gate_->Authorize(conn);
}

void LeaseProxy::ServeHTTP(net::ServerRequest& req, net::ResponseWriter& w) {
  if (!Authorized(req.conn())) return Refuse(w, 403, "process_not_authorized");
  bool plain = req.method == "CONNECT" && req.version / 10 == 1 && req.content_length.value_or(0) == 0 &&
               !req.headers.Has("Transfer-Encoding");
  if (!plain || !allow_(req.host)) return Refuse(w, 403, "target_not_allowed");
  if (slots_.fetch_add(1) >= kProxySlots) {
    slots_.fetch_sub(1);
    return Refuse(w, 429, "busy");
  }
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { n.fetch_sub(1); }
  } slot{slots_};

  auto [dctx, dcancel] = WithTimeout(ctx_, kProxyDialTimeout);
  auto upstream = dial_(dctx, req.host);
  if (!upstream) return Refuse(w, 502, "network_unavailable");
  if (!Authorized(req.conn())) {
    (*upstream)->Close();
    return Refuse(w, 403, "authorization_changed");
  }
  auto client = w.TakeOver();
  if (!client) {
    (*upstream)->Close();
    return;
  }
  Tunnel(std::move(*client), std::move(*upstream));
}

void LeaseProxy::Tunnel(net::ConnPtr client, net::ConnPtr upstream) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      client->Close();
      upstream->Close();
      return;
    }
    conns_.insert(client.get());
    conns_.insert(upstream.get());
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    conns_.erase(client.get());
    conns_.erase(upstream.get());
  };
  client->SetDeadline(std::nullopt);
  if (!client->Write("HTTP/1.1 200 Connection Established\r\n\r\n")) {
    forget();
    client->Close();
    upstream->Close();
    return;
  }

  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  auto copy = [&](net::Conn& from, net::Conn& to, bool close_write) {
    char buf[32 * 1024];
    for (;;) {
      auto n = from.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!to.Write(std::string_view(buf, *n))) break;
    }
    if (close_write) LogDropped(to.CloseWrite(), "route: half-closing a tunnel");
    {
      std::lock_guard lk(mu);
      ++ended;
    }
    cv.notify_all();
  };
  std::thread up([&] { copy(*client, *upstream, true); });
  std::thread down([&] { copy(*upstream, *client, false); });

  // Watch the caller: every half second it must still be authorised.
  {
    std::unique_lock lk(mu);
    while (ended == 0) {
      if (cv.wait_for(lk, kRecheckEvery, [&] { return ended > 0; })) break;
      lk.unlock();
      bool still = !ctx_.Done() && Authorized(*client);
      lk.lock();
      if (!still) break;
    }
  }
  client->Close();
  upstream->Close();
  up.join();
  down.join();
  forget();
}

// ---------------------------------------------------------------- hosts

bool AllowedHost(std::string_view target, const std::vector<std::string>& hosts) {
  auto hp = net::SplitHostPort(target);
  if (!hp || hp->second != "443") return false;
  std::string host = text::AsciiLower(hp->first);
  if (host.empty() || net::ParseIP(host)) return false;
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

AllowFunc LoginTargets(std::string_view purpose) {
  std::vector<std::string> hosts = GoogleSignInHosts();
  if (purpose == "claude") {
    const auto& a = AnthropicSignInHosts();
    hosts.insert(hosts.end(), a.begin(), a.end());
  }
  return [hosts = std::move(hosts)](std::string_view target) { return AllowedHost(target, hosts); };
}

// ---------------------------------------------------------------- browser

std::vector<std::string> DefaultBrowsers() {
  // Real executables: the gate reads the root's image at once, so a
  // launcher script in front of the browser would become the root.
  return {"/opt/microsoft/msedge/msedge", "/opt/google/chrome/chrome", "/usr/lib/chromium/chromium"};
}

Result<StartedBrowser> LaunchBrowser(const std::vector<std::string>& browsers, const std::string& profile,
                                     const std::string& proxy_url, const std::string& page_url) {
  std::string exe;
  for (const auto& b : browsers) {
    struct stat st;
    if (!b.empty() && ::stat(b.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      exe = b;
      break;
    }
  }
  if (exe.empty()) return Fail(kBrowserNotFound);
  std::vector<std::string> args{"--user-data-dir=" + profile,
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-quic",
                                "--disable-background-mode",
                                "--proxy-server=" + proxy_url,
                                "--new-window",
                                page_url,
                                text::EqualFoldAscii(LastElement(exe), "msedge") ? "--inprivate" : "--incognito"};
  // The browser refuses to run as root inside its sandbox.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  auto proc = platform::Process::Start({.Program = exe, .Args = std::move(args)});
  if (!proc) return Fail(Error::WithCause(std::string(kBrowserStartFailed.Text()), proc.error()));
  auto gate = NewTreeGate(static_cast<uint32_t>((*proc)->Pid()), true);
  if (!gate) {
    LogDropped((*proc)->KillTree(), "route: killing a browser that could not be read");
    (*proc)->Wait(Ctx());
    return Fail(gate.error());
  }
  return StartedBrowser{std::move(*proc), std::move(*gate)};
}

}  // namespace zek::route
