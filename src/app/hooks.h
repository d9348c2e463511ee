// The core's side of the orchestrator (its six hooks) and of start-up
// recovery. Internal to src/app.
#pragma once

#include "base/error.h"
#include "orchestrator/orchestrator.h"

namespace zek::app {

class Core;

// Orchestrator options with every limit at its default and the six hooks
// bound to the core.
orchestrator::Options HookOptions(Core& core);

// Returns interrupted workbench workflows to a safe state (at opening).
Status RecoverWorkflows(Core& core);

}  // namespace zek::app
