/*
 * Drives TaskService through its service table and checks three things: how a TaskView is put
 * together, which changes are refused and in what order, and what the owner check hides. Most
 * tests compare answers as JSON text and then read the store, to see that a refusal changed
 * nothing and an accepted change was kept. The owner tests go from nobody known to a known person
 * by reopening the core midway, and the last test runs two kinds of change on one task from two
 * threads.
 */
#include <string>
#include <thread>
#include <vector>

#include "app/bootstrap.h"
#include "app/fixture_test.h"
#include "app/tasks.h"
#include "context/context.h"
#include "provider/catalog.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/trail_ledger.h"

namespace zek::app {
namespace {

using testutil::ServiceFixture;

// The project's main engine in ChangesAndTheirRefusals, and so the one a task must fall back to
// when it inherits again.
const provider::Binding kSonnet{"anthropic", "sonnet45", "std", "acct-A"};

class TaskServiceTest : public ServiceFixture {
 protected:
  // The call's result as a generic JSON value (null for a failed call).
  json::Value View(std::string_view method, std::string_view args) {
    // A refusal is answered as "error: ..." and is no JSON, so it fails to parse and comes out as
    // null.
    auto v = json::Parse(Call(method, args));
    return v ? *v : json::Value();
  }
  json::Value Get(const std::string& id) { return View("TaskService.Get", "[\"" + id + "\"]"); }

  // The effective binding of a view, written as a Binding.
  static std::string Engine(const json::Value& view) {
    // Decoding and writing again brings the members into the order json::Write uses for a Binding,
    // so two engines can be compared as text. If decoding fails the result is an empty binding,
    // which matches no real engine.
    return json::Write(
        json::Decode<provider::Binding>(json::Write(*view.Get("effective"))).value_or(provider::Binding{}));
  }

  std::vector<std::string> ListedIDs(const std::string& project) {
    std::vector<std::string> ids;
    json::Value list = View("TaskService.List", "[\"" + project + "\"]");
    for (const auto& v : list.Items()) {
      ids.emplace_back(v.GetString("id"));
    }
    return ids;
  }

