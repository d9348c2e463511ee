/*
 * Drives the four work mode methods through the service's JSON calls and compares answers, error
 * texts and traces left behind. Projects and tasks are set up through the store and the fixture, a
 * method is called, and then the stored project or task, the audit rows, the trail and the emitted
 * events are read back. Steps within a test build on each other: counts of rows and entries
 * include those of earlier steps, so inserting a call in the middle can change the expectations
 * after it.
 */
#include <string>
#include <vector>

#include "app/fixture_test.h"
#include "store/accounts.h"
#include "store/projects.h"
#include "store/trail_ledger.h"
#include "task/task.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testutil::JsonArgs;
using testutil::ServiceFixture;

class WorkModeTest : public ServiceFixture {
 protected:
  // A failed creation is recorded and gives an empty id; the test goes on, so the first failure
  // reported is the one to look at.
  std::string ProjectWith(std::string mode, std::string route, int64_t concurrency = 2) {
    auto p = store::CreateProjectWithMode(st(), ctx_, "P", "", {}, mode, route, concurrency);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? p->ID : "";
  }
  // Writes the state straight to the store without starting any work, which is enough for the busy
  // test because it counts stored states. The assertions end only this helper, not the calling
  // test.
  void SetState(const std::string& task, std::string_view state) {
    auto t = store::GetTask(st(), ctx_, task);
    ASSERT_TRUE(t);
    t->State = std::string(state);
    ASSERT_TRUE(store::SaveTask(st(), ctx_, *t));
  }
  // A failed read gives a default-constructed value here and in Task, so it shows up as a mismatch
  // in the caller's comparison rather than as an error.
  task::Project Project(const std::string& id) { return store::GetProject(st(), ctx_, id).value_or(task::Project{}); }
  task::Task Task(const std::string& id) { return store::GetTask(st(), ctx_, id).value_or(task::Task{}); }
  // The kinds and conclusions of the task's trail.
  std::vector<std::string> Trail(const std::string& task) {
    std::vector<std::string> out;
    auto entries = store::ListTrail(st(), ctx_, task);
    EXPECT_TRUE(entries);
    for (const auto& e : entries.value_or(json::List<trail::Entry>{})) {
      // Joined as kind|conclusion|role, so one string comparison covers all three.
      out.push_back(e.Kind + "|" + e.Conclusion + "|" + e.Origin.Role);
    }
    return out;
  }
  // Goes through JSON like a call from the page, so a refusal comes back as "error: " and its
  // text, not as a Result.
  std::string Set(const std::string& p, std::string mode, std::string route, int conc, double budget, double sub,
                  bool confirm) {
    return Call("WorkModeService.Set", JsonArgs(p, mode, route, conc, budget, sub, confirm));
  }
  // The order gives the account's place in the list, which decides the order of the isolation
  // warnings.
  void AddAccount(std::string id, std::string vendor, int64_t order) {
    provider::Account a;
    a.ID = std::move(id);
    a.Name = a.ID;
    a.Vendor = std::move(vendor);
    a.Channel = "api";
    a.Order = order;
    ASSERT_TRUE(store::UpsertAccount(st(), ctx_, a));
  }
};

TEST_F(WorkModeTest, ViewOfAProject) {
  std::string p = ProjectWith("M0", "acc", 3);
  std::string a = NewTask(p), b = NewTask(p);
  SetState(b, task::kRunning);
  // Compared as text, not parsed, so the order of the members is checked too. Of the two tasks
  // only b runs: runningTasks 1, affectedTasks 2.
  EXPECT_EQ(Call("WorkModeService.Get", JsonArgs(p)),
            R"({"decisionRuntime":"rules","writePaths":[],"writePolicyInvalid":false,"projectId":")" + p +
                R"(","mode":"M0","routeDefault":"acc","concurrency":3,"budgetCap":0,"subtaskCap":0,)"
                R"("runningTasks":1,"affectedTasks":2,"m1Available":true,"isolation":[]})");
  EXPECT_TRUE(Call("WorkModeService.Get", R"(["nope"])").starts_with("error: ZEK_NOT_FOUND: "));

  // The write policy's paths, or its failure as a flag.
  zek::testing::WriteFile(DataDir() + "/m1-write-policy.json",
                          R"({"projects":{")" + p + R"(":{"root":"","paths":["a.txt"]}}})");
  // The first Get reported a valid policy and this one does not, with no restart in between: the
  // policy is looked at again for each view.
  auto v = json::Parse(Call("WorkModeService.Get", JsonArgs(p)));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Get("writePolicyInvalid")->AsBool());
  EXPECT_EQ(json::Write(*v->Get("writePaths")), "[]");
  (void)a;
}

