// The round-call hooks of a workbench task: before and after hook of one
// call each, from 8 threads at once on one working, authorized workflow,
// beside the floor of the same number of bare BeginWorkflowAction and
// FinishWorkflowAction pairs from 8 threads on another task. Each side runs
// a fixed number of calls on a fresh task, so both count their calls
// against equally many stored actions. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/rounds.h"
#include "core_fixture.h"
#include "engine/fake.h"
#include "store/accounts.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/workflows.h"

namespace {

using zek::Ctx;
namespace app = zek::app;
namespace store = zek::store;
namespace workflow = zek::workflow;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 400;
const zek::provider::Binding kLead{"anthropic", "sonnet45", "std", "acct-api"};

using zek::bench::Must;

struct Fixture : zek::bench::CoreFixture {
  std::string root;
  std::string hooked;  // the task the hooks run on
  std::string bare;    // the task of the floor
  std::atomic<int64_t> next{0};

  Fixture() {
    core->AttachEngine(std::string(app::kEngineCLI), std::make_shared<zek::engine::FakeRunner>(), {"anthropic"},
                       nullptr);
    root = temp.path() + "/root";
    Must(::mkdir(root.c_str(), 0700) == 0);
    store::Store& st = core->Store();
    const Ctx ctx;
    zek::provider::Account a;
    a.ID = kLead.AccountID;
    a.Name = "api";
    a.Vendor = kLead.Vendor;
    a.Channel = "api";
    Must(store::UpsertAccount(st, ctx, a).has_value());
    auto p = store::CreateProjectWithMode(st, ctx, "bench", root, kLead, "M1", "eco", 8);
    Must(p.has_value());
    hooked = Working(p->ID);
    bare = Working(p->ID);
  }

  // A task whose workflow works under a grant of its scope, with room for
  // every call of the run.
  std::string Working(const std::string& project) {
    store::Store& st = core->Store();
    auto t = store::CreateTask(st, Ctx(), project, "t");
    Must(t.has_value());
    auto s = store::MutateWorkflow(st, Ctx(), t->ID, 0, "start", "start", "fp", [&](workflow::Snapshot& snap) {
      snap.Protocol = 2;
      snap.TaskID = t->ID;
      snap.Scene = "knowledge";
      snap.Goal = "find the facts";
      snap.State = std::string(workflow::kWorking);
      snap.WorkMode = "M1";
      snap.Root = root;
      snap.Binding = kLead;
      snap.Scope.MaxCalls = int64_t{1} << 40;
      snap.Grant = workflow::Grant{snap.ScopeHash(), false};
      return zek::Ok();
    });
    Must(s.has_value());
    return t->ID;
  }

  std::string CallID() { return "s" + std::to_string(next++) + ":attempt:1"; }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_BareActionPairs(benchmark::State& state) {
  Fixture& f = F();
  store::Store& st = f.core->Store();
  const Ctx ctx;
  const std::string fp = workflow::ResultHash(kLead);
  const app::CallReceipt receipt;
  for (auto _ : state) {
    std::string id = app::M1CallActionID(f.CallID());
    auto begun = store::BeginWorkflowAction(st, ctx, f.bare, id, store::kActionModel, fp, int64_t{1} << 40);
    if (!begun || !begun->Started) state.SkipWithError("begin failed");
    if (!store::FinishWorkflowAction(st, ctx, f.bare, id, store::kActionSucceeded, receipt)) {
      state.SkipWithError("finish failed");
    }
  }
}

void BM_Hooks(benchmark::State& state) {
  Fixture& f = F();
  const Ctx ctx;
  auto t = store::GetTask(f.core->Store(), ctx, f.hooked);
  if (!t) state.SkipWithError("task");
  const zek::engine::CallResult result;
  for (auto _ : state) {
    std::string call = f.CallID();
    if (auto ok = app::WorkflowBeforeCall(*f.core, ctx, *t, kLead, call); !ok) {
      state.SkipWithError(ok.error().Text().c_str());
    }
    app::WorkflowAfterCall(*f.core, ctx, *t, call, result, {});
  }
}

BENCHMARK(BM_BareActionPairs)->Threads(kThreads)->Iterations(kCallsPerThread)->UseRealTime();
BENCHMARK(BM_Hooks)->Threads(kThreads)->Iterations(kCallsPerThread)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("round hooks per call / bare action begin and finish (8 threads)",
                 "BM_Hooks/iterations:400/real_time/threads:8",
                 "BM_BareActionPairs/iterations:400/real_time/threads:8");
  });
}
