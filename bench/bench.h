// Helpers shared by the bench programs: a temporary folder, set-up steps
// that end the program when they fail, an echo round trip over a
// connection, and a reporter that keeps each benchmark's time per iteration
// so that a program can print how its measured path compares with its floor
// or peer from the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "testing/testing.h"

namespace zek::bench {

// A fresh folder under the temporary folder, removed with everything in it
// at the end of the scope.
using zek::testing::TempDir;

// A set-up step that must hold: without it the program measures nothing
// sound, so it aborts.
inline void Must(bool ok) {
  if (!ok) std::abort();
}

// The value of a set-up step; when it failed, prints "<program>: <error>"
// and ends the program with exit code 1.
template <typename T>
T Need(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, r.error().Text().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// True when `r` failed, after skipping the benchmark with its error.
template <typename T>
bool Skipped(benchmark::State& state, const Result<T>& r) {
  if (r) return false;
  state.SkipWithError(r.error().Text().c_str());
  return true;
}

// Writes `bytes` to the echo behind `c` from a thread of its own while
// reading them back; true when exactly that many came back. With
// `half_close` the writer ends its direction when done and the echo is read
// to its end; without it the bytes are counted and the connection closed
// once all came back (for a tunnel that ends as soon as either side ends
// its stream).
inline bool EchoRoundTrip(net::Conn& c, size_t bytes, bool half_close) {
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'z');
    for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
      if (!c.Write(chunk)) return;
    }
    if (half_close) (void)c.CloseWrite();  // a failure shows as a short count
  });
  std::string buf(64 * 1024, '\0');
  size_t got = 0;
  while (half_close || got < bytes) {
    auto n = c.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    got += *n;
  }
  writer.join();
  if (!half_close) c.Close();
  return got == bytes;
}

// The time per iteration is the real time, or the manual time of a
// benchmark that sets its own.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The time per iteration of a run by its full name (0 when it did not run).
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  // Prints "<what>: <ours / peer>" when both ran; returns the ratio (0 when not).
  double PrintRatio(const char* what, const std::string& ours, const std::string& peer) const {
    double a = Time(ours), b = Time(peer);
    if (a <= 0 || b <= 0) return 0;
    std::printf("%s: %.3f\n", what, a / b);
    return a / b;
  }

 private:
  std::map<std::string, double> times_;
};

// The body of a bench program's main: runs the benchmarks the command line
// selects (exit code 1 on a flag it does not know), then `report` with the
// times of the run.
inline int Run(int argc, char** argv, const std::function<void(const RatioReporter&)>& report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  report(reporter);
  return 0;
}

}  // namespace zek::bench