TEST_F(WorkModeTest, SwitchingModeNeedsConfirmationAndNoRunningWork) {
  std::string p = ProjectWith("M0", "eco");
  std::string a = NewTask(p, "a"), b = NewTask(p, "b");

  // The blank route and concurrency 0 stand for the stored "eco" and 2, which the audit row below
  // shows as route=eco conc=2.
  EXPECT_EQ(Set(p, "M1", "", 0, 0, 0, false),
            "error: ZEK_NEED_CONFIRM: switching work mode affects 2 task(s); confirm=true required");
  EXPECT_EQ(Project(p).WorkMode, "M0");
  EXPECT_TRUE(Audit("project.work_mode").empty());

  auto v = json::Parse(Set(p, "M1", "", 0, 0, 0, true));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetString("mode"), "M1");
  EXPECT_EQ(Audit("project.work_mode"), (std::vector<std::string>{p + "|M0 → M1 route=eco conc=2 affected=2"}));
  for (const auto& t : {a, b}) {
    // Both tasks get the entry although neither was running: a project switch concerns all its
    // tasks.
    EXPECT_EQ(Trail(t), (std::vector<std::string>{"switch|作业模式切换：M0 → M1（工程级，D12）|user"}));
  }
  EXPECT_TRUE(Emitted("trail:entry").empty());

  // The stored mode again: only the settings change, also while a task runs.
  SetState(a, task::kRunning);
  // confirm is false and a task runs, yet the call succeeds because the mode stays M1.
  v = json::Parse(Set(p, "M1", "acc", 4, 10, 1, false));
  ASSERT_TRUE(v);
  EXPECT_EQ(Project(p).RouteDefault, "acc");
  EXPECT_EQ(Project(p).Concurrency, 4);
  EXPECT_EQ(Project(p).BudgetCap, 10);
  // Still the one row of the switch: a change of settings alone is not audited as a change of
  // mode.
  EXPECT_EQ(Audit("project.work_mode").size(), 1u);

  // A different mode while a task runs: refused even with confirmation.
  EXPECT_EQ(Set(p, "M0", "", 0, 0, 0, true),
            "error: ZEK_BUSY: 1 task(s) running; wait or cancel before switching work mode");
  EXPECT_EQ(Project(p).WorkMode, "M1");
  // The refusal came before anything was written, so b has only the entry of the first switch.
  EXPECT_EQ(Trail(b).size(), 1u);

  // An empty route and concurrency 0 keep what is stored.
  SetState(a, task::kStopped);
  ASSERT_TRUE(json::Parse(Set(p, "M0", "", 0, 0, 0, true)));
  EXPECT_EQ(Project(p).RouteDefault, "acc");
  EXPECT_EQ(Project(p).Concurrency, 4);
  // affected is still 2 with a stopped, because tasks count in whatever state they are.
  EXPECT_EQ(Audit("project.work_mode").back(), p + "|M1 → M0 route=acc conc=4 affected=2");

  // A project without tasks still asks.
  std::string empty = ProjectWith("M0", "eco");
  // Confirmation depends on the mode changing, not on the number of tasks, so a count of 0 does
  // not skip it.
  EXPECT_EQ(Set(empty, "M1", "", 0, 0, 0, false),
            "error: ZEK_NEED_CONFIRM: switching work mode affects 0 task(s); confirm=true required");
}