  // For arguments that are all strings. Calls that also take a flag or an engine build their array
  // by hand.
  std::string Args(std::initializer_list<std::string> parts) { return json::Write(std::vector<std::string>(parts)); }
};

// The project has no main engine and the task none of its own, so the view falls through to the
// default binding, which is chosen from the accounts.
TEST_F(TaskServiceTest, DefaultBindingRules) {
  std::string task = NewTask(NewProject());
  // Builds accounts that differ only in id, health, sign-in state and the pending mark, so that
  // nothing else can decide the choice.
  auto account = [](std::string id, std::string health, std::string_view auth, bool pending = false) {
    provider::Account a;
    a.ID = std::move(id);
    a.Name = a.ID;
    a.Vendor = "anthropic";
    a.Channel = "sub";
    a.Health = std::move(health);
    a.Auth.State = std::string(auth);
    a.Pending = pending;
    return a;
  };
  // The account order matters. With a1 signed out and a2 signed in, a2 is taken; with both
  // unusable, the first, a1, is taken. A pending account is passed over even when it is the only
  // one, which leaves no engine.
  struct Case {
    std::string name;
    std::vector<provider::Account> accounts;
    std::string want_account;  // "" for no engine
  } cases[] = {
      {"first signed out, second usable",
       {account("a1", "ok", provider::kAuthLoggedOut), account("a2", "ok", provider::kAuthLoggedIn)},
       "a2"},
      {"only unusable ones: the first",
       {account("a1", "down", provider::kAuthLoggedIn), account("a2", "ok", provider::kAuthNoCLI)},
       "a1"},
      {"a pending one is never chosen", {account("a1", "ok", provider::kAuthLoggedIn, true)}, ""},
      {"pending skipped before a usable one",
       {account("a1", "ok", provider::kAuthLoggedIn, true), account("a2", "ok", provider::kAuthUnknown)},
       "a2"},
      {"no accounts", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same task serves every case, so the accounts of the case before are removed first;
    // otherwise one of them could be chosen.
    auto old = store::ListAccounts(st(), ctx_);
    ASSERT_TRUE(old);
    for (const auto& a : *old) ASSERT_TRUE(store::DeleteAccount(st(), ctx_, a.ID));
    for (const auto& a : c.accounts) ASSERT_TRUE(store::UpsertAccount(st(), ctx_, a));
    json::Value v = Get(task);
    ASSERT_TRUE(v.IsObject());
    EXPECT_TRUE(v.Get("inherited")->AsBool());
    // The view is marked as defaulted only when an account was found. Without one it still
    // inherits, but its engine is empty.
    EXPECT_EQ(v.Get("defaulted")->AsBool(), !c.want_account.empty());
    EXPECT_EQ(v.Get("effective")->GetString("accountId"), c.want_account);
    // Both sides are tests for emptiness: the model must be missing exactly when no account is
    // expected.
    EXPECT_EQ(v.Get("effective")->GetString("model").empty(), c.want_account.empty());
  }
}

TEST_F(TaskServiceTest, SampleTasksRunOnTheirOwnEngines) {
  // The call must report true; a failed call reads as false and stops the test here.
  ASSERT_EQ(core_->App().SeedSample(ctx_).value_or(false), true);
  auto project = (*store::ListProjects(st(), ctx_))[0];
  auto views = View("TaskService.List", "[\"" + project.ID + "\"]").Items();
  ASSERT_EQ(views.size(), 7u);
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(i + 1);
    auto t = store::GetTask(st(), ctx_, std::string(views[i].GetString("id")));
    ASSERT_TRUE(t);
    // The first, second and fourth sample tasks have engines of their own, and the other four use
    // the project's. The trace counts from 1, so index 3 is printed as 4.
    bool own = i == 0 || i == 1 || i == 3;
    EXPECT_EQ(views[i].Get("inherited")->AsBool(), !own);
    // The sample project has a main engine, so no task has to fall back to the default binding.
    EXPECT_FALSE(views[i].Get("defaulted")->AsBool());
    EXPECT_EQ(Engine(views[i]), json::Write(own ? t->Engine : project.MainEngine));
  }
  EXPECT_GT(views[0].Get("messages")->AsNumber(), 0);
}

// Pins the view's JSON as exact text, because the order of the members is part of what is checked.
// A comparison of parsed values would not notice a change of order.
TEST_F(TaskServiceTest, ViewMembersInOrder) {
  std::string p = NewProject();
  std::string plain = NewTask(p), bench = NewTask(p, "B"), lead = NewTask(p, "L");
  context::Message m;
  m.TaskID = plain;
  m.Role = "user";
  m.Blocks = {context::Block{.Kind = "text", .Text = "hi"}};
  ASSERT_TRUE(store::AppendMessage(st(), ctx_, m));
  StartWorkflow(bench, "");
  task::Subtask sub = NewSubtask(lead);

  auto task_json = [&](const std::string& id) { return json::Write(*store::GetTask(st(), ctx_, id)); };
  // Takes off the outer braces, so that {"a":1} becomes "a":1 and a task's members can be set in
  // the middle of the view's.
  auto inner = [](std::string s) { return s.substr(1, s.size() - 2); };
  // The end of a view where neither project nor accounts supply an engine: the binding is empty,
  // inherited and not defaulted. The number of messages is added by each case: 1 for the task with
  // the message above, 0 for the workbench task.
  const std::string tail = R"(,"effective":{"vendor":"","model":"","speed":"","accountId":""},"inherited":true,)"
                           R"("defaulted":false,"messages":)";
  EXPECT_EQ(Call("TaskService.Get", Args({plain})), "{" + inner(task_json(plain)) + tail + "1}");
  // The two workflow members stand before the task's own. The plain task above has neither of
  // them, not even as null.
  EXPECT_EQ(
      Call("TaskService.Get", Args({bench})),
      R"({"workflowState":"awaiting_authorization","workflowScene":"coding",)" + inner(task_json(bench)) + tail + "0}");
  // The subtask's record comes first here. Only the beginning is compared, up to the end of the
  // task's members.
  std::string visible = Call("TaskService.Get", Args({sub.VisibleTaskID}));
  EXPECT_TRUE(visible.starts_with(R"({"collaboration":)" + json::Write(*store::GetSubtask(st(), ctx_, sub.ID)) + "," +
                                  inner(task_json(sub.VisibleTaskID)) + ","))
      << visible;
}

TEST_F(TaskServiceTest, ChangesAndTheirRefusals) {
  std::string p = NewProject();
  // Gives the inheriting tasks a known engine to return to, instead of one that depends on the
  // accounts.
  ASSERT_TRUE(store::SetProjectMainEngine(st(), ctx_, p, kSonnet));
  std::string t = NewTask(p), bench = NewTask(p, "B"), lead = NewTask(p, "L");
  StartWorkflow(bench, "");
  task::Subtask sub = NewSubtask(lead);
  const std::string engine = R"({"vendor":"openai","model":"gpt56terra","speed":"std","accountId":"acct-C"})";
  const std::string kCollab =
      "ZEK_INVALID_ARGUMENT: This task belongs to a collaboration plan. Use its orchestration controls or create a "
      "new project task.";

  // The cases also pin the order of the checks. Deleting "nope" without confirmation asks for the
  // confirmation, and only with it is the task reported as not found. The last case passes the
  // independence check, as `lead` has no workflow and is no subtask's visible task, and is refused
  // for the visible task of its round.
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"Create", Args({p, " \u3000"}), "error: ZEK_INVALID_ARGUMENT: task title is empty"},
      {"Create", Args({"nope", "T"}), "error: ZEK_NOT_FOUND: store: not found"},
      {"List", Args({"nope"}), "error: ZEK_NOT_FOUND: store: not found"},
      {"Get", Args({"nope"}), "error: ZEK_NOT_FOUND: store: not found"},
      {"Transition", Args({t, "stopped"}),
       "error: ZEK_ILLEGAL_TRANSITION: task: illegal state transition: stopped \u2192 stopped"},
      {"Transition", Args({t, "flying"}), "error: ZEK_INVALID_ARGUMENT: task: unknown state \"flying\""},
      {"Transition", Args({"nope", "running"}), "error: ZEK_NOT_FOUND: store: not found"},
      // Independence is checked before anything else.
      {"Transition", Args({bench, "flying"}), "error: ZEK_INVALID_ARGUMENT: P2_USE_WORKBENCH"},
      {"Transition", Args({sub.VisibleTaskID, "flying"}), "error: " + kCollab},
      {"SwitchEngine", "[\"" + bench + "\"," + engine + "]", "error: ZEK_INVALID_ARGUMENT: P2_USE_WORKBENCH"},
      {"SwitchEngine", "[\"" + sub.VisibleTaskID + "\"," + engine + "]", "error: " + kCollab},
      {"SwitchEngine", "[\"" + t + R"(",{"vendor":"anthropic","model":"gpt56terra","speed":"std"}])",
       "error: ZEK_INVALID_ARGUMENT: model does not belong to vendor"},
      {"RestoreInherit", Args({bench}), "error: ZEK_INVALID_ARGUMENT: P2_USE_WORKBENCH"},
      {"RestoreInherit", Args({sub.VisibleTaskID}), "error: " + kCollab},
      {"Delete", "[\"" + bench + "\",true]", "error: ZEK_INVALID_ARGUMENT: P2_USE_WORKBENCH"},
      {"Delete", "[\"" + sub.VisibleTaskID + "\",true]", "error: " + kCollab},
      {"Delete", "[\"" + t + "\",false]", "error: ZEK_INVALID_ARGUMENT: delete requires explicit confirmation"},
      {"Delete", R"(["nope",false])", "error: ZEK_INVALID_ARGUMENT: delete requires explicit confirmation"},
      {"Delete", R"(["nope",true])", "error: ZEK_NOT_FOUND: store: not found"},
      {"Delete", "[\"" + lead + "\",true]",
       "error: ZEK_INVALID_ARGUMENT: This task owns visible collaboration tasks. Archive it to preserve their plan "
       "and evidence."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("TaskService." + c.method, c.args), c.want) << c.method << " " << c.args;
  }
  // None of the refused transitions moved the task out of its first state.
  EXPECT_EQ(store::GetTask(st(), ctx_, t)->State, "stopped");

  auto created = View("TaskService.Create", Args({p, "  new\u00a0"}));
  EXPECT_EQ(created.GetString("title"), "new");
  EXPECT_EQ(created.GetString("state"), "stopped");

  EXPECT_EQ(View("TaskService.Transition", Args({t, "running"})).GetString("state"), "running");

  // An engine of its own, then the project's again; the own one is kept.
  auto switched = View("TaskService.SwitchEngine", "[\"" + t + "\"," + engine + "]");
  EXPECT_FALSE(switched.Get("inherited")->AsBool());
  EXPECT_EQ(Engine(switched), engine);
  // The detail after the bar is model, speed and account, without the vendor. The refused switches
  // left no row.
  EXPECT_EQ(Audit("task.switch_engine"), (std::vector<std::string>{t + "|gpt56terra/std/acct-C"}));
  auto restored = View("TaskService.RestoreInherit", Args({t}));
  // The effective engine is the project's again, while the check after it finds the task's own
  // binding still in the view's "engine" member.
  EXPECT_TRUE(restored.Get("inherited")->AsBool());
  EXPECT_EQ(Engine(restored), json::Write(kSonnet));
  EXPECT_EQ(
      json::Write(json::Decode<provider::Binding>(json::Write(*restored.Get("engine"))).value_or(provider::Binding{})),
      engine);

  // Deleting keeps the cost rows and leaves one audit row.
  ledger::Entry e;
  // A cost row for the task, stored before the deletion so that its survival can be checked.
  e.ProjectID = p;
  e.TaskID = t;
  e.Tier = std::string(ledger::kTierUnknown);
  ASSERT_TRUE(store::RecordLedger(st(), ctx_, e));
  EXPECT_EQ(Call("TaskService.Delete", "[\"" + t + "\",true]"), "null");
  EXPECT_EQ(Call("TaskService.Get", Args({t})), "error: ZEK_NOT_FOUND: store: not found");
  // The service's Delete writes no audit row itself, so this one comes from the store's side of
  // the deletion. The refused deletions above left none.
  EXPECT_EQ(Audit("task.delete").size(), 1u);
  EXPECT_EQ(store::ListLedgerByTask(st(), ctx_, t)->size(), 1u);
}

