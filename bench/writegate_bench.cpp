// ApplyBatch of 32 files of 8 KiB beside two floors: a plain loop that
// writes, flushes and renames the same 32 files; and the journal protocol's
// own floor, that loop with what a crash-safe batch must add (the journal
// written and flushed with its folder before the first file and again when
// done, the files' folder flushed once after the last rename). Counts the
// flushes of a batch against the protocol's (the files, the journal saves
// and the folders) and prints the ratios.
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
#include "testing/flushes.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"

namespace {

namespace fs = std::filesystem;
namespace wg = zek::writegate;
using zek::testing::CountedFlushes;
using zek::testing::Flushes;

constexpr int kFiles = 32;
constexpr size_t kBytes = 8192;

// What the journal protocol flushes for a batch of kFiles files in one
// folder: each file, two journal saves, the journal's folder at each save
// and the files' folder once.
constexpr Flushes kProtocolFlushes{.Files = kFiles + 2, .Folders = 2 + 1};

Flushes g_batch_flushes;  // of one batch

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
    const Flushes before = CountedFlushes();
    state.ResumeTiming();
    auto r = wg::ApplyBatch(*gate, zek::Ctx(), journal, std::to_string(round), items);
    if (r.Err) state.SkipWithError(r.Err.Text().c_str());
    g_batch_flushes = CountedFlushes() - before;
    ++round;
  }
  (void)gate->Close();
}

// Writes, flushes and closes a file; false on failure.
bool WriteFlushed(const std::string& path, std::string_view data) {
  zek::platform::OwnedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return fd.valid() && write(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
         fsync(fd.get()) == 0;
}

bool SyncFolder(const std::string& dir) {
  zek::platform::OwnedFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
}

// Writes the 32 files of a round as temporary files renamed over their
// targets; with `journal`, as the protocol of a batch does.
void FloorRound(benchmark::State& state, const std::string& root, const std::string& journal_dir, int round) {
  std::string data(kBytes, static_cast<char>('a' + round % 26));
  // The journal holds each file's old and new text.
  std::string journal(2 * kFiles * kBytes, 'j'), journal_path = journal_dir + "/journal.json";
  auto save_journal = [&] {
    std::string tmp = journal_dir + "/.journal-tmp";
    if (!WriteFlushed(tmp, journal) || rename(tmp.c_str(), journal_path.c_str()) != 0 || !SyncFolder(journal_dir)) {
      state.SkipWithError("journal failed");
    }
  };
  if (!journal_dir.empty()) save_journal();
  for (int i = 0; i < kFiles; ++i) {
    std::string tmp = root + "/.tmp-" + Name(i), dst = root + "/" + Name(i);
    if (!WriteFlushed(tmp, data) || rename(tmp.c_str(), dst.c_str()) != 0) state.SkipWithError("write failed");
  }
  if (!journal_dir.empty()) {
    if (!SyncFolder(root)) state.SkipWithError("sync failed");
    save_journal();
  }
}

void BM_Floor(benchmark::State& state) {
  zek::bench::TempDir root_dir;
  int round = 0;
  for (auto _ : state) FloorRound(state, root_dir.path(), "", round++);
}

void BM_ProtocolFloor(benchmark::State& state) {
  zek::bench::TempDir root_dir, journal_dir;
  int round = 0;
  for (auto _ : state) FloorRound(state, root_dir.path(), journal_dir.path(), round++);
}

BENCHMARK(BM_ApplyBatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProtocolFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    if (g_batch_flushes.Total() > 0) {
      std::printf("flushes of a batch: %lld (%lld files, %lld folders); the protocol's: %lld (%lld, %lld)\n",
                  static_cast<long long>(g_batch_flushes.Total()), static_cast<long long>(g_batch_flushes.Files),
                  static_cast<long long>(g_batch_flushes.Folders), static_cast<long long>(kProtocolFlushes.Total()),
                  static_cast<long long>(kProtocolFlushes.Files), static_cast<long long>(kProtocolFlushes.Folders));
    }
    r.PrintRatio("ApplyBatch / floor", "BM_ApplyBatch/real_time", "BM_Floor/real_time");
    r.PrintRatio("ApplyBatch / protocol floor", "BM_ApplyBatch/real_time", "BM_ProtocolFloor/real_time");
  });
}
