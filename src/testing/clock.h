// A wall clock for the tests of code that reads the time through a
// function: it moves only when the test says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/time.h"

namespace zek::testing {

class ManualClock {
 public:
  explicit ManualClock(Time start) : ns_(start.UnixNano()) {}
  Time Now() const { return Time::FromUnixNano(ns_.load()); }
  void Advance(Duration d) { ns_ += d.count(); }
  // The function that reads the clock, for the code under test.
  std::function<Time()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_;
};

}  // namespace zek::testing
