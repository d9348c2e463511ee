/*
 * Checks the storage of rounds, subtasks, outputs and budget reservations by writing through the
 * store's functions and comparing what later reads return. Data is built as a chain: a round needs
 * a task, subtasks need a round, and outputs need a subtask, so tests create them in that order.
 * Creating a subtask also creates a visible task, and saving the subtask carries part of its state
 * over to that task. Raw SQL steps in where a test inspects stored column text or plants a value
 * to be read back. Refusals are paired with checks on what remains stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "store/internal.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/testutil.h"

namespace zek::store {
namespace {

using testing::RawExec;
using testing::RawText;

// The store, context, project and task come from the base fixture; task_ belongs to project_,
// which the visible tasks and the reservation totals rely on.
class RoundsTest : public testing::TaskFixture {
 protected:
  // Fills what creation insists on: an empty input, a zero cap or a zero timeout is refused. A
  // test that wants a refusal spoils one of these. ID, role and state stay unset, so the values
  // seen afterwards are the store's own.
  static task::Subtask Item(std::string title, double cap = 1) {
    task::Subtask s;
    s.Title = std::move(title);
    s.Input = "do it";
    s.Expected = "done";
    s.BudgetCap = cap;
    s.TimeoutSec = 60;
    return s;
  }
  // Dereferences the result unchecked, so it suits only setups where creation must succeed. The
  // route matters beyond the round: visible tasks receive it as their RouteOverride.
  std::string NewRun(std::string_view route = "acc") { return CreateRun(*store_, ctx_, task_, route, "go")->ID; }
};

TEST_F(RoundsTest, Runs) {
  auto first = CreateRun(*store_, ctx_, task_, "acc", "build it");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Seq, 1);
  EXPECT_EQ(first->State, "idle");
  EXPECT_FALSE(first->Paused);
  EXPECT_EQ(first->CreatedAt, first->UpdatedAt);
  // The record handed back by creation equals the stored row in full, so a caller need not read it
  // again.
  EXPECT_EQ(*GetRun(*store_, ctx_, first->ID), *first);

  first->State = "done";
  first->Paused = true;
  first->Plan = "{\"items\":[]}";
  first->Summary = "ok";
  first->Failure = "none";
  first->Route = "eco";
  first->Prompt = "rewritten";  // never stored again
  // SaveRun takes a whole record but stores only part of it. State, pause flag, plan and route
  // change; the prompt and creation time keep their first values.
  ASSERT_TRUE(SaveRun(*store_, ctx_, *first));
  auto saved = GetRun(*store_, ctx_, first->ID);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->State, "done");
  EXPECT_TRUE(saved->Paused);
  EXPECT_EQ(saved->Plan, first->Plan);
  EXPECT_EQ(saved->Route, "eco");
  EXPECT_EQ(saved->Prompt, "build it");
  EXPECT_EQ(saved->CreatedAt, first->CreatedAt);
  // Not strictly greater, because the creation and the save may fall on the same clock reading.
  EXPECT_GE(saved->UpdatedAt, first->UpdatedAt);

  // Numbering goes on whatever the earlier round's state.
  auto second = CreateRun(*store_, ctx_, task_, "fast", "again");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Seq, 2);
  EXPECT_EQ(LatestRun(*store_, ctx_, task_)->ID, second->ID);
  auto list = ListRuns(*store_, ctx_, task_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The list runs in numbering order, Seq 1 before Seq 2.
  EXPECT_EQ((*list)[0].ID, first->ID);
  EXPECT_EQ((*list)[1], *second);

  // Another task numbers its own rounds.
  auto other = CreateTask(*store_, ctx_, project_, "U");
  // task_ already has two rounds here, so a counter shared between tasks would give 3.
  EXPECT_EQ(CreateRun(*store_, ctx_, other->ID, "eco", "x")->Seq, 1);
}

TEST_F(RoundsTest, RunRefusals) {
  auto route = CreateRun(*store_, ctx_, task_, "slow", "x");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().Text(), "task: unknown route \"slow\"");
  auto task = CreateRun(*store_, ctx_, "no-such-task", "acc", "x");
  ASSERT_FALSE(task);
  EXPECT_TRUE(Is(task.error(), kNotFound));
  // Count returns text, hence the quoted zero. Neither refused call left a row behind.
  EXPECT_EQ(Count("orch_runs"), "0");

  // A lookup of a single missing round is an error, while listing a task without rounds succeeds
  // with an empty list. Callers have to handle the two differently.
  EXPECT_TRUE(Is(GetRun(*store_, ctx_, "nope").error(), kNotFound));
  EXPECT_TRUE(Is(LatestRun(*store_, ctx_, task_).error(), kNotFound));
  EXPECT_TRUE(ListRuns(*store_, ctx_, task_)->empty());
  task::Run ghost;
  // State and route are valid, which leaves the unknown id as the sole reason for the refusal.
  ghost.ID = "nope";
  ghost.State = "done";
  ghost.Route = "acc";
  EXPECT_TRUE(Is(SaveRun(*store_, ctx_, ghost).error(), kNotFound));

  // A state outside the table's set is refused by the database.
  auto run = CreateRun(*store_, ctx_, task_, "acc", "x");
  // No earlier check catches this value, so the caller sees a constraint error rather than a
  // worded refusal, and the row keeps "idle".
  run->State = "sleeping";
  auto bad = SaveRun(*store_, ctx_, *run);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(sql::IsConstraint(bad.error())) << bad.error().Text();
  EXPECT_EQ(GetRun(*store_, ctx_, run->ID)->State, "idle");
}

TEST_F(RoundsTest, ActiveRunsOldestFirst) {
  // Pairs each state with whether a round in it counts as active: the first five do, the three end
  // states do not. Rounds are created in table order, so the ids collected in want are already
  // oldest first.
  const std::vector<std::pair<std::string, bool>> states = {
      {"idle", true},    {"planning", true}, {"dispatching", true}, {"collecting", true},
      {"closing", true}, {"done", false},    {"failed", false},     {"cancelled", false},
  };
  std::vector<std::string> want;
  for (const auto& [state, active] : states) {
    auto run = CreateRun(*store_, ctx_, task_, "eco", state);
    ASSERT_TRUE(run);
    run->State = state;
    ASSERT_TRUE(SaveRun(*store_, ctx_, *run));
    if (active) want.push_back(run->ID);
  }
  auto active = ActiveRuns(*store_, ctx_);
  ASSERT_TRUE(active);
  std::vector<std::string> got;
  for (const auto& r : *active) got.push_back(r.ID);
  // Comparing the vectors checks the order as well as the membership.
  EXPECT_EQ(got, want);
}

TEST_F(RoundsTest, CreateSubtasksAfterExistingOnes) {
  std::string run = NewRun("acc");
  // These four take Seq 1 to 4. They are identical and carry no id, so the store has to give each
  // its own.
  std::vector<task::Subtask> four(4, Item("old"));
  ASSERT_TRUE(CreateSubtasks(*store_, ctx_, run, four));

  auto a = Item("a", 1.5);
  // An id chosen by the caller is kept; the other two items get generated ones.
  a.ID = "sub-a";
  a.DependsOn = {"g1"};
  a.WritePaths = {"x.go", "y.go"};
  a.GroupKey = "g2";
  a.Binding = {"openai", "gpt", "fast", "acc-1"};
  a.VisibleTaskID = "carried-over";  // replaced by a new visible task
  a.State = "done";                  // every item starts queued
  auto verify = Item("check");
  verify.Role = "verify";
  verify.VerifyCmd = "go test ./...";
  auto c = Item("c");
  // An explicitly empty list is not the same as an untouched one: the item "check" leaves
  // WritePaths unset and is stored as null, this one as [].
  c.WritePaths = json::List<std::string>::Empty();

  auto made = CreateSubtasks(*store_, ctx_, run, {a, verify, c});
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_EQ(made->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const task::Subtask& s = (*made)[i];
    // Numbering continues within the round and follows the order of the items: 5 + 0, 5 + 1 and 5
    // + 2 give 5, 6 and 7.
    EXPECT_EQ(s.Seq, static_cast<int64_t>(5 + i));
    EXPECT_EQ(s.RunID, run);
    EXPECT_EQ(s.TaskID, task_);
    EXPECT_EQ(s.State, "queued");
    // "carried-over" has 12 characters, so the length alone shows that the first item's value was
    // replaced.
    EXPECT_EQ(s.VisibleTaskID.size(), 36u);
    auto visible = GetTask(*store_, ctx_, s.VisibleTaskID);
    ASSERT_TRUE(visible) << visible.error().Text();
    EXPECT_EQ(visible->ProjectID, project_);
    EXPECT_EQ(visible->Title, s.Title);
    // A queued subtask shows as a stopped task; the two records use different sets of states.
    EXPECT_EQ(visible->State, "stopped");
    EXPECT_FALSE(visible->Inherit);
    EXPECT_EQ(visible->Engine, s.Binding);
    EXPECT_EQ(visible->RouteOverride, "acc");
    EXPECT_EQ(visible->BudgetCap, s.BudgetCap);
    // TaskExecution goes the other way, from the visible task's id to its subtask, and must yield
    // the same record as a read by the subtask's own id.
    EXPECT_EQ(*TaskExecution(*store_, ctx_, s.VisibleTaskID), *GetSubtask(*store_, ctx_, s.ID));
  }
  EXPECT_EQ((*made)[0].ID, "sub-a");
  EXPECT_NE((*made)[0].VisibleTaskID, "carried-over");
  // An empty role becomes "worker", while a role that was set is kept.
  EXPECT_EQ((*made)[0].Role, "worker");
  EXPECT_EQ((*made)[1].Role, "verify");

  // Stored forms of the two lists: no dependencies is [], no write-path
  // list at all is null, an empty one [].
  auto column = [&](std::string_view col, std::string_view id) {
    // A column name cannot be bound as a parameter, so it is formatted into the statement; the id
    // is bound.
    return RawText(DB(*store_), fmt::format("SELECT {} FROM subtasks WHERE id = ?", col), {id});
  };
  EXPECT_EQ(column("depends_on", "sub-a"), "[\"g1\"]");
  EXPECT_EQ(column("write_paths", "sub-a"), "[\"x.go\",\"y.go\"]");
  EXPECT_EQ(column("depends_on", (*made)[1].ID), "[]");
  EXPECT_EQ(column("write_paths", (*made)[1].ID), "null");
  EXPECT_EQ(column("write_paths", (*made)[2].ID), "[]");

  auto list = ListSubtasks(*store_, ctx_, run);
  ASSERT_TRUE(list);
  // Four old subtasks and three new ones. The list is in Seq order, so index 4 holds Seq 5, which
  // is "sub-a".
  ASSERT_EQ(list->size(), 7u);
  const task::Subtask& back = (*list)[4];
  EXPECT_EQ(back.ID, "sub-a");
  EXPECT_EQ(back.DependsOn, (json::List<std::string>{"g1"}));
  EXPECT_EQ(back.WritePaths, (json::List<std::string>{"x.go", "y.go"}));
  EXPECT_EQ(back.Binding, a.Binding);
  EXPECT_EQ(back.GroupKey, "g2");
  EXPECT_EQ(back.CreatedAt, (*made)[0].CreatedAt);
  const task::Subtask& verify_back = (*list)[5];
  // The column holds null, yet the list reads back as empty and not null. The difference between
  // null and [] therefore lives in the stored text and is lost to code that reads the record.
  EXPECT_TRUE(verify_back.WritePaths.empty());
  EXPECT_FALSE(verify_back.WritePaths.IsNull());
  EXPECT_EQ(verify_back.VerifyCmd, "go test ./...");

  // Deleting the round's task takes its rounds and subtasks, not the
  // visible tasks.
  ASSERT_TRUE(DeleteTask(*store_, ctx_, task_));
  EXPECT_EQ(Count("subtasks"), "0");
  EXPECT_TRUE(GetTask(*store_, ctx_, (*made)[0].VisibleTaskID));
}

// A call that fails on any item, by a check or by the database, stores
// nothing of the call: no subtask and no visible task.
TEST_F(RoundsTest, CreateSubtasksAllOrNothing) {
  std::string run = NewRun();
  // Each of the two items is valid alone; only together do they collide on the id.
  auto dup = Item("b");
  dup.ID = "same";
  auto first = Item("a");
  first.ID = "same";
  struct Case {
    std::string name;
    std::vector<task::Subtask> items;
    std::string text;  // empty: any database constraint error
  };
  // Each case starts with a good item, so work done for it before the bad one is reached would
  // show up in the counts. Cases with a text fail a field check; those without get past it and are
  // stopped by a table constraint.
  std::vector<Case> cases = {
      {"budget cap", {Item("a"), Item("b", 0), Item("c")}, "store: subtask \"b\" missing [budget_cap]"},
      {"several fields",
       {Item("a"),
        [] {
          // Both missing fields are reported in one message, separated by a space, and the quotes
          // in the title come out escaped.
          auto s = Item("say \"hi\"");
          s.Input.clear();
          s.TimeoutSec = 0;
          return s;
        }()},
       "store: subtask \"say \\\"hi\\\"\" missing [input timeout_sec]"},
      {"duplicate id", {first, dup}, ""},
      {"bad role",
       {Item("a"),
        [] {
          // The field check does not look at the role's value, so this one reaches the database.
          auto s = Item("b");
          s.Role = "boss";
          return s;
        }()},
       ""},
  };
  // The fixture's own task is in this table, so the comparison is with the earlier count and not
  // with zero.
  std::string tasks_before = Count("tasks");
  for (const auto& c : cases) {
    auto got = CreateSubtasks(*store_, ctx_, run, c.items);
    ASSERT_FALSE(got) << c.name;
    if (c.text.empty()) {
      EXPECT_TRUE(sql::IsConstraint(got.error())) << c.name << ": " << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.text) << c.name;
    }
    EXPECT_EQ(Count("subtasks"), "0") << c.name;
    EXPECT_EQ(Count("tasks"), tasks_before) << c.name;
  }
  EXPECT_TRUE(Is(CreateSubtasks(*store_, ctx_, "no-run", {Item("a")}).error(), kNotFound));
  // The lock and the connection are free again.
  auto ok = CreateSubtasks(*store_, ctx_, run, {Item("a")});
  ASSERT_TRUE(ok) << ok.error().Text();
  // Failed calls use up no numbers: after four refusals on this round the first stored subtask
  // still gets 1.
  EXPECT_EQ((*ok)[0].Seq, 1);
}

TEST_F(RoundsTest, UndecodableListFailsReads) {
  std::string run = NewRun();
  auto made = CreateSubtasks(*store_, ctx_, run, {Item("a")});
  ASSERT_TRUE(made);
  // The read fails with the decoder's own error, not a wrapped one.
  auto decoderError = [](std::string_view text) { return json::Decode<json::List<std::string>>(text).error().Text(); };
  // No WHERE clause is needed, as the table holds a single subtask.
  ASSERT_TRUE(RawExec(DBPath(), "UPDATE subtasks SET depends_on = 'not json'"));
  auto got = GetSubtask(*store_, ctx_, (*made)[0].ID);
  ASSERT_FALSE(got);
  // The expected text comes from running the decoder on the same input, so a change in its wording
  // does not break this test.
  EXPECT_EQ(got.error().Text(), decoderError("not json"));
  EXPECT_FALSE(got.error().Cause());
  auto listed = ListSubtasks(*store_, ctx_, run);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), decoderError("not json"));
  // depends_on is made valid again so that write_paths is the one column at fault. Its text is
  // valid JSON but an object, which is refused just like text that does not parse.
  ASSERT_TRUE(RawExec(DBPath(), "UPDATE subtasks SET depends_on = '[]', write_paths = '{\"a\":1}'"));
  got = GetSubtask(*store_, ctx_, (*made)[0].ID);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), decoderError(R"({"a":1})"));
  EXPECT_FALSE(got.error().Cause());
  // null is a legal stored form, the one used for an item without a write-path list, so the read
  // works again.
  ASSERT_TRUE(RawExec(DBPath(), "UPDATE subtasks SET write_paths = 'null'"));
  EXPECT_TRUE(GetSubtask(*store_, ctx_, (*made)[0].ID));
}

TEST_F(RoundsTest, SaveSubtaskMirrorsOntoVisibleTask) {
  std::string run = NewRun();
  auto made = CreateSubtasks(*store_, ctx_, run, {Item("a")});
  ASSERT_TRUE(made);
  // One local copy is changed and saved over and over, so each pass starts from the state the
  // previous one stored.
  task::Subtask s = (*made)[0];
  // Subtask state on the left, expected state of the visible task on the right. Only running and
  // done carry over; the other three all show as stopped.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"running", "running"}, {"done", "done"}, {"failed", "stopped"}, {"cancelled", "stopped"}, {"queued", "stopped"},
  };
  for (const auto& [state, visible] : table) {
    s.State = state;
    // The attempt and the binding differ on each pass, so a value left from the previous save
    // cannot satisfy the checks below.
    s.Attempt++;
    s.Binding = {"anthropic", "m-" + state, "fast", "acc-" + state};
    s.Channel = "api";
    s.FailureKind = "rate";
    s.FailureMsg = "slow down";
    s.Title = "renamed";  // never rewritten
    s.Input = "other";
    ASSERT_TRUE(SaveSubtask(*store_, ctx_, s)) << state;
    auto back = GetSubtask(*store_, ctx_, s.ID);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->State, state);
    EXPECT_EQ(back->Attempt, s.Attempt);
    EXPECT_EQ(back->Binding, s.Binding);
    EXPECT_EQ(back->Channel, "api");
    EXPECT_EQ(back->FailureKind, "rate");
    EXPECT_EQ(back->FailureMsg, "slow down");
    // The save succeeds without complaint although title and input were changed; it just leaves
    // those columns alone.
    EXPECT_EQ(back->Title, "a");
    EXPECT_EQ(back->Input, "do it");
    auto task = GetTask(*store_, ctx_, s.VisibleTaskID);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->State, visible) << state;
    EXPECT_EQ(task->Engine, s.Binding);
  }

  // A subtask of a round stored before visible tasks saves without one.
  ASSERT_TRUE(RawExec(DBPath(), "UPDATE subtasks SET visible_task_id = ''"));
  // The local copy still names its visible task, but the stored row no longer does. The save goes
  // by the row: the task stays "stopped" from the last pass above instead of turning "running".
  s.State = "running";
  EXPECT_TRUE(SaveSubtask(*store_, ctx_, s));
  EXPECT_EQ(GetTask(*store_, ctx_, s.VisibleTaskID)->State, "stopped");
  // The row's visible task id is now empty, yet a lookup by an empty id must not match it.
  EXPECT_TRUE(Is(TaskExecution(*store_, ctx_, "").error(), kNotFound));

  // An unknown id changes nothing; a refused state rolls the mirror back.
  std::string before = testing::Dump(DBPath());
  task::Subtask ghost = s;
  ghost.ID = "nope";
  EXPECT_TRUE(Is(SaveSubtask(*store_, ctx_, ghost).error(), kNotFound));
  s.State = "sleeping";
  EXPECT_TRUE(sql::IsConstraint(SaveSubtask(*store_, ctx_, s).error()));
  EXPECT_EQ(testing::Dump(DBPath()), before);
}

TEST_F(RoundsTest, OutputVersions) {
  std::string run = NewRun();
  std::string sub = (*CreateSubtasks(*store_, ctx_, run, {Item("a")}))[0].ID;
  // A subtask without output is an error to the reader, not an empty text.
  EXPECT_TRUE(Is(SubtaskOutput(*store_, ctx_, sub).error(), kNotFound));

  // The explicit length is needed because the text contains a zero byte: 11 bytes up to the line
  // break, then 0xff, the zero and "tail" make 17. Without it the string would end after 12.
  std::string first("answer one\n\xff\0tail", 17);  // any bytes survive
  ASSERT_TRUE(PutSubtaskOutput(*store_, ctx_, sub, 1, first));
  // Filing the same text again for the same attempt is accepted, so a repeated call does no harm.
  // One added space makes it a different text and is refused.
  ASSERT_TRUE(PutSubtaskOutput(*store_, ctx_, sub, 1, first));
  auto changed = PutSubtaskOutput(*store_, ctx_, sub, 1, first + " ");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "store: output version is immutable");
  EXPECT_TRUE(Is(changed.error(), kOutputImmutable));
  EXPECT_EQ(*SubtaskOutput(*store_, ctx_, sub), (ArchivedOutput{first, 1}));

  ASSERT_TRUE(PutSubtaskOutput(*store_, ctx_, sub, 2, "second"));
  EXPECT_EQ(*SubtaskOutput(*store_, ctx_, sub), (ArchivedOutput{"second", 2}));
  // Both attempts are kept as versions, while the subtask has a single current output row that the
  // second attempt took over.
  EXPECT_EQ(Count("m1_output_versions"), "2");
  EXPECT_EQ(Count("subtask_outputs"), "1");
  EXPECT_EQ(RawText(DB(*store_), "SELECT archived FROM subtask_outputs"), "1");

  // Filing an earlier attempt's same text again makes it the archived one.
  ASSERT_TRUE(PutSubtaskOutput(*store_, ctx_, sub, 1, first));
  EXPECT_EQ(SubtaskOutput(*store_, ctx_, sub)->Attempt, 1);

  // The subtask's existence is enforced by a constraint, so the error is not kNotFound as it is
  // for reads.
  EXPECT_TRUE(sql::IsConstraint(PutSubtaskOutput(*store_, ctx_, "no-sub", 1, "x").error()));
}

TEST_F(RoundsTest, Reservations) {
  // Three places to reserve from: the fixture's task, a second task in the same project, and a
  // task in another project that must stay out of the totals.
  auto other_task = CreateTask(*store_, ctx_, project_, "B")->ID;
  auto other_project = CreateProject(*store_, ctx_, "Q", "", {})->ID;
  auto foreign_task = CreateTask(*store_, ctx_, other_project, "C")->ID;
  EXPECT_EQ(*M1Reservations(*store_, ctx_, project_, task_), (M1Reservation{0, 0, 0}));

  // Creation queues every item whatever state it carries, so the wanted state needs a second step.
  // Results come in item order, which lets index i pair them with subs. A failed assertion leaves
  // just this lambda, not the test.
  auto add = [&](const std::string& task, std::vector<std::pair<double, std::string>> subs) {
    std::string run = CreateRun(*store_, ctx_, task, "acc", "x")->ID;
    std::vector<task::Subtask> items;
    for (const auto& [cap, state] : subs) items.push_back(Item("s", cap));
    auto made = CreateSubtasks(*store_, ctx_, run, items);
    ASSERT_TRUE(made);
    for (size_t i = 0; i < subs.size(); ++i) {
      (*made)[i].State = subs[i].second;
      ASSERT_TRUE(SaveSubtask(*store_, ctx_, (*made)[i]));
    }
  };
  add(task_, {{1.5, "running"}, {2, "running"}, {7, "queued"}, {8, "done"}, {9, "failed"}});
  add(other_task, {{3, "running"}, {4, "cancelled"}});
  add(foreign_task, {{100, "running"}});
  // Running subtasks alone count. The project has three, 1.5 + 2 + 3 = 6.5, of which this task
  // holds 1.5 + 2 = 3.5; the 100 belongs to the other project.
  EXPECT_EQ(*M1Reservations(*store_, ctx_, project_, task_), (M1Reservation{3, 6.5, 3.5}));
  // Asking for the other task changes the last figure only; the count and the project's sum stay.
  EXPECT_EQ(*M1Reservations(*store_, ctx_, project_, other_task), (M1Reservation{3, 6.5, 3}));
  auto empty_project = CreateProject(*store_, ctx_, "R", "", {})->ID;
  // With no rows to add up the sums are 0, not an error.
  EXPECT_EQ(*M1Reservations(*store_, ctx_, empty_project, ""), (M1Reservation{0, 0, 0}));
}

}  // namespace
}  // namespace zek::store
