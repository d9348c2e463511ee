/*
 * Opens connections through the gateway over TLS: a CONNECT stream to a target, or an upgraded
 * stream that carries IP packets behind two-byte lengths. Open leases the session, dials, sends
 * the request and passes an accepted connection to Track, which enters it in the client's flow set
 * under mu. The user holds a TrackedConn, whose Close and destructor both end in Flow::Close,
 * which takes the flow out of the set again. IPTunnel sits on such a connection, checks packets in
 * both directions and runs a keep-alive thread that must be joined before its Impl goes.
 */
#include <pthread.h>

#include "base/cleanup.h"
#include "base/sync.h"
#include "base/text.h"
#include "net/error.h"
#include "net/tls.h"
#include "vpnclient/internal.h"

namespace zek::vpnclient {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxTarget = 300;
constexpr size_t kReplyHeadLimit = 16384;
constexpr int kMinMTU = 1280;
constexpr int kMaxMTU = 9000;

// A tunnel connection counted as one flow of its client.
class TrackedConn final : public net::Conn {
 public:
  explicit TrackedConn(std::shared_ptr<Flow> f) : f_(std::move(f)) {}
  // Dropping the connection without a Close still frees its place in the flow set; after a Close
  // this does nothing.
  ~TrackedConn() override { f_->Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return f_->inner->Read(buf, n); }
  Status Write(std::string_view data) override { return f_->inner->Write(data); }
  Status CloseWrite() override { return f_->inner->CloseWrite(); }
  void Close() override { f_->Close(); }
  void SetReadDeadline(std::optional<SteadyTime> t) override { f_->inner->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<SteadyTime> t) override { f_->inner->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return f_->inner->LocalAddr(); }
  std::string RemoteAddr() const override { return f_->inner->RemoteAddr(); }
  int Fd() const override { return f_->inner->Fd(); }

 private:
  std::shared_ptr<Flow> f_;
};

bool ValidPort(std::string_view p) {
  // Five digits at most keep v far from overflow; "65536" still fails the range check below.
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Reads exactly n bytes; a stream that ends first is an error.
Status ReadFull(net::Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = ZEK_TRY(c.Read(buf + got, n - got));
    // An end before the first byte is a plain EOF; one inside the n bytes means the data was cut
    // off.
    if (k == 0) return Fail(got == 0 ? Error("EOF") : Error(net::kUnexpectedEOF));
    got += k;
  }
  return Ok();
}

uint16_t Be16(std::string_view p, size_t i) {
  // The casts to uint8_t keep bytes above 0x7f from turning negative: 0x05 0xDC gives 1500. The
  // caller makes sure that i + 1 is inside p.
  return static_cast<uint16_t>(static_cast<uint8_t>(p[i]) << 8 | static_cast<uint8_t>(p[i + 1]));
}

net::IP IPv4At(std::string_view p, size_t i) {
  net::IP ip;
  ip.v4 = true;
  ip.bytes[10] = 0xff;
  ip.bytes[11] = 0xff;
  for (int k = 0; k < 4; k++) ip.bytes[12 + k] = static_cast<uint8_t>(p[i + k]);
  return ip;
}

net::IP IPv6At(std::string_view p, size_t i) {
  net::IP ip;
  for (int k = 0; k < 16; k++) ip.bytes[k] = static_cast<uint8_t>(p[i + k]);
  // An IPv4-mapped address (::ffff:a.b.c.d) is marked v4, which InspectIPPacket uses to refuse it
  // inside an IPv6 packet.
  bool mapped = true;
  for (int k = 0; k < 10; k++) mapped = mapped && ip.bytes[k] == 0;
  ip.v4 = mapped && ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
  return ip;
}

}  // namespace

// The caller must hold its own reference to the flow, since the erase drops the set's and on_close
// is read afterwards. It must not hold the client's mu, which is locked here. Only picking the
// first caller happens inside call_once, so a nested or concurrent Close returns at once instead
// of waiting.
void Flow::Close() {
  bool first = false;
  std::call_once(once, [&] { first = true; });
  if (!first) return;
  inner->Close();
  if (auto st = owner.lock()) {
    std::lock_guard lk(st->mu);
    for (auto it = st->connections.begin(); it != st->connections.end(); ++it) {
      if (it->get() == this) {
        st->connections.erase(it);
        break;
      }
    }
  }
  if (on_close) on_close();
}

