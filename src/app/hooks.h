// The core's side of the orchestrator: its six hooks. Internal to src/app.
#pragma once

#include "base/ctx.h"
#include "base/error.h"
#include "orchestrator/orchestrator.h"

namespace zek::app {

class Core;

// Orchestrator options with every limit at its default and the six hooks
// bound to the core.
orchestrator::Options HookOptions(Core& core);

}  // namespace zek::app
