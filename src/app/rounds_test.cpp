/*
 * Checks the configuration, write policy, call gate and evidence round against a fixture's core
 * and store, with a scripted engine answering the model calls. RoundHooksTest lays the common
 * ground: a subscription and an "api" account, an M1 project, and a task whose workflow works
 * under a grant. EvidenceRoundTest builds on it and runs whole rounds. Both attach the fake engine
 * at the start of each test, then look at the stored actions and runs as well as the returned
 * value, because a repeated step depends on what was left in the store.
 */
#include "app/rounds.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/fixture_test.h"
#include "app/hooks.h"
#include "app/workbench.h"
#include "decision/decision.h"
#include "engine/demo.h"
#include "engine/fake.h"
#include "orchestrator/pool.h"
#include "platform/oserror.h"
#include "provider/catalog.h"
#include "store/accounts.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/workflows.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testutil::ServiceFixture;
using zek::testing::WriteFile;

// Names the "api" account that SetUp adds. It is given to the project and is also the workflow's
// own binding, so calls on it pass the scope check unless a case disturbs something else.
const provider::Binding kLead{"anthropic", "sonnet45", "std", "acct-api"};

// The demo engine with a plan a workbench round may run: two research
// items, no check command, nothing written.
engine::Outcome ResearchScript(const engine::FakeCall& call) {
  // Only the planning call is replaced; workers and the closing call still get the demo engine's
  // answers.
  if (!call.Input.Tag.starts_with("lead:plan")) return engine::DemoScript(call);
  engine::CallResult r;
  // Two subtasks make a full round four calls: the plan, one for each worker and the closing. The
  // call limits chosen in the tests below count on this.
  r.Text = R"(```json
{"subtasks":[{"id":"s1","title":"facts","input":"list the facts","expected":"facts","budget_cap":1,"timeout_sec":60},
{"id":"s2","title":"doubts","input":"find counterexamples","expected":"doubts","budget_cap":1,"timeout_sec":60}]}
```)";
  return {std::move(r), {}};
}

// An empty string stands for success, so a table can hold the wanted error as text and compare
// both outcomes in one line.
template <typename T>
std::string Text(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

// ---------------------------------------------------------------- decision model

class DecisionHookTest : public ServiceFixture {};

TEST_F(DecisionHookTest, StatusAndDecisionFollowTheFile) {
  const std::string own = DataDir() + "/tessly.json";
  const std::string elsewhere = tmp_ / "elsewhere.json";
  // The / binds tighter than the +, so each path is joined before it enters the text. Nothing is
  // escaped here, so the temporary directory's name must hold no quote or backslash.
  auto config = [&](std::string device, std::string checkpoint) {
    return R"({"python":")" + tmp_ / "python" + R"(","script":")" + tmp_ / "script.py" + R"(","source":")" +
           tmp_ / "source" + R"(","checkpoint":")" + checkpoint + R"(","device":")" + device + R"("})";
  };
  // The "weights" file is left out on purpose: the first configuration written below then names a
  // checkpoint that does not exist.
  for (const char* f : {"python", "script.py", "source"}) WriteFile(tmp_ / f, "");
  const std::vector<orchestrator::Choice> choices{{"c0", "a"}, {"c1", "b"}};

  // Nothing configured: the rules decide.
  EXPECT_EQ(TesslyStatus(*core_), "rules");
  EXPECT_TRUE(Is(ErrOf(TesslyDecision(*core_, ctx_, "q", choices)), orchestrator::ErrDecisionNotConfigured));

  // A file the options name must exist.
  opts_.TesslyConfig = elsewhere;
  // Changed options reach the core by reopening it. Changed file contents need no such step, which
  // the writes further down rely on.
  Reopen();
  EXPECT_EQ(TesslyStatus(*core_), "invalid");
  auto missing = TesslyDecision(*core_, ctx_, "q", choices);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
  // The two kinds of missing file must stay apart, or the rules would quietly decide in place of a
  // model that was asked for by name.
  EXPECT_FALSE(Is(missing.error(), orchestrator::ErrDecisionNotConfigured));

  // Read afresh on every call.
  WriteFile(elsewhere, config("cuda:0", tmp_ / "weights"));
  EXPECT_EQ(TesslyStatus(*core_), "invalid");  // the checkpoint is missing
  WriteFile(tmp_ / "weights", "w");
  EXPECT_EQ(TesslyStatus(*core_), "tessly-cuda:0");
  // With the name cleared, the data directory counts again. It holds no file yet, so the answer is
  // "rules" although elsewhere.json still exists and reads well.
  opts_.TesslyConfig.clear();
  Reopen();
  EXPECT_EQ(TesslyStatus(*core_), "rules");

  struct Case {
    std::string text, want_status, want_error;
  } cases[] = {
      {config("cpu", tmp_ / "weights"), "tessly-cpu", ""},
      {config("gpu", tmp_ / "weights"), "invalid", "Tessly device must be cpu or cuda:0"},
      {config("cpu", "weights"), "invalid", "Tessly paths must be absolute"},
      {"{", "invalid", "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(own, c.text);
    EXPECT_EQ(TesslyStatus(*core_), c.want_status);
    // The valid configuration names empty files as its python and script, so the decision is tried
    // only where reading the file must already fail.
    if (c.want_error.empty()) continue;
    std::string got = Text(TesslyDecision(*core_, ctx_, "q", choices));
    EXPECT_NE(got.find(c.want_error), std::string::npos) << got;
  }
}

// ---------------------------------------------------------------- write policy

class WriteScopeTest : public ServiceFixture {};

TEST_F(WriteScopeTest, PolicyRules) {
  // The capital letter matters: a later case uses "root" to show that names differing only in case
  // are different roots.
  const std::string root = tmp_ / "Root";
  auto p = store::CreateProject(st(), ctx_, "P", root, {});
  ASSERT_TRUE(p);
  const std::string file = DataDir() + "/m1-write-policy.json";
  // The "note" member shows that a member the policy does not know is no error. The root is quoted
  // by json::Write, while paths is pasted in as raw JSON, so that a case can pass null.
  auto policy = [&](std::string root_text, std::string paths) {
    return R"({"note":1,"projects":{")" + p->ID + R"(":{"root":)" + json::Write(root_text) + R"(,"paths":)" + paths +
           "}}}";
  };
  // A policy padded with blanks to exactly n bytes.
  auto padded = [&](size_t n) {
    std::string text = policy(root, R"(["a.txt"])");
    // The blanks go in front of the last brace, where JSON allows them, so the text stays valid at
    // any size. n must not be below the text's own length, or the unsigned subtraction wraps
    // round.
    text.insert(text.size() - 1, std::string(n - text.size(), ' '));
    return text;
  };

  EXPECT_EQ(M1WriteScope(*core_, ctx_, *p), std::vector<std::string>{});  // no file

  // When want_error is set, want is not looked at. The two padded cases sit on either side of the
  // limit: 65,536 bytes are read and 65,537 refused.
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
    std::string want_error;  // a part of the failure's text
  } cases[] = {
      {"listed as given", policy(root, R"(["b/c.go","a.txt","a.txt"])"), {"b/c.go", "a.txt", "a.txt"}, ""},
      {"roots equal once cleaned", policy(root + "/./x/..//", R"(["a.txt"])"), {"a.txt"}, ""},
      {"no paths", policy(root, "null"), {}, ""},
      {"another project only", R"({"projects":{"other":{"root":"/x","paths":["a"]}}})", {}, ""},
      {"exactly the limit", padded(65536), {"a.txt"}, ""},
      {"one byte over", padded(65537), {}, "write policy too large"},
      {"letter case differs",
       policy(tmp_ / "root", R"(["a.txt"])"),
       {},
       "write policy root differs from project " + p->ID},
      {"relative root", policy("Root", R"(["a.txt"])"), {}, "write policy root differs from project " + p->ID},
      {"parent segment", policy(root, R"(["a.txt","../x"])"), {}, "traversal"},
      {"drive name", policy(root, R"(["C:/x"])"), {}, "invalid relative write path"},
      {"not JSON", "{", {}, "JSON"},
      {"not an object", "[]", {}, "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the file under the same open core, so a policy kept from an earlier call
    // would show up as a wrong result.
    WriteFile(file, c.text);
    auto got = M1WriteScope(*core_, ctx_, *p);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // Only a part is compared, because the rest of a text may come from the JSON reader or the
      // path check and can carry details of its own.
      EXPECT_NE(got.error().Text().find(c.want_error), std::string::npos) << got.error().Text();
    }
  }
}

// ---------------------------------------------------------------- round calls of workbench tasks

class RoundHooksTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // Must come first: the temporary directory and the store used below belong to the base
    // fixture.
    ServiceFixture::SetUp();
    root_ = tmp_ / "root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    AddAccount("acct-sub", "sub", 0);
    AddAccount("acct-api", "api", 1);
  }

  void AddAccount(std::string id, std::string channel, int64_t order) {
    provider::Account a;
    a.ID = std::move(id);
    // Taken from a.ID, because id has already been moved from.
    a.Name = a.ID;
    a.Vendor = "anthropic";
    a.Channel = std::move(channel);
    a.Order = order;
    ASSERT_TRUE(store::UpsertAccount(st(), ctx_, a));
  }

  // The models a workflow of an M1 project is given: the pool's "api"
  // candidates at speed "std" (with `sub`, the subscription account's too).
  json::List<provider::Binding> ApiModels(bool sub = false) {
    // The pool is built from the accounts now in the store, so the accounts must be added first.
    // The result goes into Scope.Models and thereby under the grant.
    auto accounts = store::ListAccounts(st(), ctx_);
    auto models = core_->Catalog().Models();
    EXPECT_TRUE(accounts && models);
    json::List<provider::Binding> out = json::List<provider::Binding>::Empty();
    for (auto& c : orchestrator::Candidates({accounts->begin(), accounts->end()}, *models)) {
      if (c.Channel != provider::kChannelAPI && !sub) continue;
      c.Binding.Speed = std::string(provider::kSpeedStd);
      out.push_back(c.Binding);
    }
    return out;
  }

  std::string NewM1Project() {
    auto p = store::CreateProjectWithMode(st(), ctx_, "P", root_, kLead, "M1", "eco", 4);
    EXPECT_TRUE(p) << p.error().Text();
    // On failure the expectation is recorded and an empty id returned, so the caller goes on and
    // fails at its next store call instead of reading a missing project.
    return p ? p->ID : "";
  }

  // A task of a new M1 project whose workflow works under a grant of its
  // scope; `shape` changes the snapshot before the grant is given.
  std::string WorkingTask(int64_t max_calls, const std::function<void(workflow::Snapshot&)>& shape = {}) {
    std::string task = NewTask(NewM1Project());
    auto models = ApiModels();
    // Revision 0 is the base because the task has no workflow yet; the callback fills in the first
    // snapshot.
    auto s = store::MutateWorkflow(st(), ctx_, task, 0, "start", "start", "fp", [&](workflow::Snapshot& snap) {
      snap.Protocol = 2;
      snap.TaskID = task;
      snap.Scene = "knowledge";
      snap.Goal = "find the facts";
      snap.State = std::string(workflow::kWorking);
      snap.WorkMode = "M1";
      snap.Root = root_;
      snap.Binding = kLead;
      snap.Scope.Models = models;
      snap.Scope.MaxCalls = max_calls;
      if (shape) shape(snap);
      // Has to be the last assignment. The grant covers the scope as it is at this moment, shape's
      // changes included; altering a hashed field afterwards would make every call fail with
      // P2_SCOPE.
      snap.Grant = workflow::Grant{snap.ScopeHash(), false};
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().Text();
    return task;
  }

  void Mutate(const std::string& task, const std::function<void(workflow::Snapshot&)>& change) {
    auto now = store::Workflow(st(), ctx_, task);
    ASSERT_TRUE(now);
    // The revision just read is the base of the change and also part of its name, so two changes
    // in a row do not share one. The grant is not renewed, which is how a test makes it stale.
    ASSERT_TRUE(store::MutateWorkflow(st(), ctx_, task, now->Revision, "change-" + std::to_string(now->Revision),
                                      "change", "fp", [&](workflow::Snapshot& s) {
                                        change(s);
                                        return Ok();
                                      }));
  }

  workflow::Snapshot Snapshot(const std::string& task) {
    // A failed read gives a default snapshot, so a lost workflow shows up as a failed expectation
    // and not as a crash.
    return store::Workflow(st(), ctx_, task).value_or(workflow::Snapshot{});
  }
  task::Task Task(const std::string& id) { return store::GetTask(st(), ctx_, id).value_or(task::Task{}); }

  Status Before(const std::string& task, const provider::Binding& b, std::string_view call) {
    return WorkflowBeforeCall(*core_, ctx_, Task(task), b, call);
  }

  // "id|kind|state" of the task's actions, in the order begun.
  std::vector<std::string> Actions(const std::string& task) {
    std::vector<std::string> out;
    auto all = store::WorkflowActions(st(), ctx_, task);
    EXPECT_TRUE(all);
    for (const auto& a : all.value_or(json::List<store::WorkflowAction>{})) {
      out.push_back(a.ID + "|" + a.Kind + "|" + a.State);
    }
    return out;
  }
  store::WorkflowAction Action(const std::string& task, const std::string& id) {
    auto all = store::WorkflowActions(st(), ctx_, task);
    for (const auto& a : all.value_or(json::List<store::WorkflowAction>{})) {
      if (a.ID == id) return a;
    }
    // The failure is recorded here, and the empty action returned lets the caller's own comparison
    // fail without reading past the list.
    ADD_FAILURE() << "no action " << id;
    return {};
  }

  // The vendor CLI engine kind, with rounds answered by `script` at once.
  std::shared_ptr<engine::FakeRunner> AttachEngine(engine::ScriptFunc script = ResearchScript) {
    auto fake = std::make_shared<engine::FakeRunner>(std::move(script));
    // One fake is both the registered engine and the orchestrator's runner, so the calls of a
    // round land in the Snapshot() that tests read through the returned pointer.
    core_->AttachEngine(std::string(kEngineCLI), fake, {"anthropic"}, events_);
    core_->Orch().SetRunner(fake);
    table_ = NewServiceTable(core_);
    return fake;
  }

  std::string root_;
};

TEST_F(RoundHooksTest, BeforeCallChecksInOrder) {
  AttachEngine();
  const provider::Binding fast{"anthropic", "sonnet45", "fast", "acct-api"};
  const provider::Binding other_account{"anthropic", "sonnet45", "std", "acct-other"};
  const provider::Binding sub{"anthropic", "sonnet45", "std", "acct-sub"};
  const provider::Binding scope_model = ApiModels().back();
  // If the two models were the same, the "a model of the scope" case would pass through the
  // workflow's own binding and prove nothing about the list.
  ASSERT_NE(scope_model.Model, kLead.Model);
  using Shape = std::function<void(workflow::Snapshot&)>;
  // Empty functions are skipped, so a case sets only the stage it disturbs. An empty want means
  // that the call is allowed.
  struct Case {
    std::string name;
    Shape shape;                                     // before the grant
    Shape after;                                     // after the grant
    std::function<void(const task::Task&)> project;  // a change of the project
    provider::Binding binding;
    std::string want;
  } cases[] = {
      {"the workflow's own engine", {}, {}, {}, kLead, ""},
      {"another speed of it", {}, {}, {}, fast, ""},
      {"a model of the scope", {}, {}, {}, scope_model, ""},
      {"owner changed", {}, [](auto& s) { s.Owner = "p-9"; }, {}, kLead, "P2_OWNER"},
      {"not working", {}, [](auto& s) { s.State = "review"; }, {}, kLead, "P2_SCOPE"},
      {"no grant", {}, [](auto& s) { s.Grant.reset(); }, {}, kLead, "P2_SCOPE"},
      {"scope changed since the grant", {}, [](auto& s) { s.Goal += "!"; }, {}, kLead, "P2_SCOPE"},
      {"an account outside the scope", {}, {}, {}, other_account, "P2_SCOPE"},
      {"a subscription account", [&](auto& s) { s.Scope.Models.push_back(sub); }, {}, {}, sub, "P2_SCOPE"},
      {"project root moved",
       {},
       {},
       [&](const task::Task& t) {
         auto p = store::GetProject(st(), ctx_, t.ProjectID);
         // The first directory is removed and another added, so the project's root no longer
         // equals the one in the snapshot, which is left as it was.
         ASSERT_TRUE(store::RemoveProjectDir(st(), ctx_, p->ID, p->Dirs.front().ID));
         ASSERT_TRUE(store::AddProjectDir(st(), ctx_, p->ID, tmp_ / "elsewhere", ""));
       },
       kLead,
       "P2_SCOPE"},
      {"project back in M0",
       {},
       {},
       [&](const task::Task& t) {
         // Only the project changes mode; the workflow's snapshot still says M1, and that
         // difference is what is refused.
         ASSERT_TRUE(store::SetProjectWorkMode(st(), ctx_, t.ProjectID, "M0", "eco", 4, 0, 0));
       },
       kLead,
       "P2_SCOPE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a project and task of its own, so no action carries over. The stages run in a
    // fixed order: shape is covered by the grant, after is not, and project leaves the workflow
    // alone.
    std::string task = WorkingTask(8, c.shape);
    if (c.after) Mutate(task, c.after);
    if (c.project) c.project(Task(task));
    EXPECT_EQ(Text(Before(task, c.binding, "lead:plan:r1")), c.want);
    std::vector<std::string> want_actions;
    // An allowed call leaves one action, still running because nothing has finished it. A refused
    // call must leave none, or refusals would use up the limit.
    if (c.want.empty()) want_actions.push_back(M1CallActionID("lead:plan:r1") + "|model|running");
    EXPECT_EQ(Actions(task), want_actions);
  }

  // A task without workflow: allowed, nothing recorded.
  std::string plain = NewTask(NewM1Project());
  // The account is in no scope and not even in the store, yet the call passes: without a workflow
  // the hook returns before its first check.
  EXPECT_TRUE(Before(plain, other_account, "x"));
  WorkflowAfterCall(*core_, ctx_, Task(plain), "x", {}, {});
  EXPECT_TRUE(Actions(plain).empty());
}

TEST_F(RoundHooksTest, CallLimitAndRecords) {
  AttachEngine();
  std::string task = WorkingTask(2);
  const provider::Binding scope_model = ApiModels().back();

  EXPECT_EQ(Text(Before(task, kLead, "s1:attempt:1")), "");
  EXPECT_EQ(Text(Before(task, kLead, "s1:attempt:1")), "P2_CALL_LIMIT");  // the same call again
  // This model is in the scope, so the scope check lets it through. The refusal comes from the
  // store, where the same call id was begun with the fingerprint of another binding.
  EXPECT_EQ(Text(Before(task, scope_model, "s1:attempt:1")), "P2_CONFLICT");
  // Begins although two refusals came in between: only begun actions take a place, so this one
  // takes the second of 2 and the next new id is refused.
  EXPECT_EQ(Text(Before(task, kLead, "s2:attempt:1")), "");
  EXPECT_EQ(Text(Before(task, kLead, "s3:attempt:1")), "P2_CALL_LIMIT");
  // The model step's own calls count against the same limit.
  EXPECT_TRUE(
      Is(ErrOf(store::BeginWorkflowAction(st(), ctx_, task, "model-1-0", "model", "fp", 2)), store::kCallLimit));

  engine::CallResult r;
  r.Usage.Known = true;
  r.Usage.InputTokens = 12;
  r.Usage.OutputTokens = 34;
  r.Elapsed = std::chrono::milliseconds(1500);
  WorkflowAfterCall(*core_, ctx_, Task(task), "s1:attempt:1", r, {});
  // A set error decides the failed state; the empty result is still stored as a receipt with no
  // usage.
  WorkflowAfterCall(*core_, ctx_, Task(task), "s2:attempt:1", {}, Error("boom"));
  WorkflowAfterCall(*core_, ctx_, Task(task), "never begun", r, {});  // ignored
  // Two entries also show that finishing an id that was never begun adds no action.
  EXPECT_EQ(Actions(task), (std::vector<std::string>{M1CallActionID("s1:attempt:1") + "|model|succeeded",
                                                     M1CallActionID("s2:attempt:1") + "|model|failed"}));
  // Compared as text, so usage and elapsed time must both come back exactly as the codec writes
  // them.
  EXPECT_EQ(Action(task, M1CallActionID("s1:attempt:1")).Receipt, json::Write(CallReceipt{r.Usage, r.Elapsed}));
  EXPECT_EQ(M1CallActionID("s1:attempt:1"), "m1call-" + workflow::ResultHash(std::string("s1:attempt:1")));
}

TEST_F(RoundHooksTest, ConcurrentCallsNeverPassTheLimit) {
  AttachEngine();
  // Eight threads with four tries each make 32 distinct call ids. Five may begin, so 27 must be
  // refused for the limit and for no other reason.
  constexpr int kLimit = 5, kThreads = 8, kEach = 4;
  std::string task = WorkingTask(kLimit);
  // Read once before the threads start; they only read it afterwards.
  task::Task t = Task(task);
  std::atomic<int> allowed{0}, limited{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it. The rest is held by reference, which works
    // because all threads are joined before these locals go away.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        auto st =
            WorkflowBeforeCall(*core_, Ctx(), t, kLead, "s" + std::to_string(i) + ":attempt:" + std::to_string(k));
        if (st) {
          ++allowed;
        } else if (Is(st.error(), store::kCallLimit)) {
          ++limited;
        } else {
          // Contention must not leak out as a store error: a racing call either begins or meets
          // the limit.
          ADD_FAILURE() << st.error().Text();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), kLimit);
  EXPECT_EQ(limited.load(), kThreads * kEach - kLimit);
  // The counters show what the callers were told, this what was stored; a lost or doubled action
  // would make the two differ.
  EXPECT_EQ(Actions(task).size(), static_cast<size_t>(kLimit));
}

TEST_F(RoundHooksTest, RoundsOfTasksWithoutWorkflowPassUnrecorded) {
  auto fake = AttachEngine();
  std::string task = NewTask(NewM1Project());
  auto run = core_->Orch().StartRound(ctx_, task, "look around");
  ASSERT_TRUE(run) << run.error().Text();
  // StartRound returns while the round is still going, so the stored run and the engine's calls
  // are read only after this wait.
  core_->Orch().Wait();
  EXPECT_EQ(store::GetRun(st(), ctx_, run->ID)->State, "done");
  // Shows that the engine was really called, so the empty list of actions below does not come from
  // a round that did nothing.
  EXPECT_GE(fake->Snapshot().size(), 3u);  // plan, workers, closing
  EXPECT_TRUE(Actions(task).empty());
}

TEST_F(RoundHooksTest, WorkflowRoundIsConfinedAndRecorded) {
  // The subscription account came into the scope (its channel changed
  // after the authorization, say) and is the cheapest of the pool: the
  // workers sent there are refused, the lead's calls are recorded.
  auto fake = AttachEngine();
  // The subscription account's models enter before the grant, so scope and grant both accept them
  // and only the channel check can refuse.
  std::string task = WorkingTask(8, [&](workflow::Snapshot& s) { s.Scope.Models = ApiModels(true); });
  auto run = core_->Orch().StartRound(ctx_, task, "look around");
  ASSERT_TRUE(run) << run.error().Text();
  core_->Orch().Wait();
  auto subs = store::ListSubtasks(st(), ctx_, run->ID);
  ASSERT_TRUE(subs);
  int refused = 0;
  for (const auto& s : *subs) {
    // The lead's own entries are passed over; they ran on the "api" account and did not fail.
    if (s.Role != task::kRoleWorker) continue;
    EXPECT_EQ(s.Binding.AccountID, "acct-sub");
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.FailureKind, "tool");
    EXPECT_EQ(s.FailureMsg, "P2_SCOPE");
    ++refused;
  }
  // One for each subtask of ResearchScript, which guards against a loop that found no worker at
  // all.
  EXPECT_EQ(refused, 2);
  // The refusal comes before the engine is run, so no call on the subscription account may reach
  // the fake.
  for (const auto& call : fake->Snapshot()) EXPECT_EQ(call.Binding.AccountID, "acct-api") << call.Input.Tag;
  // The refused workers left no action, so only the plan and the closing are listed, in the order
  // they were begun.
  EXPECT_EQ(Actions(task), (std::vector<std::string>{M1CallActionID("lead:plan:" + run->ID) + "|model|succeeded",
                                                     M1CallActionID("lead:close:" + run->ID) + "|model|succeeded"}));
}

// ---------------------------------------------------------------- the evidence round

class EvidenceRoundTest : public RoundHooksTest {
 protected:
  Result<std::string> M1(const std::string& task, std::string_view prompt, const Ctx& ctx = Ctx()) {
    // The snapshot is read anew for each call, as a repeated step would do. Recording actions does
    // not raise the revision, so a repeat meets the same round action.
    return WorkbenchM1(*core_, ctx, prompt, Snapshot(task));
  }
  std::string RoundAction(const std::string& task) { return M1RoundActionID(Snapshot(task).Revision); }
};

TEST_F(EvidenceRoundTest, SummaryOnceARevision) {
  auto fake = AttachEngine();
  std::string task = WorkingTask(8);
  auto summary = M1(task, "the model step's prompt");
  ASSERT_TRUE(summary) << summary.error().Text();

  auto runs = store::ListRuns(st(), ctx_, task);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  const task::Run& run = (*runs)[0];
  EXPECT_EQ(run.State, "done");
  EXPECT_EQ(*summary, run.Summary);
  EXPECT_EQ(run.Prompt, std::string(kEvidenceInstruction) + "\nthe model step's prompt");
  std::vector<std::string> want{RoundAction(task) + "|orchestration|succeeded"};
  for (const auto& call : fake->Snapshot()) {
    // A lead call's id is its tag alone, while a worker's id carries the attempt as well; the
    // actions are stored under hashes of these ids.
    std::string id = call.Input.Tag.starts_with("lead:") ? call.Input.Tag : call.Input.Tag + ":attempt:1";
    EXPECT_EQ(Action(task, M1CallActionID(id)).State, "succeeded") << id;
  }
  // One action for the round and one for each engine call: with four calls that makes five, so
  // nothing ran unrecorded.
  EXPECT_EQ(Actions(task).size(), 1 + fake->Snapshot().size());
  EXPECT_EQ(Action(task, RoundAction(task)).Receipt, json::Write(RoundReceipt{run.ID, run.Summary, ""}));

  // The same step again takes the stored summary and starts no round.
  EXPECT_EQ(M1(task, "the model step's prompt").value_or("?"), *summary);
  EXPECT_EQ(store::ListRuns(st(), ctx_, task)->size(), 1u);
  // The revision already has an action under the first prompt's hash, so another prompt is refused
  // and not answered with the old summary.
  EXPECT_EQ(Text(M1(task, "another prompt")), "P2_CONFLICT");
}

TEST_F(EvidenceRoundTest, OutcomesOfTheRound) {
  // The script holds these two by reference, so each case must set them before its round starts.
  // M1 returns only once the run is terminal, so the next case can change them.
  std::string closing;
  bool bad_plan = false;
  AttachEngine([&](const engine::FakeCall& call) -> engine::Outcome {
    if (call.Input.Tag.starts_with("lead:close")) return {engine::CallResult{.Text = closing}, {}};
    // A plan that holds no JSON makes the whole round fail, which is the easiest way to a run that
    // ends in a state other than done.
    if (bad_plan && call.Input.Tag.starts_with("lead:plan")) return {engine::CallResult{.Text = "no plan"}, {}};
    return ResearchScript(call);
  });
  struct Case {
    std::string name;
    size_t summary;
    bool bad_plan;
    std::string want_error, want_state;
  } cases[] = {
      {"summary at the limit", 65536, false, "", "succeeded"},
      {"summary over the limit", 65537, false, "P2_CONTEXT_LIMIT", "succeeded"},
      {"round failed", 10, true, "P2_M1_FAILED", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    closing = std::string(c.summary, 'x');
    bad_plan = c.bad_plan;
    std::string task = WorkingTask(8);
    auto got = M1(task, "p");
    EXPECT_EQ(Text(got), c.want_error);
    if (got) {
      EXPECT_EQ(*got, closing);
    }
    auto action = Action(task, RoundAction(task));
    EXPECT_EQ(action.State, c.want_state);
    auto receipt = json::Decode<RoundReceipt>(action.Receipt);
    ASSERT_TRUE(receipt);
    // The receipt must lead back to the run even when the round failed, so that the stored failure
    // can be traced to it.
    auto run = store::GetRun(st(), ctx_, receipt->RunID);
    ASSERT_TRUE(run);
    EXPECT_EQ(receipt->Failure, run->Failure);
    // Repeated: the stored outcome, never a second round.
    std::string again = Text(M1(task, "p"));
    // A succeeded action answers as before, the refusal of a summary that is too long included. A
    // failed one changes its answer: P2_M1_FAILED the first time, P2_M1_INTERRUPTED from then on.
    EXPECT_EQ(again, c.want_state == "succeeded" ? c.want_error : "P2_M1_INTERRUPTED");
    EXPECT_EQ(store::ListRuns(st(), ctx_, task)->size(), 1u);
  }
}

TEST_F(EvidenceRoundTest, RoundThatCannotStart) {
  AttachEngine();
  std::string task = WorkingTask(8);
  // The switch comes after the grant, so the workflow still looks fit to run and it is StartRound
  // that refuses.
  ASSERT_TRUE(store::SetProjectWorkMode(st(), ctx_, Task(task).ProjectID, "M0", "eco", 4, 0, 0));
  auto got = M1(task, "p");
  ASSERT_FALSE(got);
  // The caller gets the orchestrator's own error, while the receipt below stores the workbench
  // code made from it.
  EXPECT_TRUE(Is(got.error(), orchestrator::ErrNotM1));
  auto action = Action(task, RoundAction(task));
  EXPECT_EQ(action.State, "failed");
  EXPECT_EQ(action.Receipt, R"({"error":"P2_EXECUTION_FAILED:other"})");
  // The failed start used up this revision's only round: a repeat does not try again, even though
  // no run was ever created.
  EXPECT_EQ(Text(M1(task, "p")), "P2_M1_INTERRUPTED");
}

TEST_F(EvidenceRoundTest, RoundUsingUpTheLimit) {
  AttachEngine();
  // The round's own "orchestration" action takes none of the three places; otherwise the second
  // worker would already have been refused.
  std::string task = WorkingTask(3);  // plan and two workers; the closing is refused
  EXPECT_EQ(Text(M1(task, "p")), "P2_M1_FAILED");
  auto runs = store::ListRuns(st(), ctx_, task);
  ASSERT_TRUE(runs && runs->size() == 1);
  EXPECT_EQ((*runs)[0].State, "failed");
  // The run keeps the reason, while the step's answer is only the general P2_M1_FAILED.
  EXPECT_NE((*runs)[0].Failure.find("P2_CALL_LIMIT"), std::string::npos) << (*runs)[0].Failure;
  // The model step's own call finds the limit used up.
  EXPECT_TRUE(
      Is(ErrOf(store::BeginWorkflowAction(st(), ctx_, task, "model-1-0", "model", "fp", 3)), store::kCallLimit));
}

TEST_F(EvidenceRoundTest, CancelledWaitStopsTheRound) {
  zek::testing::Notification planning;
  // The planning call blocks until its own context ends, so the round cannot finish by itself.
  // Only stopping the round lets it return.
  AttachEngine([&](const engine::FakeCall& call) -> engine::Outcome {
    planning.Notify();
    call.Ctx.Wait();
    return {{}, call.Ctx.Err()};
  });
  std::string task = WorkingTask(8);
  auto [ctx, cancel] = WithCancel(Ctx());
  Result<std::string> got;
  // The thread gets its own copy of ctx but writes got by reference, so got may be read only after
  // the join.
  std::thread step([&, ctx = ctx] { got = M1(task, "p", ctx); });
  // Cancelling before the planning call is under way could end the step before any round exists;
  // waiting makes sure that there is a round to stop.
  planning.Wait();
  cancel();
  step.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kCanceled));

  auto runs = store::ListRuns(st(), ctx_, task);
  ASSERT_TRUE(runs && runs->size() == 1);
  const task::Run& run = (*runs)[0];
  // There is no wait for the orchestrator here: the run must already be stored as cancelled when
  // the step returns.
  EXPECT_EQ(run.State, "cancelled");
  auto action = Action(task, RoundAction(task));
  EXPECT_EQ(action.State, "failed");
  EXPECT_EQ(action.Receipt, R"({"error":"P2_INTERRUPTED","runId":")" + run.ID + R"("})");
  // The interrupted call is recorded too, because WorkflowAfterCall finishes it on a context that
  // the cancellation does not touch.
  EXPECT_EQ(Action(task, M1CallActionID("lead:plan:" + run.ID)).State, "failed");
}

TEST(WorkbenchError, CodesAndKinds) {
  // The P2_ and ZEK_POLICY_ codes come back unchanged. Other errors are reduced to a kind behind
  // P2_EXECUTION_FAILED, so their original text, such as "something else", does not appear in the
  // result.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error("P2_SCOPE"), "P2_SCOPE"},
      {Error("ZEK_POLICY_M1_DISABLED"), "ZEK_POLICY_M1_DISABLED"},
      {Error("HTTP 429 too many requests"), "P2_EXECUTION_FAILED:rate"},
      {Error(kDeadlineExceeded), "P2_EXECUTION_FAILED:timeout"},
      {Error("something else"), "P2_EXECUTION_FAILED:other"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkbenchErrorText(c.err), c.want) << c.err.Text();
}

}  // namespace
}  // namespace zek::app