bool HasHeaderToken(std::string_view value, std::string_view token) {
  for (const auto& piece : text::Split(value, ",")) {
    if (text::EqualFoldAscii(text::TrimSpace(piece), token)) return true;
  }
  return false;
}

Result<std::pair<net::IP, net::IP>> InspectIPPacket(std::string_view p, int mtu) {
  if (p.size() < 20 || p.size() > static_cast<size_t>(mtu)) return Fail(kRequestDenied);
  const auto b = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  switch (b(0) >> 4) {
    case 4: {
      // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
      size_t ihl = (b(0) & 0x0f) * 4u;
      if (ihl < 20 || ihl > p.size()) return Fail(kRequestDenied);
      if (Be16(p, 2) != p.size()) return Fail(kRequestDenied);
      // The mask leaves out only the Don't Fragment bit (0x4000), so a fragment, first or later,
      // is refused.
      if ((Be16(p, 6) & 0xBFFF) != 0) return Fail(kRequestDenied);
      if (b(8) == 0) return Fail(kRequestDenied);
      if (b(9) != 1 && b(9) != 6 && b(9) != 17) return Fail(kRequestDenied);
      uint32_t sum = 0;
      // The sum includes the checksum field, so an intact header folds to 0xffff: 0x2fffd becomes
      // 0xfffd + 2. ihl is a multiple of 4, so the pairs end exactly at the header's end.
      for (size_t i = 0; i < ihl; i += 2) sum += Be16(p, i);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      if (sum != 0xffff) return Fail(kRequestDenied);
      return std::pair{IPv4At(p, 12), IPv4At(p, 16)};
    }
    case 6: {
      if (p.size() < 40 || Be16(p, 4) + 40u != p.size()) return Fail(kRequestDenied);
      if (b(7) == 0) return Fail(kRequestDenied);
      // TCP, UDP or ICMPv6 must follow the fixed header directly; an extension header such as
      // hop-by-hop (0) is refused.
      if (b(6) != 6 && b(6) != 17 && b(6) != 58) return Fail(kRequestDenied);
      net::IP src = IPv6At(p, 8), dst = IPv6At(p, 24);
      if (src.v4 || dst.v4) return Fail(kRequestDenied);
      return std::pair{src, dst};
    }
    default:
      return Fail(kRequestDenied);
  }
}

// ---------------------------------------------------------------- CONNECT tunnels

