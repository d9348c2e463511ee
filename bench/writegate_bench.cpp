// ApplyBatch of 32 files of 8 KiB beside the floor: a plain loop that
// writes, flushes and renames the same 32 files. Prints the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "platform/fd.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"

namespace {

namespace fs = std::filesystem;
namespace wg = zek::writegate;

constexpr int kFiles = 32;
constexpr size_t kBytes = 8192;

std::string Name(int i) { return "f" + std::to_string(i) + ".txt"; }

void BM_ApplyBatch(benchmark::State& state) {
  zek::bench::TempDir root_dir, journal_dir;
  const std::string &root = root_dir.path(), &journals = journal_dir.path();
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(Name(i));
  auto gate = wg::Open(root, paths);
  if (zek::bench::Skipped(state, gate)) return;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<wg::BatchItem> items;
    for (const auto& p : paths) {
      wg::Snapshot s = *gate->Read(p);
      items.push_back(
          wg::BatchItem{s, wg::Change{p, s.SHA256, std::string(kBytes, static_cast<char>('a' + round % 26))}});
    }
    std::string journal = journals + "/" + std::to_string(round) + ".json";
    state.ResumeTiming();
    auto r = wg::ApplyBatch(*gate, zek::Ctx(), journal, std::to_string(round), items);
    if (r.Err) state.SkipWithError(r.Err.Text().c_str());
    ++round;
  }
  (void)gate->Close();
}

void BM_Floor(benchmark::State& state) {
  zek::bench::TempDir root_dir;
  const std::string& root = root_dir.path();
  int round = 0;
  for (auto _ : state) {
    std::string data(kBytes, static_cast<char>('a' + round % 26));
    for (int i = 0; i < kFiles; ++i) {
      std::string tmp = root + "/.tmp-" + Name(i), dst = root + "/" + Name(i);
      zek::platform::OwnedFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd.valid() || write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
          fsync(fd.get()) != 0) {
        state.SkipWithError("write failed");
      }
      fd.reset();
      rename(tmp.c_str(), dst.c_str());
    }
    ++round;
  }
}

BENCHMARK(BM_ApplyBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("ApplyBatch / floor", "BM_ApplyBatch/real_time", "BM_Floor/real_time");
  });
}
