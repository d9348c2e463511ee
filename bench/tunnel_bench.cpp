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
    auto* r = new Rig();
    auto fail = [](const Error& e) {
      std::fprintf(stderr, "tunnel_bench: %s\n", e.Text().c_str());
      std::exit(1);
    };
    auto gw = vpnclient::FakeGateway::Start();
    if (!gw) fail(gw.error());
    r->gw = std::move(*gw);
    auto echo = vpnclient::EchoServer::Start();
    if (!echo) fail(echo.error());
    r->echo = std::move(*echo);
    r->gw->MapTarget("echo.test:7", r->echo->Addr());
    auto cert = r->gw->CA().Issue({.common_name = "echo", .ip_addresses = {"127.0.0.1"}});
    if (!cert) fail(cert.error());
    auto stls = net::TlsServerConfig::Make({.cert_pem = cert->cert_pem, .key_pem = cert->key_pem});
    if (!stls) fail(stls.error());
    auto tls_echo = vpnclient::EchoServer::Start(*stls);
    if (!tls_echo) fail(tls_echo.error());
    r->tls_echo = std::move(*tls_echo);
    auto roots = net::TlsClientConfig::Make({.system_roots = false, .extra_roots = {r->gw->RootPem()}});
    if (!roots) fail(roots.error());
    r->roots = *roots;
    auto path = r->gw->WriteConfig(r->dir.path());
    if (!path) fail(path.error());
    auto cfg = vpnclient::LoadConfig(*path);
    if (!cfg) fail(cfg.error());
    auto client = vpnclient::Client::New(*cfg);
    if (!client) fail(client.error());
    r->client = std::move(*client);
    if (auto st = r->client->Login(Ctx(), "bench"); !st) fail(st.error());
    return r;
  }();
  return *rig;
}

// Writes kBytes while reading the echo back; true when all came back.
bool Transfer(net::Conn& c) {
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'z');
    for (size_t sent = 0; sent < kBytes; sent += chunk.size()) {
      if (!c.Write(chunk)) return;
    }
    (void)c.CloseWrite();
  });
  std::string buf(64 * 1024, '\0');
  size_t got = 0;
  for (;;) {
    auto n = c.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += *n;
  }
  writer.join();
  return got == kBytes;
}

void BM_Tunnel(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) {
    auto c = r.client->DialConnect(Ctx(), "echo.test:7");
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    if (!Transfer(**c)) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes * 2));
}

void BM_TLSFloor(benchmark::State& state) {
  Rig& r = TheRig();
  for (auto _ : state) {
    auto tcp = net::DialTCP(Ctx(), r.tls_echo->Addr());
    if (!tcp) {
      state.SkipWithError(tcp.error().Text().c_str());
      return;
    }
    auto c = net::TlsClient(Ctx(), std::move(*tcp), *r.roots, "127.0.0.1");
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    if (!Transfer(**c)) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes * 2));
}

BENCHMARK(BM_Tunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TLSFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zek::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("tunnel / plain TLS floor", "BM_Tunnel/iterations:3/real_time",
                      "BM_TLSFloor/iterations:3/real_time");
  benchmark::Shutdown();
  Rig& r = TheRig();
  (void)r.client->Close();  // the measurements are taken; a failed close changes none
  r.gw->Close();
  delete &r;
  return 0;
}
