/*
 * Drives a signed-in client against a test gateway and checks CONNECT tunnels, then packet
 * tunnels, from set-up to the end of the session. Where the gateway must misbehave, a test sets
 * its reply with Script, dials, and then compares the returned error, the gateway's request log
 * and the client's Snapshot. Stream payload passes through the gateway to one echo server, so text
 * read back proves both directions. The packet helpers build IPv4 and IPv6 headers by hand for the
 * InspectIPPacket table and for the packet tunnel tests.
 */
#include <gtest/gtest.h>

#include <future>

#include "net/error.h"
#include "vpnclient/client.h"
#include "vpnclient/testutil_test.h"

namespace zek::vpnclient {
namespace {

using namespace std::chrono_literals;
using testutil::GatewayTest;

class TunnelTest : public GatewayTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the mappings below use the inherited gw_. Both
    // targets lead to the same echo server, so the name and the bracketed IPv6 form must behave
    // alike.
    GatewayTest::SetUp();
    echo_ = std::move(*EchoServer::Start());
    gw_->MapTarget("echo.test:7", echo_->Addr());
    gw_->MapTarget("[::1]:443", echo_->Addr());
  }
  // Runs before the fixture's members are destroyed, so the gateway closes while the echo server
  // behind it still exists.
  void TearDown() override { gw_->Close(); }

  // Reads n bytes (fewer when the stream ends first).
  static std::string ReadN(net::Conn& c, size_t n) {
    std::string got(n, '\0');
    size_t k = 0;
    // One Read may return only part of what was sent, so the loop asks for the rest: after 5 of 12
    // bytes it asks for 7. The resize below drops the unfilled tail when the stream stops early.
    while (k < n) {
      auto r = c.Read(got.data() + k, n - k);
      if (!r || *r == 0) break;
      k += *r;
    }
    got.resize(k);
    return got;
  }
  // Sends text through a connection and reads the same number of bytes back.
  static std::string RoundTrip(net::Conn& c, const std::string& text) {
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(c.Write(text));
    return ReadN(c, text.size());
  }

  // Waits until the peer ends the stream or the connection fails.
  static void ReadsToTheEnd(net::Conn& c) {
    // The data is thrown away, and a clean end and an error both count as the end. Tests call this
    // to wait for a closure before they look at the flow count; it blocks for as long as the
    // stream stays open.
    char buf[256];
    for (;;) {
      auto r = c.Read(buf, sizeof buf);
      if (!r || *r == 0) return;
    }
  }

  std::unique_ptr<EchoServer> echo_;
};

TEST_F(TunnelTest, BytesFlowAndHalfCloseWorks) {
  auto c = SignedIn();
  auto t = c->DialConnect(Ctx(), "echo.test:7");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(c->Snapshot().ActiveFlows, 1);
  EXPECT_EQ(RoundTrip(**t, "hello through the gateway"), "hello through the gateway");
  // The sending side ends alone: the echo answers and then ends too.
  ASSERT_TRUE((*t)->Write("last words"));
  // Ends the sending direction and leaves the reading one open, so the echo of the last words can
  // still arrive.
  ASSERT_TRUE((*t)->CloseWrite());
  std::string rest;
  char buf[64];
  for (;;) {
    auto r = (*t)->Read(buf, sizeof buf);
    // Unlike ReadsToTheEnd, an error fails the test here: after a half-close the stream has to
    // finish with a read of zero bytes.
    ASSERT_TRUE(r);
    if (*r == 0) break;
    rest.append(buf, *r);
  }
  EXPECT_EQ(rest, "last words");
  const auto log = gw_->Log();
  const auto& connect = log.back();
  EXPECT_EQ(connect.method, "CONNECT");
  EXPECT_EQ(connect.path, "echo.test:7");
  EXPECT_EQ(connect.headers.Get("Host"), "echo.test:7");
  EXPECT_EQ(connect.headers.Get("Authorization"), "Bearer " + gw_->Tokens().back());

  // Closing twice releases the flow once.
  (*t)->Close();
  (*t)->Close();
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);

  auto v6 = c->DialConnect(Ctx(), "[::1]:443");
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(RoundTrip(**v6, "six"), "six");
}

