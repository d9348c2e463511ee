// The core's side of the orchestrator (its six hooks) and of start-up
// recovery. Internal to src/app.
#pragma once

#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "orchestrator/orchestrator.h"
#include "provider/provider.h"
#include "task/task.h"

namespace zek::app {

class Core;

// Orchestrator options with every limit at its default and the six hooks
// bound to the core.
orchestrator::Options HookOptions(Core& core);

// Returns interrupted workbench workflows to a safe state (at opening).
Status RecoverWorkflows(Core& core);

// The checks every workbench engine call passes first (the workbench's;
// none until the workbench is built into the core).
Status phase2Preflight(Core& c, const Ctx& ctx, const task::Project& p, const task::Task& t,
                       const provider::Binding& b);

// The stored form of a workbench failure: its text when it begins "P2_" or
// "ZEK_", else "P2_EXECUTION_FAILED:" and the engine failure kind.
std::string workbenchError(const zek::Error& err);

}  // namespace zek::app
