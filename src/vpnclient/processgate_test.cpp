#include "vpnclient/processgate.h"

#include <gtest/gtest.h>

#include <string>

#include "net/conn.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace zek::vpnclient {

// Reaches into the grant table, to hold a grant that no longer matches.
struct ProcessGateTestPeer {
  static void SetCreated(ProcessGate& g, uint32_t pid, uint64_t created) {
    std::lock_guard lk(g.mu_);
    g.grants_[pid].Created = created;
  }
};

namespace {

// A child that connects to a loopback address and holds the connection
// until its standard input ends; the accepted end of that connection.
struct HoldingChild {
  std::unique_ptr<platform::Process> proc;
  net::ConnPtr conn;

  HoldingChild(net::Listener& l, const std::string& host) {
    auto p = platform::Process::Start(
        {.Program = "/bin/bash",
         .Args = {"-c", "exec 3<>/dev/tcp/" + host + "/" + std::to_string(l.Port()) + " && read -r _"},
         .Stdin = platform::StdinMode::kPipe});
    EXPECT_TRUE(p) << p.error().Text();
    proc = std::move(*p);
    auto c = l.Accept();
    EXPECT_TRUE(c) << c.error().Text();
    conn = std::move(*c);
  }
  uint32_t Pid() const { return static_cast<uint32_t>(proc->Pid()); }
  void Kill() {
    (void)proc->KillTree();
    proc->Wait(Ctx());
  }
  ~HoldingChild() {
    if (proc) {
      proc->Stdin()->Close();
      proc->Wait(Ctx());
    }
  }
};

std::unique_ptr<net::Listener> Listen(const std::string& addr) {
  auto l = net::Listener::Listen(addr);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : nullptr;
}

TEST(ProcessGate, AGrantedRunningChildPassesUntilItEnds) {
  auto l = Listen("127.0.0.1:0");
  HoldingChild child(*l, "127.0.0.1");
  ProcessGate gate;
  EXPECT_FALSE(gate.Authorize(*child.conn)) << "no grant yet";
  auto g = gate.Allow(child.Pid());
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Name, "bash");
  EXPECT_TRUE(gate.Authorize(*child.conn));
  EXPECT_GT(gate.TablesRead(), 0);

  // A second grant of the same id replaces the first.
  ASSERT_TRUE(gate.Allow(child.Pid()));
  EXPECT_EQ(gate.Grants().size(), 1u);

  // The id with another creation stamp: a process that took over the id.
  ProcessGateTestPeer::SetCreated(gate, child.Pid(), g->Created + 1);
  EXPECT_FALSE(gate.Authorize(*child.conn));
  ASSERT_TRUE(gate.Allow(child.Pid()));
  EXPECT_TRUE(gate.Authorize(*child.conn));

  gate.Clear();
  EXPECT_FALSE(gate.Authorize(*child.conn));
  ASSERT_TRUE(gate.Allow(child.Pid()));
  child.Kill();
  EXPECT_FALSE(gate.Authorize(*child.conn)) << "the owner has ended";
  EXPECT_FALSE(gate.Allow(child.Pid())) << "an ended process gets no grant";
  child.proc.reset();
}

TEST(ProcessGate, AnIPv4PeerOfADualStackListenerIsFound) {
  // Accepted on an IPv6 socket, the peer's address is the mapped form of
  // 127.0.0.1 while its own socket sits in the IPv4 table.
  auto l = Listen("[::]:0");
  HoldingChild child(*l, "127.0.0.1");
  ASSERT_NE(child.conn->RemoteAddr().find("127.0.0.1"), std::string::npos) << child.conn->RemoteAddr();
  ProcessGate gate;
  ASSERT_TRUE(gate.Allow(child.Pid()));
  EXPECT_TRUE(gate.Authorize(*child.conn));
}

TEST(ProcessGate, AnIPv6LoopbackPeerIsFound) {
  auto l = net::Listener::Listen("[::1]:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().Text();
  HoldingChild child(**l, "::1");
  ProcessGate gate;
  ASSERT_TRUE(gate.Allow(child.Pid()));
  EXPECT_TRUE(gate.Authorize(*child.conn));
}

TEST(ProcessGate, RefusalsThatNeedNoProcess) {
  ProcessGate gate;
  auto zero = gate.Allow(0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), kRequestDenied));
  EXPECT_TRUE(gate.Grants().empty());

  // A connection whose peer is not on loopback is refused before any
  // table is read.
  struct Remote : net::Conn {
    Result<size_t> Read(char*, size_t) override { return 0; }
    Status Write(std::string_view) override { return Ok(); }
    Status CloseWrite() override { return Ok(); }
    void Close() override {}
    void SetReadDeadline(std::optional<SteadyTime>) override {}
    void SetWriteDeadline(std::optional<SteadyTime>) override {}
    std::string LocalAddr() const override { return "127.0.0.1:5000"; }
    std::string RemoteAddr() const override { return "192.0.2.7:5000"; }
    int Fd() const override { return 0; }
  } remote;
  ASSERT_TRUE(gate.Allow(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(gate.Authorize(remote));
  EXPECT_EQ(gate.TablesRead(), 0);
}

}  // namespace
}  // namespace zek::vpnclient
