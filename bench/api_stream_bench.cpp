// `zekdev engine api` against a loopback vendor that streams for ever: the
// peak resident memory of the whole program (GNU time's maximum resident
// set size, as users measure it) beside the 64 MiB goal and beside the program's own
// start-up (`zekdev json canon`, the floor), and how each call ended beside
// its time-out. Three endless streams, none pausing:
//   text    1000-byte text deltas: the answer reaches its cap (kind "tool")
//   trickle 4-byte text deltas: the time-out ends the call (kind "timeout")
//   pings   keep-alive events only: the time-out ends the call (kind "timeout")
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench.h"
#include "net/server.h"

extern char** environ;

namespace {

using namespace zek;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMiB = 64;
constexpr const char* kTime = "/usr/bin/time";

struct Scenario {
  const char* name;
  const char* timeout;  // zekdev's --timeout
  double timeout_s;
};
constexpr Scenario kScenarios[] = {{"text", "20s", 20}, {"trickle", "3s", 3}, {"pings", "3s", 3}};

fs::path g_dir;
std::string g_base;
struct Measured {
  double peak_mib = 0;  // largest over the iterations
  double wall_s = 0;    // longest over the iterations
  std::string kind;     // how the last call ended
};
std::map<std::string, Measured> g_measured;

std::string SseEvent(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

std::string TextDelta(size_t n) {
  return SseEvent("content_block_delta",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                      std::string(n, 'z') + "\"}}");
}

// The Anthropic-style stream: its start, then the scenario's event (named
// by the key the call sends) until the client goes away.
void Serve(net::ServerRequest& req, net::ResponseWriter& w) {
  if (!req.ReadAll(1 << 20)) return;
  const std::string mode = req.headers.Get("x-api-key");
  w.headers().Set("Content-Type", "text/event-stream");
  std::string next;
  if (mode == "text") {
    next = TextDelta(1000);
  } else if (mode == "trickle") {
    next = TextDelta(4);
  } else {
    for (int i = 0; i < 32; i++) next += SseEvent("ping", R"({"type":"ping"})");
  }
  std::string start = SseEvent("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":5}}})");
  if (!w.Write(start) || !w.Flush()) return;
  while (w.Write(next) && w.Flush()) {
  }
}

struct Run {
  double peak_mib = 0;
  double wall_s = 0;
  std::string last_line;
  bool ok = false;
};

// Runs zekdev with args under GNU time, stdin from in_file, stdout into a
// file: its peak resident set and wall time. time forks zekdev from its own
// small process: the kernel would count the resident set of a process that
// spawns zekdev directly (this one, serving the stream) into zekdev's peak.
Run RunZekdev(const std::vector<std::string>& args, const std::string& in_file, const std::string& key) {
  const std::string zekdev = std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev";
  const std::string out_file = (g_dir / "out.jsonl").string();
  const std::string time_file = (g_dir / "time.txt").string();
  std::vector<std::string> env_store = {"ZEK_BENCH_KEY=" + key};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ZEK_BENCH_KEY=")) env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {kTime, "-o", time_file, "-f", "%M", zekdev};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Run run;
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = ::posix_spawn(&pid, kTime, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return run;
  run.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // time's last line is the peak in KiB ("Command exited with non-zero
  // status N" may stand before it).
  std::ifstream t(time_file);
  std::string kib;
  for (std::string line; std::getline(t, line);) kib = line;
  run.peak_mib = std::strtod(kib.c_str(), nullptr) / 1024.0;
  std::ifstream f(out_file, std::ios::binary);
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) run.last_line = std::move(line);
  }
  run.ok = WIFEXITED(status) && run.peak_mib > 0;
  return run;
}

// The "kind" of zekdev's last line ("" on success).
std::string EndKind(const std::string& line) {
  struct Last {
    std::string Kind;
    static constexpr auto JsonFields() { return std::tuple{json::F("kind", &Last::Kind)}; }
  } last;
  if (!json::Read(line, last)) return "unreadable";
  return last.Kind;
}

void Record(const std::string& name, const Run& r, benchmark::State& state) {
  Measured& m = g_measured[name];
  m.peak_mib = std::max(m.peak_mib, r.peak_mib);
  m.wall_s = std::max(m.wall_s, r.wall_s);
  m.kind = EndKind(r.last_line);
  state.SetIterationTime(r.wall_s);
  state.counters["peak_MiB"] = m.peak_mib;
}

void BM_StartUpFloor(benchmark::State& state) {
  const std::string in = (g_dir / "value.json").string();
  { std::ofstream(in) << R"({"a":[1,2,3]})"; }
  for (auto _ : state) {
    Run r = RunZekdev({"json", "canon"}, in, "");
    if (!r.ok) state.SkipWithError("zekdev did not run");
    Record("floor", r, state);
  }
}

void BM_EndlessStream(benchmark::State& state) {
  const Scenario& s = kScenarios[state.range(0)];
  state.SetLabel(s.name);
  for (auto _ : state) {
    Run r = RunZekdev({"engine", "api", "--vendor", "anthropic", "--model", "m", "--key-env", "ZEK_BENCH_KEY",
                       "--prompt", "go", "--base-url", g_base, "--timeout", s.timeout},
                      "/dev/null", s.name);
    if (!r.ok) state.SkipWithError("zekdev did not end normally");
    Record(s.name, r, state);
  }
}

BENCHMARK(BM_StartUpFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EndlessStream)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  zek::bench::TempDir dir;
  g_dir = dir.path();
  auto server = net::HttpServer::Start({}, Serve);
  if (!server) {
    std::fprintf(stderr, "api_stream_bench: %s\n", server.error().Text().c_str());
    return 1;
  }
  g_base = (*server)->BaseUrl();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (*server)->Close();

  const double floor = g_measured.count("floor") ? g_measured["floor"].peak_mib : 0;
  if (floor > 0) std::printf("zekdev start-up peak: %.1f MiB\n", floor);
  for (const auto& s : kScenarios) {
    auto it = g_measured.find(s.name);
    if (it == g_measured.end()) continue;
    const Measured& m = it->second;
    const std::string ended = m.kind.empty() ? "success" : "\"" + m.kind + "\"";
    std::printf(
        "%-7s peak %.1f MiB (start-up + %.1f MiB), peak / %.0f MiB goal: %.2f %s; ended as %s after %.2f s of a %.0f s "
        "time-out\n",
        s.name, m.peak_mib, m.peak_mib - floor, kGoalMiB, m.peak_mib / kGoalMiB,
        m.peak_mib < kGoalMiB ? "(met)" : "(MISSED)", ended.c_str(), m.wall_s, s.timeout_s);
  }
  return 0;
}
