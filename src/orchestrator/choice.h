// The records of a binding decision by the local decision model: the
// shortlist entries it is offered and the validated answer it gives (the
// decision bridge's own).
#pragma once

#include "decision/decision.h"

namespace zek::orchestrator {

// The decision model is not configured: the rules' bindings stand. Compared
// by identity, also when wrapped.
inline const Sentinel& ErrDecisionNotConfigured = decision::ErrNotConfigured;

using decision::Choice;
using decision::Trace;

}  // namespace zek::orchestrator
