#include "workflow/checkrun.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zek::workflow {
namespace {

// A check that never ran is still recorded with its program and arguments.
TEST(CheckResultOf, KeepsWhatRanAndWhatWasRefused) {
  platform::CommandOutcome refused{.Err = platform::kErrCheckBinaryChanged};
  EXPECT_EQ(json::Write(CheckResultOf("/usr/bin/go", {"vet"}, refused)),
            R"({"program":"/usr/bin/go","args":["vet"],"exitCode":-1,"output":"","millis":0,"inputHash":"",)"
            R"("success":false})");
  platform::CommandOutcome ran{.ExitCode = 0, .Output = "ok\n", .Millis = 12, .Success = true};
  EXPECT_EQ(CheckResultOf("/bin/true", {}, ran),
            (CheckResult{"/bin/true", json::List<std::string>::Empty(), 0, "ok\n", 12, "", true}));
}

}  // namespace
}  // namespace zek::workflow