TEST_F(TunnelTest, BadTargetsNeverReachTheGateway) {
  auto c = SignedIn();
  // Each entry breaks the host:port form: a port outside 1 to 65535 or not made of digits alone, a
  // missing host or port, a character that has no place in a host, or too much length. The last
  // one has 294 + 7 = 301 bytes, one over the limit.
  const std::string cases[] = {
      "echo.test:0",
      "echo.test:65536",
      ":80",
      "echo.test",
      "echo.test:http",
      "echo test:7",
      "user@echo.test:7",
      "echo.test/:7",
      "echo%2e.test:7",
      "echo.test:7\r\nX: y",
      "echo\\test:7",
      "echo.test:-7",
      "echo.test:+7",
      std::string(294, 'a') + ".test:7",
  };
  for (const auto& target : cases) {
    auto r = c->DialConnect(Ctx(), target);
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(Is(r.error(), kRequestDenied)) << target;
  }
  EXPECT_EQ(gw_->Count("CONNECT"), 0u);
  // 300 bytes is still a target.
  EXPECT_FALSE(c->DialConnect(Ctx(), std::string(293, 'a') + ".test:7"));
  EXPECT_EQ(gw_->Count("CONNECT"), 1u);
}

TEST_F(TunnelTest, BytesInTheReplysRecordComeFirst) {
  auto c = SignedIn();
  // The extra bytes directly follow the reply head, so the client may receive them in the same
  // read as the head. It must hand them to the first reader of the tunnel and neither drop them
  // nor put them after the echo.
  gw_->Script("CONNECT", {.after_head = "early bytes|"});
  auto t = c->DialConnect(Ctx(), "echo.test:7");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(ReadN(**t, 12), "early bytes|");
  EXPECT_EQ(RoundTrip(**t, "then the echo"), "then the echo");
}

TEST_F(TunnelTest, GatewayRefusals) {
  auto c = SignedIn();
  // Statuses are mapped to the client's own errors. A CONNECT tunnel needs a success status, so a
  // redirect (302) and a protocol switch (101) count as gateway failures, just like 502.
  struct Case {
    int status;
    const Sentinel& want;
  } cases[] = {{402, kQuotaUnavailable},   {403, kRequestDenied},     {404, kNoReleasePublished},
               {409, kRequestDenied},      {429, kRequestDenied},     {502, kGatewayUnavailable},
               {302, kGatewayUnavailable}, {101, kGatewayUnavailable}};
  for (const auto& k : cases) {
    gw_->Script("CONNECT", {.status = k.status});
    auto r = c->DialConnect(Ctx(), "echo.test:7");
    ASSERT_FALSE(r) << k.status;
    EXPECT_TRUE(Is(r.error(), k.want)) << k.status << ": " << r.error().Text();
  }
  // None of these statuses ends the session, in contrast to the 401 in the next test, and a failed
  // set-up must give back its flow.
  EXPECT_TRUE(c->Snapshot().Authenticated);
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);
}

TEST_F(TunnelTest, Unauthorized401EndsTheSessionAndEveryTunnel) {
  auto c = SignedIn();
  auto a = c->DialConnect(Ctx(), "echo.test:7");
  auto b = c->DialConnect(Ctx(), "echo.test:7");
  ASSERT_TRUE(a && b);
  gw_->Script("CONNECT", {.status = 401});
  EXPECT_TRUE(Is(c->DialConnect(Ctx(), "echo.test:7").error(), kAuthenticationRequired));
  // Waiting for both streams to end proves that the 401 answered to a third dial also closed
  // tunnels that were already carrying traffic.
  ReadsToTheEnd(**a);
  ReadsToTheEnd(**b);
  EXPECT_FALSE(c->Snapshot().Authenticated);
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);
  // No reply is scripted this time: the error comes from the session having ended.
  EXPECT_TRUE(Is(c->DialConnect(Ctx(), "echo.test:7").error(), kAuthenticationRequired));
}

