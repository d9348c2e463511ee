// The local CONNECT proxies of the network route and who may use
// them. A proxy listens on 127.0.0.1; its connection gate decides, per
// accepted connection, whether the process at the other end may use it
// (the process tree of a sign-in browser, or the tree of vendor CLIs that
// this program started), and its allow rule decides which targets may be
// tunnelled to. A proxy with a deadline lets nobody in after it and cuts
// its tunnels within half a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"
#include "net/server.h"
#include "platform/process.h"
#include "vpnclient/processgate.h"

namespace zek::route {

// May the process at the other end of this accepted loopback connection use
// the proxy?
class SocketGate {
 public:
  virtual ~SocketGate() = default;
  virtual bool Authorize(const net::Conn& conn) = 0;
};

// The creation stamp and lower-cased image path of a running process;
// "process ended" for one that has ended.
struct ProcInfo {
  uint64_t Created = 0;
  std::string Image;
};
Result<ProcInfo> ReadProcInfo(uint32_t pid);

// The image names that never join the tree of vendor CLIs: sign-in browsers
// and the web view's helper processes.
const std::vector<std::string>& CLIExcludedImages();

// A gate over one process tree, rebuilt from a fresh process snapshot on
// every call. A browser tree admits its root and the descendants that run
// the root's own executable; the CLI tree admits the descendants of its
// root (never the root itself) except those running a browser or web-view
// image, and never their descendants. One authorisation at a time.
class TreeGate : public SocketGate {
 public:
  bool Authorize(const net::Conn& conn) override;
  uint32_t Root() const { return root_; }

 private:
  friend Result<std::unique_ptr<TreeGate>> NewTreeGate(uint32_t root, bool browser);
  TreeGate() = default;
  std::mutex mu_;
  uint32_t root_ = 0;
  uint64_t created_ = 0;
  std::string image_;
  bool browser_ = false;
  vpnclient::ProcessGate gate_;
};
// Reads the root now (its error is returned).
Result<std::unique_ptr<TreeGate>> NewTreeGate(uint32_t root, bool browser);

// A gate whose real gate arrives later: connections wait for it (at most
// `wait`), and are refused when none arrives or none was given.
class PendingGate : public SocketGate {
 public:
  explicit PendingGate(Duration wait = std::chrono::seconds(3)) : wait_(wait) {}
  // Sets the gate (none when the browser did not start) and lets the
  // waiting connections go on. Only the first call counts.
  void Set(std::shared_ptr<SocketGate> gate);
  bool Authorize(const net::Conn& conn) override;
  // Connections waiting for the gate right now.
  int Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<SocketGate> gate_;
  bool ready_ = false;
  int waiting_ = 0;
  Duration wait_;
};

// May this target ("host:port") be tunnelled to?
using AllowFunc = std::function<bool(std::string_view target)>;
// Opens a byte stream to a target.
using DialFunc = std::function<Result<net::ConnPtr>(const Ctx& ctx, std::string_view target)>;

// Limits of one proxy.
inline constexpr int kProxySlots = 64;  // requests admitted at once
inline constexpr auto kRecheckEvery = std::chrono::milliseconds(500);
inline constexpr auto kProxyDialTimeout = std::chrono::seconds(15);

// One local CONNECT proxy. Its refusals are plain-text replies: 403
// "process_not_authorized", 403 "target_not_allowed", 429 "busy", 502
// "network_unavailable", 403 "authorization_changed".
class LeaseProxy {
 public:
  ~LeaseProxy();
  LeaseProxy(const LeaseProxy&) = delete;
  LeaseProxy& operator=(const LeaseProxy&) = delete;

  // "http://127.0.0.1:port".
  std::string URL() const;
  // Ends every tunnel and stops listening. Idempotent.
  void Close();

 private:
  friend Result<std::shared_ptr<LeaseProxy>> NewProxy(std::shared_ptr<SocketGate> gate, AllowFunc allow, DialFunc dial,
                                                      std::optional<Time> deadline, std::function<Time()> clock);
  LeaseProxy() = default;
  void ServeHTTP(net::ServerRequest& req, net::ResponseWriter& w);
  bool Authorized(const net::Conn& conn);
  void Tunnel(net::ConnPtr client, net::ConnPtr upstream);

  std::mutex mu_;
  std::set<net::Conn*> conns_;
  bool closed_ = false;
  std::unique_ptr<net::HttpServer> server_;
  std::shared_ptr<SocketGate> gate_;
  AllowFunc allow_;
  DialFunc dial_;
  std::atomic<int> slots_{0};
  Ctx ctx_;
  CancelFunc cancel_;
  std::optional<Time> deadline_;
  std::function<Time()> clock_;
};

// Listens on 127.0.0.1 with a port the system picks. A missing gate, rule
// or dial function gives "invalid proxy". The deadline is read on the clock
// (empty: Time::Now).
Result<std::shared_ptr<LeaseProxy>> NewProxy(std::shared_ptr<SocketGate> gate, AllowFunc allow, DialFunc dial,
                                             std::optional<Time> deadline = std::nullopt,
                                             std::function<Time()> clock = {});

// The mail provider's sign-in hosts (196) and the AI vendor's (7).
const std::vector<std::string>& GoogleSignInHosts();
const std::vector<std::string>& AnthropicSignInHosts();
// The provider's account sign-up page.
inline constexpr std::string_view kRegisterURL = "https://accounts.google.com/signup";

// True when the target is a host name (not an IP address) that equals one
// of the hosts (ignoring case) with the port exactly "443".
bool AllowedHost(std::string_view target, const std::vector<std::string>& hosts);
// The allow rule of a sign-in browser: the provider's hosts, and for the
// purpose "claude" the AI vendor's as well.
AllowFunc LoginTargets(std::string_view purpose);

// The sign-in browsers, in the order they are looked for.
std::vector<std::string> DefaultBrowsers();

// A started sign-in browser and the gate over its process tree.
struct StartedBrowser {
  std::unique_ptr<platform::Process> process;
  std::shared_ptr<TreeGate> gate;
};
// Starts the first browser of the list that exists (and is not a folder)
// with a private window on the profile folder, behind the proxy, showing
// the page. "BROWSER_NOT_FOUND", "BROWSER_START_FAILED", or the error of
// reading the started browser (which is then killed).
Result<StartedBrowser> LaunchBrowser(const std::vector<std::string>& browsers, const std::string& profile,
                                     const std::string& proxy_url, const std::string& page_url);

}  // namespace zek::route