// Each case breaks one setting and leaves the others acceptable, so the message shows which check
// refused it. confirm is true throughout, which keeps the confirmation test from answering first.
TEST_F(WorkModeTest, SetRefusesBadSettings) {
  std::string p = ProjectWith("M0", "eco");
  struct Case {
    std::string mode, route;
    int conc;
    double budget, sub;
    std::string want;
  } cases[] = {
      {"M2", "", 0, 0, 0, R"(error: ZEK_INVALID_ARGUMENT: task: unknown work mode "M2")"},
      {"M0", "slow", 0, 0, 0, R"(error: ZEK_INVALID_ARGUMENT: task: unknown route "slow")"},
      {"M0", "", 9, 0, 0, "error: ZEK_INVALID_ARGUMENT: task: concurrency 9 out of range 1..8"},
      {"M0", "", 0, -1, 0, "error: ZEK_INVALID_ARGUMENT: budget caps must be >= 0"},
      {"M0", "", 0, 0, -0.5, "error: ZEK_INVALID_ARGUMENT: budget caps must be >= 0"},
  };
  for (const auto& c : cases) {
    // The mode, route and concurrency are added to a failure to tell which row of the table it
    // came from.
    EXPECT_EQ(Set(p, c.mode, c.route, c.conc, c.budget, c.sub, true), c.want) << c.mode << c.route << c.conc;
  }
  // The project is read before the settings are checked, so an unknown id gives the store's error.
  EXPECT_TRUE(Set("nope", "M1", "", 0, 0, 0, true).starts_with("error: ZEK_NOT_FOUND: "));
  EXPECT_EQ(Project(p).RouteDefault, "eco");
}

TEST_F(WorkModeTest, IsolationWarningsInAccountOrder) {
  AddAccount("o1", "openai", 0);
  // A second account of the same vendor: three accounts must still give only two warnings.
  AddAccount("o2", "openai", 1);
  AddAccount("a1", "anthropic", 2);
  std::string p = ProjectWith("M0", "eco");
  auto v = json::Parse(Call("WorkModeService.Get", JsonArgs(p)));
  ASSERT_TRUE(v);
  std::vector<std::string> vendors;
  for (const auto& w : v->Get("isolation")->Items()) {
    vendors.emplace_back(w.GetString("vendor"));
    EXPECT_EQ(w.GetString("item"), "V-15");
    EXPECT_FALSE(w.Get("blocked")->AsBool());
  }
  EXPECT_EQ(vendors, (std::vector<std::string>{"openai", "anthropic"}));

  ASSERT_TRUE(json::Parse(Set(p, "M1", "", 0, 0, 0, true)));
  // Every successful Set to M1 notes the warnings, also without a switch.
  ASSERT_TRUE(json::Parse(Set(p, "M1", "", 0, 0, 0, false)));
  // Leaving M1 adds no row, so the three calls give two identical ones.
  ASSERT_TRUE(json::Parse(Set(p, "M0", "", 0, 0, 0, true)));
  std::string row = p + "|M1 enabled; vendors without V-15 PASS: openai,anthropic (not blocked, D17)";
  EXPECT_EQ(Audit("workmode.isolation_warning"), (std::vector<std::string>{row, row}));
}