TEST_F(TunnelTest, FlowLimit) {
  auto c = SignedIn();
  std::vector<net::ConnPtr> open;
  for (int i = 0; i < 128; i++) {
    auto t = c->DialConnect(Ctx(), "echo.test:7");
    ASSERT_TRUE(t) << i << ": " << t.error().Text();
    open.push_back(std::move(*t));
  }
  // The gateway answers the 129th; the client refuses it after all.
  auto over = c->DialConnect(Ctx(), "echo.test:7");
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), kRequestDenied));
  // The count includes the refused dial, so the limit is applied after the gateway's answer, and
  // the surplus connection must not stay in ActiveFlows.
  EXPECT_EQ(gw_->Count("CONNECT"), 129u);
  EXPECT_EQ(c->Snapshot().ActiveFlows, 128);
  open.pop_back();  // dropping a connection closes it
  auto next = c->DialConnect(Ctx(), "echo.test:7");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(RoundTrip(**next, "room again"), "room again");
}

TEST_F(TunnelTest, SilentGatewayLeavesNoFlow) {
  auto c = SignedIn();
  gw_->Script("CONNECT", {.hang = true});
  // The hanging gateway would otherwise block the dial, so the context's 300 ms ends it.
  auto [ctx, cancel] = WithTimeout(Ctx(), 300ms);
  auto r = c->DialConnect(ctx, "echo.test:7");
  EXPECT_TRUE(Is(r.error(), kGatewayUnavailable));
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);

  // The end of the session ends a set-up in progress too. (The first dial
  // may have given up before its request reached the gateway.)
  gw_->Script("CONNECT", {.hang = true});
  // Taken as a baseline, since the first dial may or may not have been counted.
  const size_t connects = gw_->Count("CONNECT");
  auto pending = std::async(std::launch::async, [&] { return c->DialConnect(Ctx(), "echo.test:7"); });
  // Logout must come after the request has reached the gateway. Earlier, the dial could find no
  // session and return kAuthenticationRequired, which would not test a set-up cut short.
  ASSERT_TRUE(gw_->WaitFor("CONNECT", connects + 1));
  ASSERT_TRUE(c->Logout(Ctx()));
  EXPECT_TRUE(Is(pending.get().error(), kGatewayUnavailable));
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);
}

TEST_F(TunnelTest, UnreachableGatewayPausesFlowsDuringMaintenance) {
  auto c = SignedIn();
  auto t = c->DialConnect(Ctx(), "echo.test:7");
  ASSERT_TRUE(t);
  gw_->SetDown(true);
  // Maintenance that can't reach the gateway closes the open flows and blocks new ones but keeps
  // the session, so the client can recover without another sign-in.
  EXPECT_TRUE(Is(c->MaintainSession(Ctx()).error(), kGatewayUnavailable));
  ReadsToTheEnd(**t);
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);
  EXPECT_TRUE(c->Snapshot().Authenticated);  // the session stays
  gw_->SetDown(false);
  // The gateway is up again here, so an unchanged count proves that the client itself refuses the
  // dial until maintenance succeeds.
  const size_t connects = gw_->Count("CONNECT");
  EXPECT_TRUE(Is(c->DialConnect(Ctx(), "echo.test:7").error(), kGatewayUnavailable));
  EXPECT_EQ(gw_->Count("CONNECT"), connects);  // refused without asking

  // The next good maintenance resumes.
  ASSERT_TRUE(c->MaintainSession(Ctx()));
  auto again = c->DialConnect(Ctx(), "echo.test:7");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(RoundTrip(**again, "back"), "back");

  // A plain refresh in the same situation ends the session.
  gw_->SetDown(true);
  EXPECT_TRUE(Is(c->RefreshSession(Ctx()).error(), kGatewayUnavailable));
  EXPECT_FALSE(c->Snapshot().Authenticated);
  ReadsToTheEnd(**again);
}

