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
#include "mailnet/proxy.h"
#include "net/conn.h"
#include "net/http.h"
#include "platform/procinfo.h"
#include "vpnclient/fake/gateway.h"

namespace {

using namespace zek;

constexpr size_t kBytes = size_t{100} << 20;

struct Rig {
  std::unique_ptr<vpnclient::EchoServer> echo;
  std::shared_ptr<mailnet::leaseProxy> proxy;
  std::string proxy_addr;
  std::unique_ptr<net::Listener> listener;
  net::ConnPtr client, accepted;  // one loopback connection of this process
  std::shared_ptr<mailnet::treeGate> gate;
};

Rig& TheRig() {
  static Rig* rig = [] {
    auto* r = new Rig();
    auto fail = [](const Error& e) {
      std::fprintf(stderr, "proxy_bench: %s\n", e.Text().c_str());
      std::exit(1);
    };
    auto echo = vpnclient::EchoServer::Start();
    if (!echo) fail(echo.error());
    r->echo = std::move(*echo);
    // A browser tree rooted at this program: its own connections pass.
    auto gate = mailnet::newTreeGate(static_cast<uint32_t>(::getpid()), true);
    if (!gate) fail(gate.error());
    r->gate = std::move(*gate);
    std::string echo_addr = r->echo->Addr();
    auto proxy = mailnet::newProxy(
        r->gate, [](std::string_view) { return true; },
        [echo_addr](const Ctx& ctx, std::string_view) { return net::DialTCP(ctx, echo_addr); });
    if (!proxy) fail(proxy.error());
    r->proxy = std::move(*proxy);
    r->proxy_addr = r->proxy->URL().substr(std::string("http://").size());
    auto l = net::Listener::Listen("127.0.0.1:0");
    if (!l) fail(l.error());
    r->listener = std::move(*l);
    auto c = net::DialTCP(Ctx(), r->listener->Addr());
    if (!c) fail(c.error());
    r->client = std::move(*c);
    auto a = r->listener->Accept();
    if (!a) fail(a.error());
    r->accepted = std::move(*a);
    return r;
  }();
  return *rig;
}

// Writes kBytes while reading the echo back; true when all came back. (A
// proxy tunnel ends as soon as either side ends its stream, so the bytes
// are counted rather than read to the end.)
bool Transfer(net::Conn& c) {
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'z');
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
      if (!c.Write(chunk)) return;
    }
  });
  std::string buf(64 * 1024, '\0');
  size_t got = 0;
  while (got < kBytes) {
    auto n = c.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += *n;
  }
  writer.join();
  c.Close();
  return got == kBytes;
}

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
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    if (!Transfer(**c)) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes * 2));
}

void BM_DirectFloor(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) {
    auto c = net::DialTCP(Ctx(), r.echo->Addr());
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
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
    if (!t) {
      state.SkipWithError(t.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(t->size());
  }
}

BENCHMARK(BM_ProxyTunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TreeAuthorize)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TcpTableRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("proxy tunnel / direct loopback floor", "BM_ProxyTunnel/iterations:3/real_time",
                      "BM_DirectFloor/iterations:3/real_time");
  reporter.PrintRatio("tree-gate authorisation / TCP table read floor", "BM_TreeAuthorize/real_time",
                      "BM_TcpTableRead/real_time");
  benchmark::Shutdown();
  Rig& r = TheRig();
  r.proxy->Close();
  r.echo->Close();
  delete &r;
  return 0;
}
