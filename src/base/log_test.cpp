/*
 * Captures standard error around five LogDropped calls, two with a failure and three without, then
 * checks the text.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zek {
namespace {

TEST(LogDropped, OneLineForAFailureNothingForSuccess) {
  ::testing::internal::CaptureStderr();
  LogDropped(Error("net: connection reset"), "closing the tunnel");
  LogDropped(Status(Fail(Error("store: locked"))), "saving the notice");
  LogDropped(Ok(), "nothing to say");
  LogDropped(Result<int>(7), "nothing either");
  LogDropped(Error(), "no error");
  std::string out = ::testing::internal::GetCapturedStderr();
  // The leading space is the end of the time stamp, whose digits change from run to run.
  EXPECT_NE(out.find(" closing the tunnel: net: connection reset (dropped)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" saving the notice: store: locked (dropped)\n"), std::string::npos) << out;
  // Two line feeds in all: the three calls without an error wrote nothing.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
}  // namespace zek