TEST_F(TunnelTest, UnrenewedSessionEndsAtItsExpiryWithItsTunnels) {
  auto c = SignedIn();
  auto t = c->DialConnect(Ctx(), "echo.test:7");
  ASSERT_TRUE(t);
  clock_.Advance(10min);  // the expiry itself
  // Snapshot reports the end as soon as the clock reaches the expiry; the tunnel is closed
  // separately, hence the wait that follows.
  EXPECT_FALSE(c->Snapshot().Authenticated);
  ReadsToTheEnd(**t);  // closed by the expiry watcher
  EXPECT_TRUE(Is(c->DialConnect(Ctx(), "echo.test:7").error(), kAuthenticationRequired));
  ASSERT_TRUE(c->Close());  // waits for the watcher
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);
}

TEST_F(TunnelTest, DialerOutlivesNothing) {
  auto c = SignedIn();
  // The dialer is kept past the client on purpose. After the client is gone, calling it must
  // return an error and not touch a destroyed object.
  net::Dialer dial = c->Dialer();
  auto t = dial(Ctx(), "echo.test:7");
  ASSERT_TRUE(t);
  EXPECT_EQ(RoundTrip(**t, "bound"), "bound");
  c.reset();  // closes the client
  ReadsToTheEnd(**t);
  EXPECT_TRUE(Is(dial(Ctx(), "echo.test:7").error(), kAuthenticationRequired));
}

// ---------------------------------------------------------------- packet tunnel

