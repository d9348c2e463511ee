/*
 * Opens and accepts TCP connections on non-blocking sockets and leaves the waiting to poll.
 * DialTCP splits the address, resolves a host that is not an IP, and tries the addresses in turn;
 * Accept yields the same kind of connection. Reads and writes try the system call first and wait
 * only when it would block, in slices of at most a second. Closing sets an atomic flag, shuts the
 * socket down and signals an eventfd, which releases waiting threads. The descriptor is freed only
 * by the destructor, so a connection or listener must outlive the calls made on it.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/error.h"
#include "net/url.h"
#include "platform/fd.h"
#include "platform/oserror.h"

namespace zek::net {
namespace {

using Clock = std::chrono::steady_clock;

// Gives host and port joined as text, or an empty string for a family other than IPv4 and IPv6.
// The port is stored in network order, hence ntohs.
std::string SockAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin6_port)));
  }
  return "";
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

// Builds a socket address from an IP text and a port.
bool MakeSockAddr(std::string_view ip_text, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  auto ip = ParseIP(ip_text);
  if (!ip) return false;
  // Clears fields that are not set below, such as the IPv6 scope id.
  std::memset(&ss, 0, sizeof ss);
  if (ip->v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    // ParseIP's 16 bytes hold an IPv4 address in the last four, so the copy starts at byte 12.
    std::memcpy(&a->sin_addr, ip->bytes.data() + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return true;
}

// Small writes go out without waiting for earlier ones to be acknowledged, and a silent peer is
// probed after 15 idle seconds and every 15 seconds from then on. Results are ignored, as the
// connection works without these options.
void TuneSocket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Packs an optional time into one integer so that it fits an atomic. Zero stands for no deadline,
// so a time that is really zero is moved to 1.
int64_t ToNanos(std::optional<SteadyTime> t) {
  if (!t) return 0;
  int64_t v = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  return v == 0 ? 1 : v;
}

class TcpConn final : public Conn {
 public:
  // The addresses are read once here, because the system may no longer give the peer's address
  // after a shutdown and error texts still need it.
  explicit TcpConn(platform::OwnedFd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    local_ = LocalOf(fd_.get());
    remote_ = PeerOf(fd_.get());
  }

  // Returns what is there, possibly less than n; 0 for n above zero means that the peer has
  // finished sending. The deadline is looked at only when there is nothing to read, so data
  // already received is returned even after it has passed.
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closed_.load()) return Fail(OpError("read", kClosed));
      ssize_t r = ::recv(fd_.get(), buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read", errno));
      // Readiness is only a hint, so the loop goes back to recv, which may find nothing and wait
      // again.
      ZEK_TRY(Wait(POLLIN, read_deadline_, "read"));
    }
  }

  // Returns once the kernel has taken all of the data. On an error a part may already have been
  // sent, and the caller is not told how much, so the same data cannot simply be written again.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return Fail(OpError("write", kClosed));
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process.
      ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
      ZEK_TRY(Wait(POLLOUT, write_deadline_, "write"));
    }
    return Ok();
  }

  // Ends the sending side only; the peer sees the end of the stream while its answer can still be
  // read.
  Status CloseWrite() override {
    if (closed_.load()) return Fail(OpError("close", kClosed));
    if (::shutdown(fd_.get(), SHUT_WR) != 0) return Fail(ErrnoError("close", errno));
    return Ok();
  }

  void Close() override {
    // The exchange lets just the first caller go on, so repeated or concurrent calls do no harm.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_.get(), SHUT_RDWR);
    // Nobody reads the eventfd, so it stays readable and wakes every waiter, not just one. The
    // descriptor is not closed here: its number could be reused while another thread is still
    // inside recv or send.
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_.get(), &one, sizeof one);
  }

  // Does not wake a wait in progress. Wait reads the value anew in each round, so an earlier
  // deadline is noticed after at most about a second.
  void SetReadDeadline(std::optional<SteadyTime> t) override { read_deadline_.store(ToNanos(t)); }
  void SetWriteDeadline(std::optional<SteadyTime> t) override { write_deadline_.store(ToNanos(t)); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int Fd() const override { return fd_.get(); }

 private:
  // Attaches the sentinel as the cause, so callers can recognise a closed connection without
  // comparing texts.
  Error OpError(std::string_view op, const Sentinel& s) const {
    return NewNetError(Kind::kOther, fmt::format("{} tcp {}->{}: {}", op, local_, remote_, s.Text()), Error(s));
  }
  Error ErrnoError(std::string_view op, int e) const {
    return NewNetError(Kind::kOther, fmt::format("{} tcp {}->{}: {}", op, local_, remote_, platform::ErrnoText(e)));
  }

  // Returns Ok when the socket needs attention, or fails on close, deadline or poll error. It is
  // shared by Read and Write, which pass their own event and deadline.
  Status Wait(short events, const std::atomic<int64_t>& deadline, std::string_view op) {
    for (;;) {
      if (closed_.load()) return Fail(OpError(op, kClosed));
      int timeout_ms = 1000;
      int64_t d = deadline.load();
      if (d != 0) {
        int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        if (now >= d) {
          return Fail(NewNetError(Kind::kTimeout, fmt::format("{} tcp {}->{}: i/o timeout", op, local_, remote_)));
        }
        // Rounded up to whole milliseconds: with 0.4 ms left, (400000 + 999999) / 1000000 gives 1.
        // Rounding down would give 0 and spin until the deadline.
        timeout_ms = static_cast<int>(std::min<int64_t>(1000, (d - now + 999999) / 1000000));
      }
      pollfd p[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, timeout_ms);
      if (r < 0 && errno != EINTR) return Fail(ErrnoError(op, errno));
      // Error and hang-up flags count as well, so the next recv or send reports the actual error.
      // If only the eventfd fired, the loop goes round and finds closed_ set.
      if (r > 0 && p[0].revents != 0) return Ok();
    }
  }

  platform::OwnedFd fd_;
  platform::OwnedFd wake_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
  std::string local_, remote_;
};

// Puts bytes that were already taken from a connection back in front of it. Everything but Read
// goes straight to the inner connection, which it owns.
class PrefixConn final : public Conn {
 public:
  PrefixConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  // Serves the prefix first and does not mix it with new data: for a prefix of 10 bytes and n = 4,
  // the reads give 4, 4 and 2, and the next one asks the inner connection. While prefix bytes
  // remain, neither deadline nor close is looked at.
  Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - off_);
      std::memcpy(buf, prefix_.data() + off_, k);
      off_ += k;
      if (off_ == prefix_.size()) {
        // The swap releases the memory, which clear need not do. With size and offset both zero,
        // later reads skip this branch.
        std::string().swap(prefix_);
        off_ = 0;
      }
      return k;
    }
    return inner_->Read(buf, n);
  }
  Status Write(std::string_view data) override { return inner_->Write(data); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(std::optional<SteadyTime> t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<SteadyTime> t) override { inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Polling this descriptor says nothing about prefix bytes still held here.
  int Fd() const override { return inner_->Fd(); }

 private:
  ConnPtr inner_;
  std::string prefix_;
  size_t off_ = 0;
};

// What to say about a context that ended a dial.
Error CtxDialError(const Ctx& ctx, std::string_view what) {
  Error e = ctx.Err();
  if (Is(e, kDeadlineExceeded)) return NewNetError(Kind::kTimeout, fmt::format("{}: i/o timeout", what), e);
  return NewNetError(Kind::kOther, fmt::format("{}: operation was canceled", what), e);
}

// Made for poll: -1 waits without limit, 0 returns at once. The rest is rounded up, so that the
// wait does not end just short of the deadline, and capped to fit an int.
int RemainingMs(const Ctx& ctx) {
  auto rem = ctx.Remaining();
  if (!rem) return -1;
  if (rem->count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(INT32_MAX, (rem->count() + 999999) / 1000000));
}

// Tries a single address. The context can end the attempt at any point of the wait, and the socket
// is then closed by its owner on return.
Result<ConnPtr> ConnectOne(const Ctx& ctx, const std::string& ip, uint16_t port, const std::string& what) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!MakeSockAddr(ip, port, ss, len)) return Fail(NewNetError(Kind::kOther, what + ": invalid address"));
  platform::OwnedFd sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid())
    return Fail(NewNetError(Kind::kOther, fmt::format("{}: socket: {}", what, platform::ErrnoText(errno))));
  const int fd = sock.get();
  auto fail_errno = [&](int e) -> Result<ConnPtr> {
    Kind k = Kind::kOther;
    if (e == ECONNREFUSED) k = Kind::kRefused;
    if (e == ETIMEDOUT) k = Kind::kTimeout;
    return Fail(NewNetError(k, fmt::format("{}: connect: {}", what, platform::ErrnoText(e))));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A connect interrupted by a signal goes on in the background, so it is awaited like one in
    // progress rather than called again.
    if (errno != EINPROGRESS && errno != EINTR) return fail_errno(errno);
    int cfd = ctx.Fd();
    for (;;) {
      if (ctx.Done()) return Fail(CtxDialError(ctx, what));
      pollfd p[2] = {{fd, POLLOUT, 0}, {cfd, POLLIN, 0}};
      // The context's descriptor is watched as well, so a cancel ends the wait at once; if it has
      // none, only the socket is polled.
      int r = ::poll(p, cfd >= 0 ? 2 : 1, RemainingMs(ctx));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail_errno(errno);
      if (r == 0 && !ctx.Done()) {
        // The poll time-out ran out together with the deadline.
        if (ctx.Remaining() && ctx.Remaining()->count() <= 0) {
          return Fail(NewNetError(Kind::kTimeout, what + ": i/o timeout", Error(kDeadlineExceeded)));
        }
        continue;
      }
      if (p[0].revents != 0) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // A failed connect makes the socket writable too, so the outcome must be asked for here; 0
    // means connected.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail_errno(soerr);
  }
  TuneSocket(fd);
  return ConnPtr(std::make_unique<TcpConn>(std::move(sock)));
}

// Takes decimal digits only: no sign, no spaces, no service names. Five digits at most keep v
// under 100000, so it cannot overflow before the range test, which refuses 65536.
Result<uint16_t> ParsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return Fail(NewError("invalid port {}", port));
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(NewError("unknown port {}", port));
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return Fail(NewError("invalid port {}", port));
  return static_cast<uint16_t>(v);
}

}  // namespace

// getaddrinfo cannot be interrupted, so it runs on a detached thread while this one waits for its
// result or the context. After a cancel the thread lives on until the lookup ends.
Result<std::vector<std::string>> SystemResolve(const Ctx& ctx, std::string_view host) {
  if (ParseIP(host)) return std::vector<std::string>{std::string(host)};
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> addrs;
  };
  // Shared ownership, because the detached thread may finish after this function has returned. The
  // name is copied for the same reason.
  auto st = std::make_shared<State>();
  std::string name(host);
  std::thread([st, name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type each address would be listed once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    std::vector<std::string> addrs;
    if (rc == 0) {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
        std::string text = SockAddrText(ss);
        // The text carries port 0, which is split off again. Duplicates are dropped and the
        // resolver's order is kept, which is the order DialTCP tries them in.
        auto hp = SplitHostPort(text);
        if (hp && std::find(addrs.begin(), addrs.end(), hp->first) == addrs.end()) addrs.push_back(hp->first);
      }
      ::freeaddrinfo(res);
    }
    {
      std::lock_guard lk(st->mu);
      st->rc = rc;
      st->addrs = std::move(addrs);
      st->done = true;
    }
    st->cv.notify_all();
  }).detach();
  // Taking the mutex before notifying keeps the wake-up from falling between the waiter's test and
  // its sleep. The callback is registered before this thread locks the same mutex.
  auto reg = ctx.OnDone([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->done || ctx.Done(); });
  // Tests the result, not the context, so an answer that arrives together with a cancel is still
  // used.
  if (!st->done) {
    Error e = ctx.Err();
    Kind k = Is(e, kDeadlineExceeded) ? Kind::kTimeout : Kind::kOther;
    return Fail(NewNetError(
        k, fmt::format("lookup {}: {}", name, Is(e, kDeadlineExceeded) ? "i/o timeout" : "operation was canceled"), e));
  }
  if (st->rc != 0) {
    std::string why;
    switch (st->rc) {
      case EAI_NONAME:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
      case EAI_FAIL:
        why = "no such host";
        break;
      case EAI_AGAIN:
        why = "temporary failure in name resolution";
        break;
      default:
        why = gai_strerror(st->rc);
        // Starts in lower case, as the text follows a colon.
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    }
    return Fail(NewNetError(Kind::kDNS, fmt::format("lookup {}: {}", name, why), {}, name));
  }
  if (st->addrs.empty()) {
    return Fail(NewNetError(Kind::kDNS, fmt::format("lookup {}: no such host", name), {}, name));
  }
  return st->addrs;
}

// Tries the addresses one after another, not in parallel, and returns the first that connects.
Result<ConnPtr> DialTCP(const Ctx& ctx, std::string_view address, const DialOptions& opts) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(NewNetError(Kind::kOther, fmt::format("dial tcp {}: {}", address, hp.error().Text())));
  auto port = ParsePort(hp->second);
  if (!port) return Fail(NewNetError(Kind::kOther, fmt::format("dial tcp {}: {}", address, port.error().Text())));
  Ctx dctx = ctx;
  CancelFunc cancel;
  // One time limit covers the lookup and all attempts together, so a slow first address leaves
  // less for the next. With a timeout of zero only the caller's context limits the dial.
  if (opts.timeout.count() > 0) std::tie(dctx, cancel) = WithTimeout(ctx, opts.timeout);
  // A bare port such as ":8080" means this machine.
  std::string host = hp->first.empty() ? std::string("127.0.0.1") : hp->first;
  std::vector<std::string> ips;
  if (ParseIP(host)) {
    ips.push_back(host);
  } else {
    auto r = opts.resolve ? opts.resolve(dctx, host) : SystemResolve(dctx, host);
    if (!r) {
      return Fail(Error::WithCause(fmt::format("dial tcp: {}", r.error().Text()), r.error()));
    }
    ips = std::move(*r);
  }
  Error first;
  for (const auto& ip : ips) {
    std::string what = fmt::format("dial tcp {}", JoinHostPort(ip, hp->second));
    auto c = ConnectOne(dctx, ip, *port, what);
    if (c) return c;
    // The first error is the one reported: if one address refuses and the next times out, the
    // caller sees the refusal.
    if (!first) first = c.error();
    // Once the context has ended, further addresses could not be waited for.
    if (dctx.Done()) break;
  }
  return Fail(first);
}

Dialer DirectDialer(DialOptions opts) {
  // The options are copied into the function, so the caller's need not stay alive.
  return [opts](const Ctx& ctx, std::string_view address) { return DialTCP(ctx, address, opts); };
}

// ---------------------------------------------------------------- listener

struct Listener::Impl {
  platform::OwnedFd fd;
  platform::OwnedFd wake;
  std::atomic<bool> closed{false};
  std::string addr;
  uint16_t port = 0;
};

// Accepts an IP address, not a host name. An empty port counts as 0, which lets the kernel choose
// a free one.
Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(NewError("listen tcp {}: {}", address, hp.error().Text()));
  auto port = ParsePort(hp->second.empty() ? std::string("0") : hp->second);
  if (!port) return Fail(NewError("listen tcp {}: {}", address, port.error().Text()));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!MakeSockAddr(hp->first, *port, ss, len)) return Fail(NewError("listen tcp {}: not an IP address", address));
  platform::OwnedFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(NewError("listen tcp {}: socket: {}", address, platform::ErrnoText(errno)));
  int one = 1;
  // Allows a restart to bind the port again while old connections are still in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 512) != 0) {
    return Fail(NewError("listen tcp {}: bind: {}", address, platform::ErrnoText(errno)));
  }
  std::unique_ptr<Listener> l(new Listener());
  l->impl_ = std::make_unique<Impl>();
  // Read after bind, so that it shows the port really in use, and before the descriptor is moved
  // away on the next line.
  l->impl_->addr = LocalOf(fd.get());
  l->impl_->fd = std::move(fd);
  l->impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto bound = SplitHostPort(l->impl_->addr);
  if (bound) l->impl_->port = static_cast<uint16_t>(std::stoi(bound->second));
  return l;
}

// Close only wakes a thread blocked in Accept; that thread must have returned before the object
// goes, since it still uses impl_.
Listener::~Listener() {
  if (!impl_) return;
  Close();
}

Result<ConnPtr> Listener::Accept() {
  for (;;) {
    if (impl_->closed.load()) {
      return Fail(
          NewNetError(Kind::kOther, fmt::format("accept tcp {}: {}", impl_->addr, kClosed.Text()), Error(kClosed)));
    }
    // The flags are given here because accepted sockets do not inherit them from the listener on
    // Linux, and TcpConn relies on a non-blocking socket.
    platform::OwnedFd fd(::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) {
      TuneSocket(fd.get());
      return ConnPtr(std::make_unique<TcpConn>(std::move(fd)));
    }
    int e = errno;
    // ECONNABORTED means that a peer left before it was accepted, which is no fault of the
    // listener. The wait ends on a new connection, on Close or after a second, and closed is then
    // tested again.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) {
      pollfd p[2] = {{impl_->fd.get(), POLLIN, 0}, {impl_->wake.get(), POLLIN, 0}};
      ::poll(p, 2, 1000);
      continue;
    }
    // Other errors, such as having no descriptors left, go to the caller. The listener stays open,
    // so Accept can be called again.
    return Fail(NewNetError(Kind::kOther, fmt::format("accept tcp {}: {}", impl_->addr, platform::ErrnoText(e))));
  }
}

void Listener::Close() {
  if (impl_->closed.exchange(true)) return;
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
  // As in TcpConn, the eventfd is never read and stays readable for later waits.
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(impl_->wake.get(), &one, sizeof one);
}

std::string Listener::Addr() const { return impl_->addr; }
// The port actually bound, also when 0 was asked for.
uint16_t Listener::Port() const { return impl_->port; }

ConnPtr WithPrefix(ConnPtr inner, std::string already_read) {
  // With nothing to put back the connection is returned as it is, without a wrapper.
  if (already_read.empty()) return inner;
  return std::make_unique<PrefixConn>(std::move(inner), std::move(already_read));
}

}  // namespace zek::net