Result<net::ConnPtr> Client::State::Open(const Ctx& ctx, std::string_view target, bool packet,
                                         std::function<void()> on_close) {
  Session leased = ZEK_TRY(Lease());
  // Wipes this copy of the token on each way out, early returns included.
  Cleanup wipe([&] { Wipe(leased.token); });
  {
    std::lock_guard lk(mu);
    if (recovering) return Fail(kGatewayUnavailable);
  }
  std::string address = base.Port().empty() ? net::JoinHostPort(base.Hostname(), "443") : base.host;
  address = GatewayDialAddress(address);
  // One limit of 10s spans the dial, the TLS handshake and the reply; the TCP dial alone gets 5s
  // of it.
  SessionDeadline d(ctx, 10s, leased.ctx);

  net::DialOptions dopts;
  dopts.timeout = 5s;
  auto tcp = net::DialTCP(d.AsCtx(), address, dopts);
  if (!tcp) return Fail(kGatewayUnavailable);
  auto tls = net::TlsClient(d.AsCtx(), std::move(*tcp), *this->tls.config, this->tls.server_name);
  if (!tls) return Fail(kGatewayUnavailable);
  net::ConnPtr conn = std::move(*tls);

  // Until the reply is in, the end of the deadline (or of the session)
  // closes the connection.
  net::Conn* raw = conn.get();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  CtxRegistration guard = d.AsCtx().OnDone([raw, fired] {
    fired->store(true);
    raw->Close();
  });
  raw->SetDeadline(std::chrono::steady_clock::now() + 10s);

  std::string req;
  if (packet) {
    req = "GET /v1/ip HTTP/1.1\r\nHost: " + base.host + "\r\nAuthorization: Bearer " + leased.token +
          "\r\nConnection: Upgrade\r\nUpgrade: rud-ip/1\r\n\r\n";
  } else {
    req = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) +
          "\r\nAuthorization: Bearer " + leased.token + "\r\n\r\n";
  }
  auto w = raw->Write(req);
  // The request text holds the bearer token too.
  Wipe(req);
  std::string ahead;
  Result<net::ResponseHead> head =
      w ? net::ReadResponseHead(*raw, kReplyHeadLimit, ahead) : Result<net::ResponseHead>(Fail(kGatewayUnavailable));
  // A good reply does not count once the callback has run, because the connection is then closed
  // already.
  const bool timely = guard.Stop() && !fired->load();
  if (!head || !timely) {
    conn->Close();
    return Fail(kGatewayUnavailable);
  }
  const int status = head->status;
  if (status == (packet ? 101 : 200)) {
    if (packet &&
        (head->headers.Get("Upgrade") != "rud-ip/1" || !HasHeaderToken(head->headers.Get("Connection"), "upgrade"))) {
      conn->Close();
      return Fail(kGatewayUnavailable);
    }
    // Without this the open tunnel would fail 10s after the dial. Bytes that came in behind the
    // reply head are put back in front of the stream.
    raw->SetDeadline(std::nullopt);
    auto flow = ZEK_TRY(Track(net::WithPrefix(std::move(conn), std::move(ahead)), leased, std::move(on_close)));
    return net::ConnPtr(std::make_unique<TrackedConn>(std::move(flow)));
  }
  conn->Close();
  // Tested before StatusError, which would report these two as a refusal; for a packet tunnel they
  // mean unavailable.
  if (packet && (status == 409 || status == 429)) return Fail(kGatewayUnavailable);
  if (status == 401) {
    Invalidate(leased.generation);
    return Fail(kAuthenticationRequired);
  }
  return Fail(StatusError(status));
}

Result<std::shared_ptr<Flow>> Client::State::Track(net::ConnPtr conn, const Session& leased,
                                                   std::function<void()> on_close) {
  Error refused;
  {
    std::lock_guard lk(mu);
    // The session is checked again because it may have ended or been replaced during the dial.
    // Check and insert share one lock, so no flow joins a session that ended in between. A time
    // equal to expires counts as expired.
    if (closed || recovering || s.generation != leased.generation || s.token.empty() || !(Now() < s.expires)) {
      refused = kAuthenticationRequired;
    } else if (connections.size() >= kMaxFlows) {
      refused = kRequestDenied;
    } else {
      auto f = std::make_shared<Flow>();
      f->inner = std::move(conn);
      f->owner = weak_from_this();
      f->on_close = std::move(on_close);
      connections.insert(f);
      return f;
    }
  }
  // conn is moved from only on success, so it is still whole here, and it is closed after mu is
  // released.
  conn->Close();
  return Fail(refused);
}

Result<net::ConnPtr> Client::State::DialConnect(const Ctx& ctx, std::string_view target) {
  if (target.size() > kMaxTarget) return Fail(kRequestDenied);
  // The target goes unescaped into the request line and the Host header, where a line break would
  // start a new header. The explicit length 10 keeps the NUL in the set from ending it early.
  if (target.find_first_of(std::string_view("\r\n\0 /@?#%\\", 10)) != std::string_view::npos) {
    return Fail(kRequestDenied);
  }
  auto hp = net::SplitHostPort(target);
  if (!hp || hp->first.empty() || !ValidPort(hp->second)) return Fail(kRequestDenied);
  return Open(ctx, target, false);
}

Result<net::ConnPtr> Client::DialConnect(const Ctx& ctx, std::string_view target) {
  return s_->DialConnect(ctx, target);
}

net::Dialer Client::Dialer() const {
  // The dialer shares the state, so it stays usable after the Client object is gone.
  return [st = s_](const Ctx& ctx, std::string_view address) { return st->DialConnect(ctx, address); };
}

// ---------------------------------------------------------------- packet tunnel

