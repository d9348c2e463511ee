// A check's record from a pinned run of its program.
#pragma once

#include <string>
#include <vector>

#include "platform/command.h"
#include "workflow/workflow.h"

namespace zek::workflow {

// The record of a pinned run of `program` with `args` (no input hash yet).
CheckResult CheckResultOf(std::string program, const std::vector<std::string>& args, platform::CommandOutcome run);

}  // namespace zek::workflow
