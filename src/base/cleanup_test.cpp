/*
 * Counts the calls a guard makes when left alone, cancelled or moved.
 */
#include "base/cleanup.h"

#include <gtest/gtest.h>

namespace zek {
namespace {

TEST(Cleanup, RunsOnScopeExitUnlessCancelled) {
  int runs = 0;
  {
    Cleanup c([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup c([&] { ++runs; });
    c.Cancel();
  }
  EXPECT_EQ(runs, 1);
  {
    Cleanup c([&] { ++runs; });
    // Moving disarms c, so two destructors add just one run.
    Cleanup moved(std::move(c));
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace zek