struct IPTunnel::Impl {
  net::ConnPtr conn;
  int mtu = kMinMTU;
  std::mutex readMu;
  // The keep-alive thread and the user both write; the lock keeps their frames from mixing.
  std::mutex writeMu;
  // Notified once the tunnel (or its flow) closes: the keep-alive stops.
  std::shared_ptr<Notification> done;
  std::once_flag once;
  std::thread keepalive;

  Status Write(std::string_view packet) {
    std::lock_guard lk(writeMu);
    std::string frame;
    frame.reserve(packet.size() + 2);
    // Length first, high byte first: a packet of 1500 bytes starts with 0x05 0xDC. An empty packet
    // gives two zero bytes, the keep-alive frame.
    frame += static_cast<char>(packet.size() >> 8);
    frame += static_cast<char>(packet.size() & 0xff);
    frame += packet;
    conn->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
    return conn->Write(frame);
  }

  void Close() {
    bool first = false;
    std::call_once(once, [&] { first = true; });
    if (!first) return;
    done->Notify();
    conn->Close();
  }

  void KeepAlive(Ctx ctx) {
    for (;;) {
      // True means the tunnel or its flow has closed; otherwise 2s have passed or ctx has ended.
      if (done->WaitFor(ctx, 2s)) return;
      if (ctx.Done()) {
        Close();
        return;
      }
      if (!Write({})) {
        Close();
        return;
      }
    }
  }
};

IPTunnel::~IPTunnel() {
  if (!impl_) return;
  // Close wakes the keep-alive thread, and the join must follow before impl_ is freed, as the
  // thread uses it through a raw pointer.
  impl_->Close();
  if (impl_->keepalive.joinable()) impl_->keepalive.join();
}

Status IPTunnel::WritePacket(std::string_view packet) {
  // A packet refused here leaves the tunnel open. A failed write closes it, since part of a frame
  // may already be out.
  if (!InspectIPPacket(packet, impl_->mtu)) return Fail(kRequestDenied);
  auto w = impl_->Write(packet);
  if (!w) {
    impl_->Close();
    return w;
  }
  return Ok();
}

Result<std::string> IPTunnel::ReadPacket() {
  Impl& m = *impl_;
  std::lock_guard lk(m.readMu);
  auto fail = [&](Error e) -> Result<std::string> {
    // After a failed read the start of the next frame is unknown, so the tunnel cannot go on.
    m.Close();
    return Fail(std::move(e));
  };
  for (;;) {
    // Set anew for each frame, so keep-alive frames from the gateway also hold off the 90s limit.
    m.conn->SetReadDeadline(std::chrono::steady_clock::now() + 90s);
    char len[2];
    if (auto r = ReadFull(*m.conn, len, 2); !r) return fail(r.error());
    size_t n = Be16(std::string_view(len, 2), 0);
    if (n == 0) continue;
    if (n < 20 || n > static_cast<size_t>(m.mtu)) return fail(kRequestDenied);
    std::string packet(n, '\0');
    if (auto r = ReadFull(*m.conn, packet.data(), n); !r) return fail(r.error());
    if (!InspectIPPacket(packet, m.mtu)) return fail(kRequestDenied);
    return packet;
  }
}

Status IPTunnel::Close() {
  impl_->Close();
  return Ok();
}

Result<std::unique_ptr<IPTunnel>> Client::OpenIP(const Ctx& ctx, int mtu) {
  if (mtu < kMinMTU || mtu > kMaxMTU) return Fail(kInvalidConfiguration);
  // A session's end closes the flow: the keep-alive stops with it.
  auto wake = std::make_shared<Notification>();
  net::ConnPtr conn = ZEK_TRY(s_->Open(ctx, "", true, [wake] { wake->Notify(); }));
  std::unique_ptr<IPTunnel> t(new IPTunnel());
  t->impl_ = std::make_unique<IPTunnel::Impl>();
  auto& m = *t->impl_;
  m.mtu = mtu;
  m.done = std::move(wake);
  m.conn = std::move(conn);
  // Started last, once the fields it reads are set. ctx stays in use after OpenIP returns: when it
  // ends, the tunnel closes.
  m.keepalive = std::thread([impl = &m, ctx] { impl->KeepAlive(ctx); });
  pthread_setname_np(m.keepalive.native_handle(), "vpn-keepalive");
  return t;
}

}  // namespace zek::vpnclient
