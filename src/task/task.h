// Projects, tasks and task states; work-mode settings; the effective engine,
// route and egress policy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "provider/provider.h"

namespace zek::task {

// A task's state: one of AllStates.
using State = std::string;
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kArchived = "archived";
inline constexpr std::array<std::string_view, 4> AllStates{kRunning, kStopped, kDone, kArchived};

// "M0" (chat with the lead engine) or "M1" (orchestrated rounds).
using WorkMode = std::string;
inline constexpr std::string_view kM0 = "M0";
inline constexpr std::string_view kM1 = "M1";
inline constexpr std::array<std::string_view, 2> AllWorkModes{kM0, kM1};

using Route = std::string;
inline constexpr std::string_view kRouteFast = "fast";
inline constexpr std::string_view kRouteAcc = "acc";
inline constexpr std::string_view kRouteEco = "eco";
inline constexpr std::array<std::string_view, 3> AllRoutes{kRouteFast, kRouteAcc, kRouteEco};

// A project's policy for prompts leaving the machine.
using Egress = std::string;
inline constexpr std::string_view kEgressForbidden = "forbidden";
inline constexpr std::string_view kEgressAsk = "ask";
inline constexpr std::string_view kEgressAllowed = "allowed";
inline constexpr std::array<std::string_view, 3> AllEgresses{kEgressForbidden, kEgressAsk, kEgressAllowed};

// Subtasks of a round that may run at once: 1..kMaxConcurrency.
inline constexpr int64_t kMaxConcurrency = 8;

inline const Sentinel ErrIllegalTransition{"task: illegal state transition"};

// One folder of a project.
struct ProjectDir {
  std::string ID;
  std::string ProjectID;
  std::string Path;
  std::string Label;
  int64_t Order = 0;
  bool operator==(const ProjectDir&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &ProjectDir::ID), json::F("projectId", &ProjectDir::ProjectID),
                      json::F("path", &ProjectDir::Path), json::F("label", &ProjectDir::Label),
                      json::F("order", &ProjectDir::Order)};
  }
  ZEK_JSON_CODEC(ProjectDir);
};

struct Project {
  std::string ID;
  std::string Name;
  std::string RootPath;
  json::List<ProjectDir> Dirs;
  provider::Binding MainEngine;
  task::WorkMode WorkMode;
  Route RouteDefault;
  int64_t Concurrency = 0;
  double BudgetCap = 0;
  double SubtaskCap = 0;
  task::Egress Egress;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Project&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Project::ID),
                      json::F("name", &Project::Name),
                      json::F("rootPath", &Project::RootPath),
                      json::F("dirs", &Project::Dirs),
                      json::F("mainEngine", &Project::MainEngine),
                      json::F("workMode", &Project::WorkMode),
                      json::F("routeDefault", &Project::RouteDefault),
                      json::F("concurrency", &Project::Concurrency),
                      json::F("budgetCap", &Project::BudgetCap),
                      json::F("subtaskCap", &Project::SubtaskCap),
                      json::F("egress", &Project::Egress),
                      json::F("createdAt", &Project::CreatedAt),
                      json::F("updatedAt", &Project::UpdatedAt)};
  }
  ZEK_JSON_CODEC(Project);
};

struct Task {
  std::string ID;
  std::string ProjectID;
  std::string Title;
  task::State State;
  bool Inherit = false;
  provider::Binding Engine;
  Route RouteOverride;
  double BudgetCap = 0;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Task&) const = default;

  // Moves along the task state table; unchanged on error.
  Status Apply(std::string_view to, Time now);
  // Validates the binding, sets it as the own engine and clears Inherit.
  Status SwitchEngine(const provider::Binding& b, Time now);
  void RestoreInherit(Time now);
  Status SetRouteOverride(std::string_view route, Time now);
  void ClearRouteOverride(Time now);

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &Task::ID),
                      json::F("projectId", &Task::ProjectID),
                      json::F("title", &Task::Title),
                      json::F("state", &Task::State),
                      json::F("inherit", &Task::Inherit),
                      json::F("engine", &Task::Engine),
                      json::F("routeOverride", &Task::RouteOverride),
                      json::F("budgetCap", &Task::BudgetCap),
                      json::F("createdAt", &Task::CreatedAt),
                      json::F("updatedAt", &Task::UpdatedAt)};
  }
  ZEK_JSON_CODEC(Task);
};

Result<State> ParseState(std::string_view s);
Result<WorkMode> ParseWorkMode(std::string_view s);
Result<Route> ParseRoute(std::string_view s);
Result<Egress> ParseEgress(std::string_view s);

bool CanTransition(std::string_view from, std::string_view to);
// The target; an error wrapping ErrIllegalTransition ("...: done →
// stopped") when the move is not allowed.
Result<State> Transition(std::string_view from, std::string_view to);

Status ValidateWorkModeSettings(std::string_view mode, std::string_view route, int64_t concurrency);

// The project's main engine when the task inherits, else the task's own.
provider::Binding EffectiveEngine(const Project& p, const Task& t);
// The task's override, else the project's default, else "eco".
Route EffectiveRoute(const Project& p, const Task& t);
// The project's egress, "allowed" when empty.
Egress EgressOf(const Project& p);

}  // namespace zek::task
