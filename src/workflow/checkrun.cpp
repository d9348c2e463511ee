/*
 * Turns the outcome of a command run into a check's record; the outcome's Err has no place there
 * and is dropped.
 */
#include "workflow/checkrun.h"

namespace zek::workflow {

CheckResult CheckResultOf(std::string program, const std::vector<std::string>& args, platform::CommandOutcome run) {
  CheckResult res;
  res.Program = std::move(program);
  res.Args = json::List<std::string>(args);
  res.ExitCode = run.ExitCode;
  res.Output = std::move(run.Output);
  res.Millis = run.Millis;
  res.Success = run.Success;
  return res;
}

}  // namespace zek::workflow
