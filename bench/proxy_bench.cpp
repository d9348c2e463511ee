// The local proxies: 100 MB each way through a proxy tunnel to a loopback
// echo beside the same bytes over one direct loopback connection to it (the
// floor); and one process-tree authorisation beside one read of the
// kernel's IPv4 TCP table (its floor: every authorisation reads it).
// Prints both ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bench.h"
#include "net/conn.h"
#include "net/http.h"
#include "platform/procinfo.h"
#include "route/proxy.h"
#include "vpnclient/fake/gateway.h"

namespace {

using namespace zek;

constexpr size_t kBytes = size_t{100} << 20;

struct Rig {
  std::unique_ptr<vpnclient::EchoServer> echo;
  std::shared_ptr<route::LeaseProxy> proxy;
  std::string proxy_addr;
  std::unique_ptr<net::Listener> listener;
  net::ConnPtr client, accepted;  // one loopback connection of this process
  std::shared_ptr<route::TreeGate> gate;
};

Rig& TheRig() {
  static Rig* rig = [] {
    using bench::Need;
    auto* r = new Rig();
    r->echo = Need(vpnclient::EchoServer::Start());
    // A browser tree rooted at this program: its own connections pass.
    r->gate = Need(route::NewTreeGate(static_cast<uint32_t>(::getpid()), true));
    std::string echo_addr = r->echo->Addr();
    r->proxy = Need(route::NewProxy(
        r->gate, [](std::string_view) { return true; },
        [echo_addr](const Ctx& ctx, std::string_view) { return net::DialTCP(ctx, echo_addr); }));
    r->proxy_addr = r->proxy->URL().substr(std::string("http://").size());
    r->listener = Need(net::Listener::Listen("127.0.0.1:0"));
    r->client = Need(net::DialTCP(Ctx(), r->listener->Addr()));
    r->accepted = Need(r->listener->Accept());
    return r;
  }();
  return *rig;
}

// Writes kBytes while reading the echo back; true when all came back. (A
// proxy tunnel ends as soon as either side ends its stream, so the bytes
// are counted rather than read to the end.)
bool Transfer(net::Conn& c) { return bench::EchoRoundTrip(c, kBytes, false); }

Result<net::ConnPtr> OpenTunnel(const std::string& proxy) {
  auto c = ZEK_TRY(net::DialTCP(Ctx(), proxy));
  ZEK_TRY(c->Write("CONNECT echo.test:443 HTTP/1.1\r\nHost: echo.test:443\r\n\r\n"));
  std::string ahead;
  auto head = ZEK_TRY(net::ReadResponseHead(*c, 8192, ahead));
  if (head.status != 200) return Fail(NewError("proxy answered {}", head.status));
  return net::WithPrefix(std::move(c), std::move(ahead));
}

void BM_ProxyTunnel(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) {
    auto c = OpenTunnel(r.proxy_addr);
    if (bench::Skipped(state, c)) return;
    if (!Transfer(**c)) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes * 2));
}

void BM_DirectFloor(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) {
    auto c = net::DialTCP(Ctx(), r.echo->Addr());
    if (bench::Skipped(state, c)) return;
    if (!Transfer(**c)) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes * 2));
}

void BM_TreeAuthorize(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) {
    if (!r.gate->Authorize(*r.accepted)) {
      state.SkipWithError("refused");
      return;
    }
  }
}

void BM_TcpTableRead(benchmark::State& state) {
  for (auto _ : state) {
    auto t = platform::ReadTcpTable(false);
    if (bench::Skipped(state, t)) return;
    benchmark::DoNotOptimize(t->size());
  }
}

BENCHMARK(BM_ProxyTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TreeAuthorize)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TcpTableRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("proxy tunnel / direct loopback floor", "BM_ProxyTunnel/iterations:3/real_time",
                 "BM_DirectFloor/iterations:3/real_time");
    r.PrintRatio("tree-gate authorisation / TCP table read floor", "BM_TreeAuthorize/real_time",
                 "BM_TcpTableRead/real_time");
  });
  if (rc != 0) return rc;
  Rig& r = TheRig();
  r.proxy->Close();
  r.echo->Close();
  delete &r;
  return rc;
}
