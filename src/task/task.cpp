/*
 * Turns texts into known states, modes, routes and egress values, guards the moves between task
 * states and works out which settings apply to a task. The Task methods that can fail check their
 * argument before they change a field, so an error leaves the task as it was. They change the
 * object in memory only and take the time from the caller.
 */
#include "task/task.h"

#include "base/format.h"

namespace zek::task {

namespace {
// Matches exactly, so "ECO" is not "eco". The result is a copy and does not depend on the lifetime
// of the input.
template <size_t N>
Result<std::string> ParseAmong(std::string_view s, const std::array<std::string_view, N>& allowed,
                               std::string_view what) {
  for (auto v : allowed) {
    if (v == s) return std::string(v);
  }
  return Fail(Error("task: unknown " + std::string(what) + " " + Quote(s)));
}
}  // namespace

Result<State> ParseState(std::string_view s) { return ParseAmong(s, AllStates, "state"); }
Result<WorkMode> ParseWorkMode(std::string_view s) { return ParseAmong(s, AllWorkModes, "work mode"); }
Result<Route> ParseRoute(std::string_view s) { return ParseAmong(s, AllRoutes, "route"); }

Result<Egress> ParseEgress(std::string_view s) { return ParseAmong(s, AllEgresses, "egress"); }

// An archived task can only go back to stopped, so running it again takes two moves. Staying in
// the same state is not a move and is refused.
bool CanTransition(std::string_view from, std::string_view to) {
  if (from == kRunning) return to == kStopped;
  if (from == kStopped) return to == kRunning || to == kDone || to == kArchived;
  if (from == kDone) return to == kArchived || to == kRunning;
  if (from == kArchived) return to == kStopped;
  return false;
}

Result<State> Transition(std::string_view from, std::string_view to) {
  if (CanTransition(from, to)) return std::string(to);
  return Fail(Errorf("{}: {} \u2192 {}", ErrIllegalTransition, from, to));
}

Status ValidateWorkModeSettings(std::string_view mode, std::string_view route, int64_t concurrency) {
  // The first failing check decides the error: a bad mode hides a concurrency of 0.
  ZEK_TRY(ParseWorkMode(mode));
  ZEK_TRY(ParseRoute(route));
  if (concurrency < 1 || concurrency > kMaxConcurrency) {
    return Fail(NewError("task: concurrency {} out of range 1..{}", concurrency, kMaxConcurrency));
  }
  return Ok();
}

provider::Binding EffectiveEngine(const Project& p, const Task& t) { return t.Inherit ? p.MainEngine : t.Engine; }

Route EffectiveRoute(const Project& p, const Task& t) {
  if (!t.RouteOverride.empty()) return t.RouteOverride;
  if (!p.RouteDefault.empty()) return p.RouteDefault;
  return std::string(kRouteEco);
}

Egress EgressOf(const Project& p) { return p.Egress.empty() ? std::string(kEgressAllowed) : p.Egress; }

Status Task::Apply(std::string_view to, Time now) {
  // On an error ZEK_TRY returns from here, before State or UpdatedAt is assigned.
  State = ZEK_TRY(Transition(State, to));
  UpdatedAt = now;
  return Ok();
}

Status Task::SwitchEngine(const provider::Binding& b, Time now) {
  ZEK_TRY(b.Validate());
  Engine = b;
  Inherit = false;
  UpdatedAt = now;
  return Ok();
}

// Engine is left alone, so the task's own choice is still there while it inherits.
void Task::RestoreInherit(Time now) {
  Inherit = true;
  UpdatedAt = now;
}

Status Task::SetRouteOverride(std::string_view route, Time now) {
  // An empty route is refused as unknown; ClearRouteOverride is the way to remove the override.
  auto r = ParseRoute(route);
  if (!r) return Fail(r.error());
  RouteOverride = *r;
  UpdatedAt = now;
  return Ok();
}

void Task::ClearRouteOverride(Time now) {
  RouteOverride.clear();
  UpdatedAt = now;
}

ZEK_JSON_CODEC_DEFINE(ProjectDir)
ZEK_JSON_CODEC_DEFINE(Project)
ZEK_JSON_CODEC_DEFINE(Task)

}  // namespace zek::task
