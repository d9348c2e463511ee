// 100 MB each way through a CONNECT tunnel of the fake gateway to a
// loopback echo, beside the same bytes over one plain TLS connection to an
// echo (the floor: one TLS layer, no gateway hop). Prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

#include "bench.h"
#include "net/conn.h"
#include "net/tls.h"
#include "vpnclient/client.h"
#include "vpnclient/fake/gateway.h"

namespace {

using namespace zek;
using namespace std::chrono_literals;

constexpr size_t kBytes = size_t{100} << 20;

struct Rig {
  bench::TempDir dir;
  std::unique_ptr<vpnclient::FakeGateway> gw;
  std::unique_ptr<vpnclient::EchoServer> echo, tls_echo;
  std::unique_ptr<vpnclient::Client> client;
  std::shared_ptr<const net::TlsClientConfig> roots;
};

Rig& TheRig() {
  static Rig* rig = [] {
    using bench::Need;
    auto* r = new Rig();
    r->gw = Need(vpnclient::FakeGateway::Start());
    r->echo = Need(vpnclient::EchoServer::Start());
    r->gw->MapTarget("echo.test:7", r->echo->Addr());
    auto cert = Need(r->gw->CA().Issue({.common_name = "echo", .ip_addresses = {"127.0.0.1"}}));
    auto stls = Need(net::TlsServerConfig::Make({.cert_pem = cert.cert_pem, .key_pem = cert.key_pem}));
    r->tls_echo = Need(vpnclient::EchoServer::Start(stls));
    r->roots = Need(net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {r->gw->RootPem()}}));
    auto cfg = Need(vpnclient::LoadConfig(Need(r->gw->WriteConfig(r->dir.path()))));
    r->client = Need(vpnclient::Client::New(cfg));
    Need(r->client->Login(Ctx(), "bench"));
    return r;
  }();
  return *rig;
}

// Writes kBytes while reading the echo back to its end; true when all came
// back.
bool Transfer(net::Conn& c) { return bench::EchoRoundTrip(c, kBytes, true); }

void BM_Tunnel(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) {
    auto c = r.client->DialConnect(Ctx(), "echo.test:7");
    if (bench::Skipped(state, c)) return;
    if (!Transfer(**c)) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes * 2));
}

void BM_TLSFloor(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) {
    auto tcp = net::DialTCP(Ctx(), r.tls_echo->Addr());
    if (bench::Skipped(state, tcp)) return;
    auto c = net::TlsClient(Ctx(), std::move(*tcp), *r.roots, "127.0.0.1");
    if (bench::Skipped(state, c)) return;
    if (!Transfer(**c)) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes * 2));
}

BENCHMARK(BM_Tunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TLSFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const int rc = zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("tunnel / plain TLS floor", "BM_Tunnel/iterations:3/real_time", "BM_TLSFloor/iterations:3/real_time");
  });
  if (rc != 0) return rc;
  Rig& r = TheRig();
  (void)r.client->Close();  // the measurements are taken; a failed close changes none
  r.gw->Close();
  delete &r;
  return rc;
}