// Writes the IPv4 header checksum.
std::string FixChecksum(std::string p) {
  // The checksum field counts as zero while the sum is taken; an old value left in it would spoil
  // the result when Patch4 calls this again.
  p[10] = p[11] = 0;
  uint32_t sum = 0;
  // Adds the 20 header bytes as ten big-endian words. The casts stop bytes from 0x80 up from being
  // sign-extended. Carries are then folded back into the low 16 bits. For UDP4() the sum is
  // 0xd940, so the stored complement is 0x26bf.
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint8_t>(p[i]) << 8 | static_cast<uint8_t>(p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t ck = static_cast<uint16_t>(~sum);
  p[10] = static_cast<char>(ck >> 8);
  p[11] = static_cast<char>(ck & 0xff);
  return p;
}

// A valid IPv4 UDP packet of the given total length.
std::string UDP4(size_t len = 28) {
  // Bytes not set below stay zero, the UDP header among them, since these tests look at the IP
  // header. The length must be at least 20, because the addresses fill bytes 12 to 19.
  std::string p(len, '\0');
  // Version 4 and a header of five 32-bit words, which is 20 bytes.
  p[0] = 0x45;
  // Total length in big-endian order, header included: 1281 is stored as 0x05, 0x01.
  p[2] = static_cast<char>(len >> 8);
  p[3] = static_cast<char>(len & 0xff);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[] = {10, 8, 0, 2}, dst[] = {10, 8, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return FixChecksum(p);
}

// A valid IPv6 packet with the given next header and payload length.
std::string IP6(uint8_t next = 17, size_t payload = 8) {
  std::string p(40 + payload, '\0');
  p[0] = 0x60;
  // IPv6 counts the payload alone, so IP6() stores 8 although the packet has 48 bytes.
  p[4] = static_cast<char>(payload >> 8);
  p[5] = static_cast<char>(payload & 0xff);
  p[6] = static_cast<char>(next);
  p[7] = 64;
  // With the zero fill, bytes 8 to 23 read fd00::2 as the source and bytes 24 to 39 read fd00::1
  // as the destination.
  p[8] = static_cast<char>(0xfd);
  p[23] = 2;
  p[24] = static_cast<char>(0xfd);
  p[39] = 1;
  return p;
}

// Sets one byte of an IPv4 header and, unless told not to, fixes the
// checksum.
std::string Patch4(std::string p, size_t at, uint8_t v, bool fix = true) {
  p[at] = static_cast<char>(v);
  return fix ? FixChecksum(p) : p;
}

TEST(InspectIPPacket, Checks) {
  std::string mapped = IP6();
  // Overwrites the source address with ::ffff:10.8.0.2. The explicit length of 16 is needed
  // because the literal starts with a zero byte and would otherwise give an empty string.
  mapped.replace(8, 16, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x08\x00\x02", 16));
  // Patched IPv4 rows get a new checksum unless the checksum itself is the subject, so the
  // intended rule decides. Some by number: a length field of 27 on 28 bytes, a first byte of 0x4f
  // claiming a 60-byte header, 0x44 claiming 16 bytes, and an IPv6 packet cut to 47 of its 48
  // bytes.
  struct Case {
    std::string name;
    std::string packet;
    bool ok;
  } cases[] = {
      {"udp4", UDP4(), true},
      {"don't fragment alone", Patch4(UDP4(), 6, 0x40), true},
      {"tcp4", Patch4(UDP4(), 9, 6), true},
      {"icmp4", Patch4(UDP4(), 9, 1), true},
      {"more fragments", Patch4(UDP4(), 6, 0x20), false},
      {"fragment offset", Patch4(Patch4(UDP4(), 6, 0x40), 7, 0x01), false},
      {"reserved flag", Patch4(UDP4(), 6, 0x80), false},
      {"ttl 0", Patch4(UDP4(), 8, 0), false},
      {"igmp", Patch4(UDP4(), 9, 2), false},
      {"bad checksum", Patch4(UDP4(), 15, 9, false), false},
      {"length field differs", Patch4(UDP4(), 3, 27), false},
      {"header longer than packet", Patch4(UDP4(), 0, 0x4f), false},
      {"header shorter than 20", Patch4(UDP4(), 0, 0x44), false},
      {"19 bytes", UDP4().substr(0, 19), false},
      {"over the mtu", UDP4(1281), false},
      {"udp6", IP6(), true},
      {"tcp6", IP6(6), true},
      {"icmp6", IP6(58), true},
      {"hop-by-hop", IP6(0), false},
      {"ipv4-mapped source", mapped, false},
      {"hop limit 0",
       [] {
         auto p = IP6();
         p[7] = 0;
         return p;
       }(),
       false},
      {"payload length differs", IP6(17, 8).substr(0, 47), false},
      {"version 5",
       [] {
         auto p = UDP4();
         p[0] = 0x55;
         return p;
       }(),
       false},
  };
  for (const auto& k : cases) {
    auto r = InspectIPPacket(k.packet, 1280);
    EXPECT_EQ(r.has_value(), k.ok) << k.name;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), kRequestDenied)) << k.name;
    }
  }
  // The result is a pair of source and destination, in that order.
  auto r = InspectIPPacket(UDP4(), 1280);
  EXPECT_EQ(r->first.String(), "10.8.0.2");
  EXPECT_EQ(r->second.String(), "10.8.0.1");
  // The limit is the argument and is inclusive: 1281 bytes fail against 1280 above and pass
  // against 1281 here.
  EXPECT_TRUE(InspectIPPacket(UDP4(1281), 1281));
}

TEST(HasHeaderToken, SplitsAtCommas) {
  // Tokens are compared whole and without regard to case, with the space after a comma ignored;
  // "upgraded" therefore doesn't match although it begins with the token.
  EXPECT_TRUE(HasHeaderToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HasHeaderToken("UPGRADE", "upgrade"));
  EXPECT_FALSE(HasHeaderToken("upgraded", "upgrade"));
  EXPECT_FALSE(HasHeaderToken("", "upgrade"));
}

