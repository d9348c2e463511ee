// Helpers shared by the bench programs: a temporary folder, and a reporter
// that keeps each benchmark's time per iteration so that a program can print
// how its measured path compares with its floor or peer from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace zek::bench {

// A fresh folder under the temporary folder, removed with everything in it
// at the end of the scope.
using zek::testing::TempDir;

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

}  // namespace zek::bench
