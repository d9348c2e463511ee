/*
 * Holds the rules for rounds and subtasks: which state may follow which, which failures are
 * retried, and what a plan item writes or lacks. TransitionRun only answers whether a move is
 * legal; storing the new state is left to its caller.
 */
#include "task/rounds.h"

namespace zek::task {

bool Terminal(std::string_view state) { return state == kRunDone || state == kRunFailed || state == kRunCancelled; }

namespace {
// Unknown names, final states and moves to the same state all end in false. An idle round can be
// cancelled but cannot fail.
bool CanTransitionRun(std::string_view from, std::string_view to) {
  if (from == kRunIdle) return to == kRunPlanning || to == kRunCancelled;
  if (from == kRunPlanning) return to == kRunDispatching || to == kRunFailed || to == kRunCancelled;
  if (from == kRunDispatching) return to == kRunCollecting || to == kRunFailed || to == kRunCancelled;
  if (from == kRunCollecting) return to == kRunClosing || to == kRunFailed || to == kRunCancelled;
  if (from == kRunClosing) return to == kRunDone || to == kRunFailed || to == kRunCancelled;
  return false;
}
}  // namespace

Result<RunState> TransitionRun(std::string_view from, std::string_view to) {
  if (CanTransitionRun(from, to)) return std::string(to);
  return Fail(Errorf("{}: {} \u2192 {}", ErrIllegalRunTransition, from, to));
}

bool AutoRetryable(std::string_view kind) { return kind == kFailRate; }

std::vector<std::string> Subtask::WriteTargets() const {
  if (!WritePaths.empty()) return std::vector<std::string>(WritePaths.begin(), WritePaths.end());
  if (!WritePath.empty()) return {WritePath};
  return {};
}

// Only emptiness and sign are checked: an input of one space passes, a cap of 0 does not.
std::vector<std::string> Subtask::Missing() const {
  std::vector<std::string> out;
  if (Input.empty()) out.emplace_back("input");
  if (Expected.empty()) out.emplace_back("expected");
  if (BudgetCap <= 0) out.emplace_back("budget_cap");
  if (TimeoutSec <= 0) out.emplace_back("timeout_sec");
  return out;
}

ZEK_JSON_CODEC_DEFINE(Run)
ZEK_JSON_CODEC_DEFINE(Subtask)

}  // namespace zek::task