// Two rules meet here. Something without an owner is open only while no person is known, and
// something with an owner needs that same person, signed in.
TEST(OwnerAllows, CurrentPersonMustOwnAndBeSignedIn) {
  // The second case is the least obvious: an empty owner does not mean open to everyone, as a
  // signed-in A is refused. In the fourth, the right person without a sign-in is refused too.
  struct Case {
    std::string owner;
    Person now;
    bool allowed;
  } cases[] = {
      {"", {}, true},
      {"", {"A", true}, false},
      {"A", {"A", true}, true},
      {"A", {"A", false}, false},
      {"A", {"B", true}, false},
      {"A", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OwnerAllows(c.owner, c.now), c.allowed) << c.owner << " / " << c.now.ID << " " << c.now.SignedIn;
  }
}

// Three kinds of task stand side by side: one without a workflow, one whose workflow has no owner,
// and one whose workflow belongs to p-1. The rounds added to the first and third show that a
// visible task follows its parent in the owner check.
TEST_F(TaskServiceTest, OwnerCheckHidesAndRefuses) {
  std::string p = NewProject();
  std::string plain = NewTask(p), mine = NewTask(p, "mine"), theirs = NewTask(p, "theirs");
  StartWorkflow(mine, "");
  StartWorkflow(theirs, "p-1");
  task::Subtask theirs_sub = NewSubtask(theirs);
  task::Subtask plain_sub = NewSubtask(plain);

  // Nobody known: the ownerless workflow is open, p-1's hidden and refused,
  // also through its round's visible task.
  EXPECT_EQ(ListedIDs(p), (std::vector<std::string>{plain, mine, plain_sub.VisibleTaskID}));
  EXPECT_EQ(Call("TaskService.Get", Args({theirs})), "error: P2_OWNER");
  EXPECT_EQ(Call("TaskService.Get", Args({theirs_sub.VisibleTaskID})), "error: P2_OWNER");
  // A change answers with the independence refusal and not with P2_OWNER, because ChangeTask asks
  // only whether the task is independent.
  EXPECT_EQ(Call("TaskService.Transition", Args({theirs, "running"})), "error: ZEK_INVALID_ARGUMENT: P2_USE_WORKBENCH");
  EXPECT_TRUE(Call("TaskService.Transition", Args({theirs_sub.VisibleTaskID, "running"}))
                  .starts_with("error: ZEK_INVALID_ARGUMENT: This task belongs to a collaboration plan."));
  // The checks by round and by subtask are called directly here, to look at the error value itself
  // and not at the text a page would get.
  EXPECT_TRUE(Is(ErrOf(WorkbenchRunOwner(*core_, ctx_, theirs_sub.RunID)), ErrOwner));
  EXPECT_TRUE(Is(ErrOf(WorkbenchSubtaskOwner(*core_, ctx_, theirs_sub.ID)), ErrOwner));
  EXPECT_TRUE(WorkbenchSubtaskOwner(*core_, ctx_, plain_sub.ID));
  // An unknown id must stay "not found" and not turn into an owner refusal.
  EXPECT_TRUE(Is(ErrOf(WorkbenchRunOwner(*core_, ctx_, "nope")), store::kNotFound));
  EXPECT_TRUE(Is(ErrOf(WorkbenchSubtaskOwner(*core_, ctx_, "nope")), store::kNotFound));

  // Once the agent knows p-1 (not signed in), the ownerless workflow closes
  // and p-1's stays closed; tasks without a workflow stay open.
  ReopenKnowing("p-1");
  // Compared with the list above only `mine` has gone: its workflow's owner is empty and a person
  // is now known.
  EXPECT_EQ(ListedIDs(p), (std::vector<std::string>{plain, plain_sub.VisibleTaskID}));
  EXPECT_EQ(Call("TaskService.Get", Args({mine})), "error: P2_OWNER");
  EXPECT_EQ(Call("TaskService.Get", Args({theirs})), "error: P2_OWNER");
}

