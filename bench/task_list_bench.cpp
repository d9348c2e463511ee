// TaskService.List of a project with 500 tasks (messages on each, 50 with a
// workbench workflow, 50 the visible tasks of round subtasks) beside the
// floor: the same store reads made directly (project, tasks, accounts, and
// for each task the subtask it shows, its workflow owner, message count and
// workflow state), without the owner decision, the views or the JSON. Prints the
// ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/service.h"
#include "context/context.h"
#include "core_fixture.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/workflows.h"

namespace {

using zek::Ctx;
namespace store = zek::store;

// The 450 tasks made directly and the 10 * 5 tasks of the subtasks give the 500. The workflows and
// rounds are taken from the 450: tasks 0 to 49 get a workflow, 50 to 59 a round, and 60 to 449
// have messages only.
constexpr int kPlainTasks = 450;
constexpr int kWorkflows = 50;
constexpr int kRounds = 10;
constexpr int kSubtasksPerRound = 5;
constexpr int kMessagesPerTask = 3;

using zek::bench::Must;

struct Fixture : zek::bench::CoreFixture {
  std::unique_ptr<zek::app::ServiceTable> table;
  std::string project;
  std::string args;

  Fixture() {
    table = zek::app::NewServiceTable(core);
    store::Store& st = core->Store();
    const Ctx ctx;
    auto p = store::CreateProject(st, ctx, "bench", "", {});
    Must(p.has_value());
    project = p->ID;
    // The service table takes its arguments as JSON text, here an array holding the project's ID.
    args = "[\"" + project + "\"]";
    for (int i = 0; i < kPlainTasks; ++i) {
      auto t = store::CreateTask(st, ctx, project, "task " + std::to_string(i));
      Must(t.has_value());
      for (int m = 0; m < kMessagesPerTask; ++m) {
        zek::context::Message msg;
        msg.TaskID = t->ID;
        msg.Role = "user";
        msg.Blocks = {zek::context::Block{.Kind = "text", .Text = "message " + std::to_string(m)}};
        Must(store::AppendMessage(st, ctx, msg).has_value());
      }
      if (i < kWorkflows) {
        // The callback fills in the snapshot to be stored, and its Ok lets the change go through.
        // The state is written directly, so no workflow has to run to reach it.
        Must(store::MutateWorkflow(st, ctx, t->ID, 0, "start", "start", "fp",
                                   [&](zek::workflow::Snapshot& s) -> zek::Status {
                                     s.TaskID = t->ID;
                                     s.Scene = "coding";
                                     s.State = "awaiting_authorization";
                                     return zek::Ok();
                                   })
                 .has_value());
      } else if (i < kWorkflows + kRounds) {
        // The subtasks hang on a run, so the run comes first and its ID is passed on.
        auto run = store::CreateRun(st, ctx, t->ID, "acc", "go");
        Must(run.has_value());
        std::vector<zek::task::Subtask> items(kSubtasksPerRound);
        for (auto& s : items) {
          s.Title = "part";
          s.Input = "do it";
          s.Expected = "done";
          s.BudgetCap = 1;
          s.TimeoutSec = 60;
        }
        Must(store::CreateSubtasks(st, ctx, run->ID, items).has_value());
      }
    }
  }
};

// The fixture is built on the first call and shared by both benchmarks, so they read the same
// project. Each calls this before its timed loop, which keeps the seeding out of the figures.
Fixture& F() {
  static Fixture f;
  return f;
}

// Makes three reads for the project and then four for each listed task, so 500 tasks come to 2,003
// store calls an iteration.
void BM_StoreReads(benchmark::State& state) {
  store::Store& st = F().core->Store();
  const Ctx ctx;
  const std::string& id = F().project;
  for (auto _ : state) {
    auto p = store::GetProject(st, ctx, id);
    auto tasks = store::ListTasks(st, ctx, id);
    auto accounts = store::ListAccounts(st, ctx);
    if (!p || !tasks || !accounts) state.SkipWithError("read failed");
    size_t seen = 0;
    for (const auto& t : *tasks) {
      auto sub = store::TaskExecution(st, ctx, t.ID);
      auto owner = store::WorkflowOwner(st, ctx, t.ID);
      auto n = store::CountMessages(st, ctx, t.ID);
      auto info = store::WorkflowListInfo(st, ctx, t.ID);
      // Adding every result into one number keeps the reads in use. A has_value() adds 0 or 1, and
      // a failed count adds 0.
      seen += sub.has_value() + owner.has_value() + n.value_or(0) + info.has_value();
    }
    benchmark::DoNotOptimize(seen);
  }
}

// Calls by service and method name with JSON arguments, so the dispatch and the building of the
// answer are timed along with the reads.
void BM_ListCall(benchmark::State& state) {
  auto& table = *F().table;
  const Ctx ctx;
  for (auto _ : state) {
    auto r = table.Call(ctx, "TaskService", "List", F().args);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// With no fixed iterations or special timing, the reported names stay bare, and main looks them up
// in that form.
BENCHMARK(BM_StoreReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCall)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("TaskService.List of 500 tasks / the same store reads made directly", "BM_ListCall", "BM_StoreReads");
  });
}
