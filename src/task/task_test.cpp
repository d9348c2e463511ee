/*
 * Compares the state tables, parsers and settings rules with expected values written out by hand,
 * including the exact error texts. The two transition tests try every pair of states, so a move
 * added to or dropped from a table shows up as a failure. The others follow one object through a
 * series of changes, where each check builds on the fields set before it.
 */
#include "task/task.h"

#include <gtest/gtest.h>

#include <set>

#include "task/rounds.h"

namespace zek::task {
namespace {

TEST(TaskState, TransitionTable) {
  // The 7 legal moves. With "paused" added below there are 5 states and 25 pairs, so the other 18
  // must be refused.
  const std::set<std::pair<std::string, std::string>> legal = {
      {"running", "stopped"}, {"stopped", "running"}, {"stopped", "done"},     {"stopped", "archived"},
      {"done", "archived"},   {"done", "running"},    {"archived", "stopped"},
  };
  std::vector<std::string> states(AllStates.begin(), AllStates.end());
  // Not a task state: it must be refused as source and as target.
  states.push_back("paused");
  for (const auto& from : states) {
    for (const auto& to : states) {
      bool want = legal.count({from, to}) > 0;
      EXPECT_EQ(CanTransition(from, to), want) << from << "→" << to;
      auto got = Transition(from, to);
      if (want) {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, to);
      } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(Is(got.error(), ErrIllegalTransition));
      }
    }
  }
  EXPECT_EQ(Transition("archived", "done").error().Text(), "task: illegal state transition: archived \u2192 done");
}

TEST(TaskState, ApplyLeavesTaskUnchangedOnError) {
  Task t;
  t.State = "stopped";
  // Two different times, so that an UpdatedAt touched by the failed move would show.
  Time t0 = Time::FromUnix(100), t1 = Time::FromUnix(200);
  t.UpdatedAt = t0;
  auto st = t.Apply("bogus", t1);  // not parsed first: the illegal-move error
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrIllegalTransition));
  EXPECT_EQ(t.State, "stopped");
  EXPECT_EQ(t.UpdatedAt, t0);
  ASSERT_TRUE(t.Apply("running", t1));
  EXPECT_EQ(t.State, "running");
  EXPECT_EQ(t.UpdatedAt, t1);
}

TEST(Parsers, Texts) {
  // Wrong only in case, which is enough to be unknown; the message quotes the text as given.
  EXPECT_EQ(ParseRoute("ECO").error().Text(), "task: unknown route \"ECO\"");
  EXPECT_EQ(ParseState("Running").error().Text(), "task: unknown state \"Running\"");
  EXPECT_EQ(ParseWorkMode("m1").error().Text(), "task: unknown work mode \"m1\"");
  EXPECT_EQ(*ParseRoute("acc"), "acc");
  EXPECT_EQ(*ParseEgress("ask"), "ask");
  EXPECT_EQ(ParseEgress("Allowed").error().Text(), "task: unknown egress \"Allowed\"");
}

TEST(WorkModeSettings, Validate) {
  // An empty want means the settings are valid. The last two rows have two errors each, a bad name
  // and a concurrency of 0, and expect the name to be reported.
  struct Case {
    std::string mode, route;
    int64_t conc;
    std::string want;
  } cases[] = {
      {"M1", "acc", 1, ""},
      {"M0", "eco", 8, ""},
      {"M1", "acc", 0, "task: concurrency 0 out of range 1..8"},
      {"M1", "acc", 9, "task: concurrency 9 out of range 1..8"},
      {"m1", "acc", 0, "task: unknown work mode \"m1\""},
      {"M1", "Acc", 0, "task: unknown route \"Acc\""},
  };
  for (const auto& c : cases) {
    auto st = ValidateWorkModeSettings(c.mode, c.route, c.conc);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.mode << c.route << c.conc;
  }
}

TEST(Effective, EngineRouteEgress) {
  Project p;
  Task t;
  t.Inherit = true;
  EXPECT_TRUE(EffectiveEngine(p, t).IsZero());
  // The task now has its own engine, but while Inherit is set the project's still empty one is
  // returned.
  t.Engine = {"openai", "gpt56luna", "fast", "a"};
  EXPECT_TRUE(EffectiveEngine(p, t).IsZero());
  t.Inherit = false;
  EXPECT_EQ(EffectiveEngine(p, t).Model, "gpt56luna");

  // No route is set anywhere yet, so the built-in "eco" applies; the project default then replaces
  // it, and the task's override wins over both.
  EXPECT_EQ(EffectiveRoute(p, t), "eco");
  p.RouteDefault = "fast";
  EXPECT_EQ(EffectiveRoute(p, t), "fast");
  t.RouteOverride = "acc";
  EXPECT_EQ(EffectiveRoute(p, t), "acc");

  EXPECT_EQ(EgressOf(p), "allowed");
  p.Egress = "ask";
  EXPECT_EQ(EgressOf(p), "ask");
}