// The two threads change different fields of one stored task, the state and the engine. Each save
// writes the whole task, so without one lock around read and save a thread could put back the
// other's older value. The end state must hold the last accepted change of both.
TEST_F(TaskServiceTest, ConcurrentChangesKeepTheLastOfEach) {
  std::string p = NewProject();
  std::string t = NewTask(p);
  const std::vector<std::string> engines = {
      R"({"vendor":"openai","model":"gpt56terra","speed":"std","accountId":"x"})",
      R"({"vendor":"anthropic","model":"sonnet45","speed":"std","accountId":"y"})",
  };
  constexpr int kRounds = 40;
  // Each string is written by one thread and read only after both joins, so neither needs a lock.
  std::string last_state, last_engine;
  std::thread states([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The task starts out stopped, so beginning with "running" keeps each step a legal
      // transition. The last step, 39, is odd and asks for "stopped".
      std::string to = i % 2 == 0 ? "running" : "stopped";
      // A view starts with a brace and a refusal with "error: ", so only accepted changes are
      // remembered.
      if (Call("TaskService.Transition", Args({t, to})).starts_with("{")) last_state = to;
    }
  });
  std::thread switches([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Step 39 picks index 1, so the switches end on the second engine.
      const std::string& b = engines[i % 2];
      if (Call("TaskService.SwitchEngine", "[\"" + t + "\"," + b + "]").starts_with("{")) last_engine = b;
    }
  });
  states.join();
  switches.join();
  auto stored = store::GetTask(st(), ctx_, t);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, last_state);
  // The engine strings above are spelled with the members in the order json::Write uses, which
  // lets them be compared as text.
  EXPECT_EQ(json::Write(stored->Engine), last_engine);
  // A switch also ends the inheritance, and no save of a state change may bring it back.
  EXPECT_FALSE(stored->Inherit);
}

}  // namespace
}  // namespace zek::app
