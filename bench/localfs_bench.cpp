// ListTree over 20,000 files in 6 levels beside the floor of a plain walk
// that reads 8 KiB of each file; ReadText plus SaveText of an 8 MiB CR LF
// file beside the floor of reading it, writing, flushing and renaming it.
// Prints both ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench.h"
#include "localfs/localfs.h"
#include "platform/fd.h"

namespace {

namespace lfs = zek::localfs;

constexpr int kFiles = 20000;
// Sets the depth of the generated folders and is also the level limit given to ListTree, so a
// change here moves both together.
constexpr int kLevels = 6;
constexpr int kFanOut = 3;

// Creates or replaces the file with a single write. A failed open or a short write aborts the
// program, so no benchmark runs on an incomplete fixture.
void WriteText(const std::string& path, const std::string& data) {
  zek::platform::OwnedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
}

// Folders kFanOut wide down to depth kLevels-2, so that files sit at depths
// 0 to kLevels-1; the files are spread evenly over the folders.
struct TreeFixture {
  // Must stay before root, because members are initialised in declaration order and root takes its
  // value from temp.
  zek::bench::TempDir temp;
  std::string root = temp.path();
  TreeFixture() {
    std::vector<std::string> dirs = {root};
    // The vector is also the work queue: folders appended here are visited later, level by level.
    // The loop uses an index because push_back may reallocate and would invalidate iterators. With
    // a fan-out of 3 it ends with 1 + 3 + 9 + 27 + 81 + 243 = 364 folders, the root included.
    for (size_t i = 0; i < dirs.size(); ++i) {
      // Counts only the slashes after the root, so the location of the temporary folder has no
      // influence: root/dir0/dir2 has depth 2.
      int depth = static_cast<int>(std::count(dirs[i].begin() + static_cast<long>(root.size()), dirs[i].end(), '/'));
      if (depth >= kLevels - 1) continue;
      for (int k = 0; k < kFanOut; ++k) {
        std::string d = dirs[i] + "/dir" + std::to_string(k);
        mkdir(d.c_str(), 0755);
        dirs.push_back(d);
      }
    }
    std::string line = "package main // a line of ordinary source text, 64 bytes long\n";
    std::string body;
    while (body.size() < 2048) body += line;
    // Over 364 folders, 20,000 files give 54 or 55 each. Each file is slightly over 2 KiB, so one
    // 8 KiB read in PlainWalk covers it.
    for (int i = 0; i < kFiles; ++i) {
      WriteText(dirs[static_cast<size_t>(i) % dirs.size()] + "/file" + std::to_string(i) + ".go", body);
    }
  }
};

TreeFixture& Tree() {
  static TreeFixture t;
  return t;
}

void BM_ListTree(benchmark::State& state) {
  const std::string& root = Tree().root;
  size_t n = 0;
  for (auto _ : state) {
    auto r = lfs::ListTree(root, kLevels);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    n = r ? r->size() : 0;
  }
  state.counters["entries"] = static_cast<double>(n);
}

// Takes ownership of dirfd: fdopendir adopts it and closedir closes it, so callers must not close
// it themselves. Returns the number of entries below the folder, subfolders included, which is
// 20,363 for the fixture tree.
size_t PlainWalk(int dirfd, char* buf) {
  DIR* d = fdopendir(dirfd);
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    // Without skipping "." and ".." the recursion would walk the same folders again and never
    // leave the tree properly.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    struct stat st;
    if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) n += PlainWalk(sub, buf);
      continue;
    }
    int fd = openat(dirfd, e->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // The content is thrown away, so one buffer can serve all levels of the recursion.
    benchmark::DoNotOptimize(read(fd, buf, 8192));
    close(fd);
  }
  closedir(d);
  return n;
}

void BM_WalkFloor(benchmark::State& state) {
  const std::string& root = Tree().root;
  static char buf[8192];
  size_t n = 0;
  for (auto _ : state) n = PlainWalk(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), buf);
  state.counters["entries"] = static_cast<double>(n);
}

// An 8 MiB file of CR LF lines.
struct DocFixture {
  zek::bench::TempDir temp;
  std::string dir = temp.path();
  std::string path = dir + "/big.txt";
  // Adds whole lines while they still fit, so the file ends with a complete CR LF and does not
  // exceed kMaxEditBytes.
  DocFixture() {
    std::string data;
    std::string line = "一行中文和 ASCII text, ended by a carriage return and line feed\r\n";
    while (data.size() + line.size() <= static_cast<size_t>(lfs::kMaxEditBytes)) data += line;
    WriteText(path, data);
  }
};

DocFixture& Doc() {
  static DocFixture d;
  return d;
}

void BM_ReadSave(benchmark::State& state) {
  const std::string& path = Doc().path;
  for (auto _ : state) {
    auto d = lfs::ReadText(path);
    if (zek::bench::Skipped(state, d)) break;
    // Passes back the line ending, BOM and modification time from this iteration's read, since the
    // previous iteration's save has replaced the file's state.
    auto m = lfs::SaveText(path, d->Content, d->Eol, d->Bom, d->ModTime);
    if (!m) state.SkipWithError(m.error().Text().c_str());
  }
}

void BM_ReadSaveFloor(benchmark::State& state) {
  const std::string& path = Doc().path;
  // Lies beside the target, so the rename stays within one file system and replaces the file in
  // one step. The bytes are unchanged, so each iteration reads the same content.
  const std::string tmp = path + ".floor-tmp";
  std::string buf(static_cast<size_t>(lfs::kMaxEditBytes) + 1, '\0');
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = read(fd, buf.data(), buf.size());
    close(fd);
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The flush comes before the rename, so the new data is on disk before the name points to it.
    if (n <= 0 || out < 0 || write(out, buf.data(), static_cast<size_t>(n)) != n || fsync(out) != 0) {
      state.SkipWithError("floor failed");
    }
    close(out);
    rename(tmp.c_str(), path.c_str());
  }
}

// Wall time is needed because waiting for the disk, as in fsync, does not count as CPU time. It
// also adds the "/real_time" that the names in main carry.
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSaveFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("ListTree / plain walk", "BM_ListTree/real_time", "BM_WalkFloor/real_time");
    r.PrintRatio("ReadText+SaveText / read+write+flush+rename", "BM_ReadSave/real_time", "BM_ReadSaveFloor/real_time");
  });
}
