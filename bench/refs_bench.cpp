// File references of a chat message.
//   - filterFile with a regular expression over a 256 MiB log beside its
//     floor: the same file read in 64 KiB pieces and split into lines,
//     nothing matched.
//   - refBlocks of 20 references to files of 64 KiB (lines of text) beside
//     its floor: plain reads of the 20 files. refBlocks stops once the
//     message's 256 KiB are taken, so it reads four of them; the floor is
//     what reading every referenced file would cost.
// Prints both ratios at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/refs.h"
#include "core_fixture.h"
#include "store/projects.h"

namespace {

using zek::Ctx;

constexpr size_t kLogBytes = size_t{256} << 20;
constexpr int kRefFiles = 20;
constexpr size_t kRefFileBytes = 64 << 10;
// Matches only the lines that LogText writes for multiples of 97; the INFO lines contain neither
// ERROR nor a timeout.
constexpr std::string_view kFilter = R"(ERROR .*timeout after \d+ms)";

using zek::bench::Must;

// A log of lines of about 100 bytes; one in 97 is an error with a timeout.
std::string LogText(size_t bytes) {
  std::string out;
  // The loop stops at the first line that reaches the wanted size, and a line is shorter than 200
  // bytes, so this reserve rules out a reallocation.
  out.reserve(bytes + 200);
  for (size_t i = 0; out.size() < bytes; ++i) {
    char line[200];
    // For example, i = 97 gives an ERROR line from worker-01 for request 97 with a timeout after
    // 97ms, while i = 98 gives an INFO line.
    int n = i % 97 == 0
                ? std::snprintf(line, sizeof line,
                                "2026-12-14T19:06:42.%06zuZ ERROR worker-%02zu request %zu: timeout after %zums\n",
                                i % 1000000, i % 16, i, i % 5000)
                : std::snprintf(line, sizeof line,
                                "2026-12-14T19:06:42.%06zuZ INFO  worker-%02zu request %zu served in %zums ok\n",
                                i % 1000000, i % 16, i, i % 300);
    out.append(line, static_cast<size_t>(n));
  }
  // Cuts to the exact size, which may leave the last line incomplete and without its newline.
  out.resize(bytes);
  return out;
}

// Continues after short writes until everything is stored. Any error ends in Must, so a benchmark
// never sees a partial file.
void WriteAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Must(fd >= 0);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    Must(n > 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// The base class is constructed first, so temp and core are ready when this constructor uses them.
// The files must exist before the project is created over their folder.
struct Fixture : zek::bench::CoreFixture {
  std::string log;
  std::string project;
  std::vector<zek::app::FileRef> refs;
  std::vector<std::string> files;

  Fixture() {
    log = temp.path() + "/app.log";
    {
      // One 16 MiB piece is written 16 times to make the 256 MiB. kLogBytes must stay a multiple
      // of the piece, or the file would be larger than the byte count the benchmarks report. Where
      // two copies meet, a cut last line runs into the first line of the next copy.
      std::string chunk = LogText(16 << 20);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      Must(fd >= 0);
      for (size_t done = 0; done < kLogBytes; done += chunk.size()) {
        Must(::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()));
      }
      ::close(fd);
    }
    std::string root = temp.path() + "/proj";
    Must(::mkdir(root.c_str(), 0755) == 0);
    std::string text = LogText(kRefFileBytes);
    for (int i = 0; i < kRefFiles; ++i) {
      std::string rel = "src/file" + std::to_string(i) + ".txt";
      if (i == 0) Must(::mkdir((root + "/src").c_str(), 0755) == 0);
      WriteAll(root + "/" + rel, text);
      // The same file is recorded twice: by absolute path for the floor, and by its path relative
      // to the project root for refBlocks.
      files.push_back(root + "/" + rel);
      refs.push_back(zek::app::FileRef{"", rel, "", 0});
    }
    auto p = zek::store::CreateProject(core->Store(), Ctx(), "bench", root, {});
    Must(p.has_value());
    project = p->ID;
    // The folder's ID exists only once the project has been created, so the references get it
    // afterwards.
    for (auto& r : refs) r.DirID = p->Dirs[0].ID;
  }
};

// The first call writes the log and all referenced files, even when only one benchmark is
// selected. Each benchmark calls it before its timed loop.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FilterFile(benchmark::State& state) {
  const std::string& path = F().log;
  for (auto _ : state) {
    auto got = zek::app::filterFile(path, kFilter, 0);
    // The log is known to contain matching lines, so a result of zero lines counts as a failure
    // and not as a fast run.
    if (!got || got->Lines == 0) state.SkipWithError("filter failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogBytes));
}

void BM_SplitLinesFloor(benchmark::State& state) {
  const std::string& path = F().log;
  std::unique_ptr<char[]> buf(new char[64 << 10]);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t lines = 0, carry = 0;
    for (;;) {
      // Reads behind the unfinished line kept from the previous round: with 30 bytes carried over,
      // at most 65,506 are requested. Lines must be shorter than the buffer, because a full carry
      // would request zero bytes and end the loop as if the file were finished.
      ssize_t n = ::read(fd, buf.get() + carry, (64 << 10) - carry);
      if (n <= 0) break;
      const char* p = buf.get();
      const char* end = p + carry + n;
      while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        benchmark::DoNotOptimize(p);
        ++lines;
        p = static_cast<const char*>(nl) + 1;
      }
      carry = static_cast<size_t>(end - p);
      // Moves the unfinished line to the front so that the next read completes it. The ranges may
      // overlap, which memcpy does not allow.
      std::memmove(buf.get(), p, carry);
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogBytes));
}

void BM_RefBlocks(benchmark::State& state) {
  auto& f = F();
  const Ctx ctx;
  for (auto _ : state) {
    auto got = zek::app::refBlocks(*f.core, ctx, f.project, f.refs);
    if (!got || got->empty()) state.SkipWithError("refBlocks failed");
    benchmark::DoNotOptimize(got);
  }
}

// Reads all 20 files in full, with no limit on the total. Allocating and zeroing a fresh string
// per file is part of the measured time.
void BM_PlainReadsFloor(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    for (const auto& path : f.files) {
      std::string data(kRefFileBytes, '\0');
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      size_t got = 0;
      // A read may return less than requested, so it repeats until the 64 KiB are filled or the
      // file ends.
      while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      benchmark::DoNotOptimize(data);
    }
  }
}

BENCHMARK(BM_FilterFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitLinesFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefBlocks)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainReadsFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    // The names must include the "/real_time" that UseRealTime appends at registration.
    r.PrintRatio("filterFile (regular expression, 256 MiB) / read and split lines", "BM_FilterFile/real_time",
                 "BM_SplitLinesFloor/real_time");
    r.PrintRatio("refBlocks of 20 files of 64 KiB / plain reads of the 20 files", "BM_RefBlocks/real_time",
                 "BM_PlainReadsFloor/real_time");
  });
}