TEST(TaskOps, EngineAndRoute) {
  Task t;
  t.Inherit = true;
  Time now = Time::FromUnix(5);
  // The empty model makes the binding invalid, so the switch fails and the task must go on
  // inheriting.
  auto st = t.SwitchEngine({"openai", "", "fast", ""}, now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "provider: model is empty");
  EXPECT_TRUE(t.Inherit);
  ASSERT_TRUE(t.SwitchEngine({"openai", "gpt56luna", "fast", ""}, now));
  EXPECT_FALSE(t.Inherit);
  t.RestoreInherit(now);
  EXPECT_TRUE(t.Inherit);
  EXPECT_EQ(t.Engine.Model, "gpt56luna");  // kept
  // A refused route must not leave a half-made change: the override stays empty.
  EXPECT_FALSE(t.SetRouteOverride("ECO", now));
  EXPECT_TRUE(t.RouteOverride.empty());
  ASSERT_TRUE(t.SetRouteOverride("eco", now));
  t.ClearRouteOverride(now);
  EXPECT_TRUE(t.RouteOverride.empty());
}

TEST(RunState, TransitionTable) {
  // The 14 legal moves. The 9 names below give 81 pairs, so 67 must be refused, among them every
  // move out of a final state and all those with the unknown "weird".
  const std::set<std::pair<std::string, std::string>> legal = {
      {"idle", "planning"},      {"idle", "cancelled"},        {"planning", "dispatching"},
      {"planning", "failed"},    {"planning", "cancelled"},    {"dispatching", "collecting"},
      {"dispatching", "failed"}, {"dispatching", "cancelled"}, {"collecting", "closing"},
      {"collecting", "failed"},  {"collecting", "cancelled"},  {"closing", "done"},
      {"closing", "failed"},     {"closing", "cancelled"},
  };
  const std::vector<std::string> states = {"idle", "planning", "dispatching", "collecting", "closing",
                                           "done", "failed",   "cancelled",   "weird"};
  for (const auto& from : states) {
    for (const auto& to : states) {
      auto got = TransitionRun(from, to);
      bool want = legal.count({from, to}) > 0;
      EXPECT_EQ(got.has_value(), want) << from << "→" << to;
      if (got) {
        EXPECT_EQ(*got, to);
      } else {
        EXPECT_TRUE(Is(got.error(), ErrIllegalRunTransition));
      }
    }
  }
  EXPECT_EQ(TransitionRun("done", "planning").error().Text(),
            "task: illegal run state transition: done \u2192 planning");
  EXPECT_TRUE(Terminal("cancelled"));
  // The last step before "done", but not final: it can still fail or be cancelled.
  EXPECT_FALSE(Terminal("closing"));
  EXPECT_TRUE(AutoRetryable("rate"));
  EXPECT_FALSE(AutoRetryable("timeout"));
}

TEST(Subtask, WriteTargetsAndMissing) {
  Subtask s;
  EXPECT_TRUE(s.WriteTargets().empty());
  s.WritePath = "c.go";
  EXPECT_EQ(s.WriteTargets(), (std::vector<std::string>{"c.go"}));
  // WritePath still holds "c.go", yet the result lacks it, because the list replaces the single
  // path.
  s.WritePaths = {"a.go", "b.go"};
  EXPECT_EQ(s.WriteTargets(), (std::vector<std::string>{"a.go", "b.go"}));

  // Input and BudgetCap keep their empty defaults, so exactly these two are reported, in the fixed
  // order of the checks.
  Subtask m;
  m.Expected = "x";
  m.TimeoutSec = 300;
  EXPECT_EQ(m.Missing(), (std::vector<std::string>{"input", "budget_cap"}));
  // A single space counts as an input, since the text is not trimmed.
  m.Input = " ";
  m.BudgetCap = 0.5;
  EXPECT_TRUE(m.Missing().empty());
  // A negative timeout is treated like an absent one.
  m.TimeoutSec = -1;
  EXPECT_EQ(m.Missing(), (std::vector<std::string>{"timeout_sec"}));
}

TEST(Subtask, JsonMemberOrderAndNulls) {
  Subtask s;
  std::string j = json::Write(s);
  // The start of the text pins the member order and shows that an empty list is written as null
  // and empty strings are kept.
  EXPECT_EQ(j.substr(0, 60), R"({"writePaths":null,"writePath":"","visibleTaskId":"","depend)");
  auto back = json::Decode<Subtask>(j);
  ASSERT_TRUE(back);
  // Decoding null and encoding again must give null, not an empty array, or the texts would
  // differ.
  EXPECT_EQ(json::Write(*back), j);
}

}  // namespace
}  // namespace zek::task