TEST_F(TunnelTest, PacketTunnelCarriesPackets) {
  auto c = SignedIn();
  for (int mtu : {1279, 9001}) EXPECT_TRUE(Is(c->OpenIP(Ctx(), mtu).error(), kInvalidConfiguration));
  auto t = c->OpenIP(Ctx(), 1400);
  ASSERT_TRUE(t) << t.error().Text();
  const auto log = gw_->Log();
  const auto& req = log.back();
  EXPECT_EQ(req.path, "/v1/ip");
  EXPECT_EQ(req.headers.Get("Upgrade"), "rud-ip/1");
  EXPECT_EQ(req.headers.Get("Host"), net::ParseUrl(gw_->Endpoint())->host);
  EXPECT_EQ(c->Snapshot().ActiveFlows, 1);

  // The gateway sends each packet back, and one read must return exactly one packet, so packet
  // borders survive the stream.
  for (const auto& p : {UDP4(), IP6(6, 100)}) {
    ASSERT_TRUE((*t)->WritePacket(p));
    auto got = (*t)->ReadPacket();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, p);
  }
  // A refused packet leaves the tunnel open.
  EXPECT_TRUE(Is((*t)->WritePacket(IP6(0)).error(), kRequestDenied));
  // Reading back this packet, and not the refused one, shows that the refused one was never sent.
  ASSERT_TRUE((*t)->WritePacket(UDP4(40)));
  EXPECT_EQ(*(*t)->ReadPacket(), UDP4(40));
  ASSERT_TRUE((*t)->Close());
  EXPECT_TRUE((*t)->Close());
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);
}

TEST_F(TunnelTest, PacketTunnelRefusals) {
  auto c = SignedIn();
  // The mapping differs from CONNECT: 409 and 429 mean kGatewayUnavailable here but kRequestDenied
  // there. A 200 fails as well, because a packet tunnel begins with a 101 upgrade.
  struct Case {
    int status;
    const Sentinel& want;
  } cases[] = {{409, kGatewayUnavailable},
               {429, kGatewayUnavailable},
               {403, kRequestDenied},
               {402, kQuotaUnavailable},
               {200, kGatewayUnavailable}};
  for (const auto& k : cases) {
    gw_->Script("GET /v1/ip", {.status = k.status});
    EXPECT_TRUE(Is(c->OpenIP(Ctx(), 1400).error(), k.want)) << k.status;
  }
  // The upgrade must name the protocol exactly.
  net::Header h;
  h.Set("Upgrade", "rud-ip/2");
  h.Set("Connection", "Upgrade");
  gw_->Script("GET /v1/ip", {.status = 101, .headers = h});
  EXPECT_TRUE(Is(c->OpenIP(Ctx(), 1400).error(), kGatewayUnavailable));
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);

  // Keep-alive frames are skipped; a frame of 19 bytes closes the tunnel.
  std::string frames = std::string("\0\0", 2) + std::string("\0\x13", 2) + std::string(19, 'x');
  gw_->Script("GET /v1/ip", {.status = 101, .after_head = frames});
  auto t = c->OpenIP(Ctx(), 1400);
  ASSERT_TRUE(t);
  EXPECT_TRUE(Is((*t)->ReadPacket().error(), kRequestDenied));
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);
  EXPECT_FALSE((*t)->WritePacket(UDP4()));

  // A packet over the mtu on the way in is refused too.
  std::string big = UDP4(1401);
  gw_->Script("GET /v1/ip", {.status = 101, .after_head = std::string("\x05\x79", 2) + big});
  auto u = c->OpenIP(Ctx(), 1400);
  ASSERT_TRUE(u);
  EXPECT_TRUE(Is((*u)->ReadPacket().error(), kRequestDenied));
}

TEST_F(TunnelTest, PacketTunnelEndsWithItsContext) {
  auto c = SignedIn();
  // The context given to OpenIP governs the open tunnel too and not just its set-up, so cancelling
  // it makes a later read fail.
  auto [ctx, cancel] = WithCancel(Ctx());
  auto t = c->OpenIP(ctx, 1400);
  ASSERT_TRUE(t);
  cancel();
  EXPECT_FALSE((*t)->ReadPacket());
  t->reset();  // waits for the keep-alive task
  EXPECT_EQ(c->Snapshot().ActiveFlows, 0);
}

}  // namespace
}  // namespace zek::vpnclient
