// Real packets: the kernel of a network namespace of our own sends IPv4 and
// IPv6 traffic into a TUN device; those packets pass the packet tunnel's
// checks and travel through a packet tunnel of the fake gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"
#include "vpnclient/client.h"
#include "vpnclient/testutil_test.h"

namespace zek::vpnclient {
namespace {

using testutil::GatewayTest;

struct Captured {
  std::vector<std::string> packets;
  std::string skip;  // why the capture could not run here
  std::string error;
};

// Runs the capture script in a namespace of its own and splits its output
// into packets.
Captured Capture() {
  Captured c;
  if (::geteuid() != 0) {
    c.skip = "needs root to make a network namespace and a TUN device";
    return c;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    c.skip = "no /dev/net/tun on this machine";
    return c;
  }
  platform::Command cmd{.Program = "unshare",
                        .Args = {"--net", "python3", std::string(ZEK_TESTDATA_DIR) + "/tun_capture.py"}};
  std::string out, err;
  auto st = platform::Run(
      Ctx(), cmd,
      {.OnStdout = [&](std::string_view s) { out += s; }, .OnStderr = [&](std::string_view s) { err += s; }});
  if (!st) {
    c.error = st.error().Text();
    return c;
  }
  if (st->Exited && (st->Code == 77 || err.starts_with("unshare:"))) {
    c.skip = "no network namespace or TUN device here: " + err;
    return c;
  }
  if (st->Err) {
    c.error = st->Err.Text() + ": " + err;
    return c;
  }
  for (size_t i = 0; i + 2 <= out.size();) {
    size_t n = static_cast<uint8_t>(out[i]) << 8 | static_cast<uint8_t>(out[i + 1]);
    c.packets.push_back(out.substr(i + 2, n));
    i += 2 + n;
  }
  return c;
}

TEST_F(GatewayTest, KernelPacketsPassTheTunnel) {
  Captured cap = Capture();
  if (!cap.skip.empty()) GTEST_SKIP() << cap.skip;
  ASSERT_EQ(cap.error, "");

  std::string udp4, udp6, hop_by_hop;
  for (const auto& p : cap.packets) {
    int version = static_cast<uint8_t>(p[0]) >> 4;
    if (version == 4 && p[9] == 17) udp4 = p;
    if (version == 6 && p[6] == 17) udp6 = p;
    if (version == 6 && p[6] == 0) hop_by_hop = p;
  }
  ASSERT_FALSE(udp4.empty());
  ASSERT_FALSE(udp6.empty());
  ASSERT_FALSE(hop_by_hop.empty());

  auto a4 = InspectIPPacket(udp4, 1500);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->first.String(), "10.9.0.1");
  EXPECT_EQ(a4->second.String(), "10.9.0.2");
  auto a6 = InspectIPPacket(udp6, 1500);
  ASSERT_TRUE(a6);
  EXPECT_EQ(a6->second.String(), "fd00:9::2");
  EXPECT_TRUE(Is(InspectIPPacket(hop_by_hop, 1500).error(), kRequestDenied));
  // One changed byte of the IPv4 header breaks its checksum.
  std::string changed = udp4;
  changed[15] ^= 0x01;
  EXPECT_TRUE(Is(InspectIPPacket(changed, 1500).error(), kRequestDenied));

  auto c = SignedIn();
  auto t = c->OpenIP(Ctx(), 1500);
  ASSERT_TRUE(t) << t.error().Text();
  for (const auto& p : cap.packets) {
    if (!InspectIPPacket(p, 1500)) {
      EXPECT_TRUE(Is((*t)->WritePacket(p).error(), kRequestDenied));
      continue;
    }
    ASSERT_TRUE((*t)->WritePacket(p));
    auto back = (*t)->ReadPacket();
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, p);
  }
  EXPECT_TRUE(Is((*t)->WritePacket(changed).error(), kRequestDenied));
}

}  // namespace
}  // namespace zek::vpnclient
