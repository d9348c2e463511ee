// The CLI runner's streaming cost: 100 MB of JSON lines written by a child
// and handed on as line events, beside the same bytes read from the same
// child through a plain pipe (the floor); and the time from Run to the
// first line event.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench.h"
#include "engine/cli.h"
#include "platform/fd.h"
#include "platform/process.h"

// main writes one input file and records its exact size, and two benchmarks then have a shell
// child cat it back, one through CLIRunner and one through a bare pipe. Both compare the bytes
// received with that size and keep their fastest run in a global, from which main prints the ratio
// at the end. The third benchmark needs no input file: its child prints one short line, and only
// the wait for that line is timed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = 100u << 20;

// main sets the folder and calls MakeInput before any benchmark runs, since the scripts and the
// byte checks rely on g_file and g_bytes.
fs::path g_dir;
std::string g_file;
size_t g_bytes = 0;
// Fastest run of each side in seconds; 0 means not measured yet.
double g_runner_best = 0, g_pipe_best = 0;

void MakeInput() {
  g_file = (g_dir / "events.jsonl").string();
  std::ofstream f(g_file, std::ios::binary);
  std::string line;
  // Only whole lines are written, so g_bytes ends at kTotal or less than one line above it. The
  // checks compare with g_bytes, not kTotal.
  for (size_t i = 0; g_bytes < kTotal; i++) {
    line =
        R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
        R"(","type":"agent_message","text":"Streaming line with some text of a typical reply, \"quoted\" and a unicode ü."}})" +
        "\n";
    f << line;
    g_bytes += line.size();
  }
}

zek::engine::CLIRunner MakeRunner(const std::string& script) {
  zek::engine::CLIRunner r;
  zek::engine::VendorCLI d;
  d.Bin = "sh";
  d.Args = {"-c", script};
  d.Stdin = true;
  d.Parser = "raw";
  // The key must equal the first field of the Binding passed to Run, "xai" in both callers; that
  // is how the shell stands in for a vendor's program.
  r.Table["xai"] = d;
  r.DataDir = g_dir.string();
  r.LookPath = zek::platform::LookPath;
  return r;
}

void BM_RunnerLineEvents(benchmark::State& state) {
  // exec replaces the shell with cat, so no shell process stays between the runner and the output.
  auto runner = MakeRunner("exec cat '" + g_file + "'");
  zek::provider::Binding b{"xai", "grok4", "std", ""};
  for (auto _ : state) {
    size_t lines = 0, bytes = 0;
    auto t0 = Clock::now();
    auto out = runner.Run(zek::Ctx(), b, zek::engine::Input{.Prompt = "go"}, [&](const zek::engine::Event& e) {
      if (e.Kind == zek::engine::kEventLine) {
        lines++;
        // The event text comes without its newline, so 1 is added to match the file: a 200-byte
        // line arrives as 199 bytes of text.
        bytes += e.Text.size() + 1;
      }
    });
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (out.Err || bytes != g_bytes) state.SkipWithError("runner lost output");
    if (g_runner_best == 0 || secs < g_runner_best) g_runner_best = secs;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_PlainPipeFloor(benchmark::State& state) {
  std::string script = "exec cat '" + g_file + "'";
  for (auto _ : state) {
    auto t0 = Clock::now();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    zek::platform::OwnedFd read_end(p[0]), write_end(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on descriptor 1 survives the exec, while both original pipe ends close in the child
    // because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end before reading. While it is open, read never reports end
    // of file and the loop below would hang after the last byte.
    write_end.reset();
    static char buf[64 << 10];
    size_t bytes = 0;
    for (;;) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n <= 0) break;
      bytes += static_cast<size_t>(n);
    }
    read_end.reset();
    ::waitpid(pid, nullptr, 0);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (bytes != g_bytes) state.SkipWithError("pipe lost output");
    if (g_pipe_best == 0 || secs < g_pipe_best) g_pipe_best = secs;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void BM_RunToFirstLine(benchmark::State& state) {
  // The first line comes at once; cat then reads standard input to its end, so the child outlives
  // its first line.
  auto runner = MakeRunner("echo ready; exec cat >/dev/null");
  zek::provider::Binding b{"xai", "grok4", "std", ""};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Clock::time_point first{};
    runner.Run(zek::Ctx(), b, zek::engine::Input{.Prompt = "go"}, [&](const zek::engine::Event& e) {
      // The default time_point means no line seen yet, so later lines leave the recorded time
      // alone.
      if (e.Kind == zek::engine::kEventLine && first == Clock::time_point{}) first = Clock::now();
    });
    state.SetIterationTime(std::chrono::duration<double>(first - t0).count());
  }
}

BENCHMARK(BM_RunnerLineEvents)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainPipeFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunToFirstLine)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  zek::bench::TempDir dir;
  g_dir = dir.path();
  MakeInput();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both are above 0 only when the command line selected both benchmarks. Best times of 0.30 s and
  // 0.20 s print 1.50.
  if (g_runner_best > 0 && g_pipe_best > 0) {
    std::printf("line events / plain pipe (best of each, %zu MB): %.2f\n", g_bytes >> 20, g_runner_best / g_pipe_best);
  }
  return 0;
}
