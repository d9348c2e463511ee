// One page call through the service table: AppService.Bootstrap (argument
// check, two settings reads, the schema version, the document built and
// written) beside writing the same document with the canonical JSON writer
// alone, the floor every call of it pays. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/bootstrap.h"
#include "app/service.h"
#include "base/json.h"
#include "core_fixture.h"

namespace {

struct Fixture : zek::bench::CoreFixture {
  std::unique_ptr<zek::app::ServiceTable> table;
  zek::app::Bootstrap doc;
  Fixture() {
    table = zek::app::NewServiceTable(core);
    doc = *core->App().Bootstrap(zek::Ctx());
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_WriteDocument(benchmark::State& state) {
  const auto& doc = F().doc;
  for (auto _ : state) {
    std::string out = zek::json::Write(doc);
    benchmark::DoNotOptimize(out);
  }
}

void BM_BootstrapCall(benchmark::State& state) {
  auto& table = *F().table;
  const zek::Ctx ctx;
  for (auto _ : state) {
    auto r = table.Call(ctx, "AppService", "Bootstrap", "[]");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_WriteDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BootstrapCall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("AppService.Bootstrap call / canonical write of the document", "BM_BootstrapCall", "BM_WriteDocument");
  });
}
