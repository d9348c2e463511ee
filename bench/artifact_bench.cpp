// Storing and reading a 64 MiB artifact beside the floors: writing,
// flushing and renaming the same bytes, and reading and hashing them.
// Prints both ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "artifact/artifact.h"
#include "base/codec.h"
#include "bench.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// Two pairs of benchmarks move the same 64 MiB string, each pair setting the artifact repository
// beside bare system calls for the same job. main builds the string first, and each benchmark then
// works in a temporary folder of its own. The reporter from bench.h keeps the times by full
// benchmark name, and main looks them up in pairs after the run.
constexpr size_t kBytes = size_t{64} << 20;

// Filled on the first call; later calls return a reference to the same string, so no benchmark
// pays for making or copying it.
const std::string& Content() {
  static const std::string bytes = zek::RandomBytes(kBytes);
  return bytes;
}

void BM_Put(benchmark::State& state) {
  zek::bench::TempDir temp;
  const std::string& dir = temp.path();
  zek::artifact::Repository repo{dir + "/artifacts"};
  int i = 0;
  for (auto _ : state) {
    // A new name for each call (file-0.bin, file-1.bin), so no Put meets the name of an earlier
    // one.
    std::string name = "file-" + std::to_string(i++) + ".bin";
    auto f = repo.Put("task", 1, name, "application/octet-stream", Content());
    if (!f) state.SkipWithError(f.error().Text().c_str());
    // The removal is not timed; it keeps 64 MiB files from piling up over the iterations.
    state.PauseTiming();
    fs::remove(*repo.Directory("task", 1) + "/" + name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_WriteFloor(benchmark::State& state) {
  zek::bench::TempDir temp;
  const std::string& dir = temp.path();
  for (auto _ : state) {
    std::string tmp = dir + "/file.bin.pending", dst = dir + "/file.bin";
    zek::platform::OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The fsync belongs to the timed work: without it the floor could end while the bytes are
    // still only in the page cache.
    if (!fd.valid() || !zek::platform::WriteAll(fd.get(), Content(), tmp) || ::fsync(fd.get()) != 0) {
      state.SkipWithError("write");
    }
    fd.reset();
    ::rename(tmp.c_str(), dst.c_str());
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Read(benchmark::State& state) {
  zek::bench::TempDir temp;
  const std::string& dir = temp.path();
  zek::artifact::Repository repo{dir + "/artifacts"};
  auto f = repo.Put("task", 1, "file.bin", "application/octet-stream", Content());
  if (zek::bench::Skipped(state, f)) return;
  for (auto _ : state) {
    auto bytes = repo.Read("task", 1, *f);
    if (!bytes) state.SkipWithError(bytes.error().Text().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_ReadFloor(benchmark::State& state) {
  zek::bench::TempDir temp;
  const std::string& dir = temp.path();
  std::string path = dir + "/file.bin";
  {
    zek::platform::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    (void)zek::platform::WriteAll(fd.get(), Content(), path);
  }
  for (auto _ : state) {
    zek::platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes(kBytes, '\0');
    size_t got = 0;
    // read may return less than asked, so the loop continues at offset got until the buffer is
    // full. End of file or an error stops it early, and the size check below reports that.
    for (ssize_t n; got < kBytes && (n = ::read(fd.get(), bytes.data() + got, kBytes - got)) > 0;) got += n;
    fd.reset();
    if (got != kBytes) state.SkipWithError("read");
    std::string sum = zek::Sha256Hex(bytes);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_Put)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WriteFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  Content();  // made once, outside every measurement
  return zek::bench::Run(argc, argv, [](const auto& r) {
    // The suffixes come from MinTime(2) and UseRealTime() in the registrations above. A name that
    // matches no run has time 0, and PrintRatio then prints nothing, so change both places
    // together.
    r.PrintRatio("Put / write, fsync and rename", "BM_Put/min_time:2.000/real_time",
                 "BM_WriteFloor/min_time:2.000/real_time");
    r.PrintRatio("Read / read and hash", "BM_Read/min_time:2.000/real_time", "BM_ReadFloor/min_time:2.000/real_time");
  });
}