// Follows one task through override, refusal, clearing and an override equal to the default. The
// expected row and entry counts run through the whole sequence.
TEST_F(WorkModeTest, TaskRoutes) {
  std::string p = ProjectWith("M1", "acc");
  std::string t = NewTask(p);
  auto route = [&](const std::string& id) { return Call("WorkModeService.GetTaskRoute", JsonArgs(id)); };
  auto set = [&](const std::string& id, std::string r, double cap) {
    return Call("WorkModeService.SetTaskRoute", JsonArgs(id, r, cap));
  };
  EXPECT_EQ(route(t), R"({"taskId":")" + t + R"(","route":"acc","inherited":true,"default":"acc","budgetCap":0})");

  // A route of its own: one audit row, one trail entry, one event.
  std::string want = R"({"taskId":")" + t + R"(","route":"fast","inherited":false,"default":"acc","budgetCap":2.5})";
  EXPECT_EQ(set(t, "fast", 2.5), want);
  EXPECT_EQ(Audit("task.route"), (std::vector<std::string>{t + "|acc → fast inherited=false"}));
  auto entries = store::ListTrail(st(), ctx_, t);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Kind, "switch");
  EXPECT_EQ((*entries)[0].Conclusion, "路线切换：acc → fast（后续子任务按新路线派发与计预算，FR-I-012）");
  EXPECT_EQ((*entries)[0].Origin.Role, "user");
  // The event carries the entry as stored, so its text must equal the JSON of the trail's own
  // copy.
  EXPECT_EQ(Emitted("trail:entry"), (std::vector<std::string>{json::Write((*entries)[0])}));

  // Refusals leave the task as it was.
  task::Task before = Task(t);
  // Each refused call pairs one bad value with a good one, a cap of 1 here and the route "eco"
  // next. The comparison of the whole task shows that the good half was not stored either.
  EXPECT_EQ(set(t, "slow", 1), R"(error: ZEK_INVALID_ARGUMENT: task: unknown route "slow")");
  EXPECT_EQ(set(t, "eco", -1), "error: ZEK_INVALID_ARGUMENT: budget cap must be >= 0");
  EXPECT_EQ(Task(t), before);

  // Cleared: back to the default, inherited again.
  EXPECT_EQ(set(t, "", 0), R"({"taskId":")" + t + R"(","route":"acc","inherited":true,"default":"acc","budgetCap":0})");
  EXPECT_EQ(Audit("task.route").back(), t + "|fast → acc inherited=true");

  // No change of the effective route: no row, entry or event; an override
  // equal to the default still stops the inheritance.
  Sync();
  // Drops the events of the two route changes above; without this the final check for no events
  // would find those.
  events_->Clear();
  // The cap goes from 0 to 1 while the route stays "acc": the cap is stored, but a change of the
  // cap alone leaves no audit row.
  EXPECT_EQ(set(t, "", 1), R"({"taskId":")" + t + R"(","route":"acc","inherited":true,"default":"acc","budgetCap":1})");
  EXPECT_EQ(set(t, "acc", 1),
            R"({"taskId":")" + t + R"(","route":"acc","inherited":false,"default":"acc","budgetCap":1})");
  EXPECT_EQ(Audit("task.route").size(), 2u);
  // The two entries are those of acc → fast and fast → acc.
  EXPECT_EQ(store::ListTrail(st(), ctx_, t)->size(), 2u);
  EXPECT_TRUE(Emitted("trail:entry").empty());

  // Only in M1 projects, only on independent tasks.
  std::string m0 = NewTask(ProjectWith("M0", "eco"));
  EXPECT_EQ(set(m0, "fast", 0), "error: ZEK_NOT_M1: routes apply to M1 projects only");
  std::string wb = NewTask(p);
  StartWorkflow(wb, "p-1");
  // Setting and reading refuse this task for different reasons: setting stops at the independence
  // check whoever asks, while reading stops at the owner check.
  EXPECT_EQ(set(wb, "fast", 0), "error: ZEK_INVALID_ARGUMENT: P2_USE_WORKBENCH");
  EXPECT_EQ(route(wb), "error: P2_OWNER");
  task::Subtask sub = NewSubtask(t);
  // The subtask's visible task is refused, although t, the task it was made from, took route
  // changes above.
  EXPECT_TRUE(set(sub.VisibleTaskID, "fast", 0)
                  .starts_with("error: ZEK_INVALID_ARGUMENT: This task belongs to a collaboration plan."));
  EXPECT_TRUE(route("nope").starts_with("error: ZEK_NOT_FOUND: "));
}

}  // namespace
}  // namespace zek::app
