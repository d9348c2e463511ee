// The Go check on a declaration whose type is a chain of function types
// ("var x func() func() ... "), 18,500 and 37,000 links long (the longer
// one just under the file size limit), ended by a stray ")" that makes the
// grammar's parser recover; and the longer chain without the error. Prints
// how the time grows with the chain (2 when linear) and what the error
// costs.
#include <benchmark/benchmark.h>

#include <string>

#include "bench.h"
#include "writegate/writegate.h"

namespace {

namespace wg = zek::writegate;

std::string Chain(size_t links, bool stray) {
  std::string src = "package p\nvar x ";
  for (size_t i = 0; i < links; ++i) src += "func() ";
  src += stray ? ")" : "\n";
  zek::bench::Must(src.size() <= wg::kMaxFileBytes);
  return src;
}

void BM_CheckGo(benchmark::State& state, size_t links, bool stray) {
  const std::string src = Chain(links, stray);
  for (auto _ : state) {
    auto st = wg::CheckGo("chain.go", src);
    if (static_cast<bool>(st) == stray) state.SkipWithError("unexpected verdict");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

BENCHMARK_CAPTURE(BM_CheckGo, error_18500, 18500, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CheckGo, error_37000, 37000, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CheckGo, valid_37000, 37000, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("37,000 / 18,500 links with the error (linear: 2)", "BM_CheckGo/error_37000/real_time",
                 "BM_CheckGo/error_18500/real_time");
    r.PrintRatio("37,000 links, with the error / without", "BM_CheckGo/error_37000/real_time",
                 "BM_CheckGo/valid_37000/real_time");
  });
}
