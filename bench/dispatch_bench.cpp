// A whole round of 20 independent subtasks on the scripted engine (no
// delay), project concurrency 4, with an empty project ledger and with
// 10,000 ledger lines in it, beside a floor of plain threads (4 at a time)
// making each subtask's store writes directly. Prints both ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "bench.h"
#include "engine/fake.h"
#include "orchestrator/orchestrator.h"
#include "store/accounts.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/trail_ledger.h"

namespace {

using namespace zek;

// Both benchmarks build a new Fixture for each iteration, outside the timed part, and push the
// same number of subtasks through its store. BM_Round lets the orchestrator drive them, with a
// FakeRunner giving the plan, the subtask answers and the closing text. BM_Floor makes store calls
// directly from its own threads. Each reports its time by hand, and main pairs the results by
// ledger size.
constexpr int kSubtasks = 20;
constexpr int kConcurrency = 4;
constexpr int kLedgerLines = 10000;

std::string PlanText() {
  json::Value items = json::Value::MakeArray();
  for (int i = 0; i < kSubtasks; ++i) {
    json::Value it = json::Value::MakeObject();
    it.Set("id", json::Value::String("s" + std::to_string(i)));
    it.Set("input", json::Value::String("item " + std::to_string(i)));
    it.Set("expected", json::Value::String("a finding"));
    it.Set("budget_cap", json::Value::Number(0.01));
    it.Set("timeout_sec", json::Value::Int(60));
    items.Push(std::move(it));
  }
  json::Value plan = json::Value::MakeObject();
  plan.Set("subtasks", std::move(items));
  return json::Write(plan);
}

// The answer to each subtask in BM_Round, and the output text BM_Floor stores, so both sides
// handle the same bytes.
const std::string kTriplet =
    "done\n```json\n{\"conclusion\":\"checked\",\"evidence\":[{\"path\":\"README.md\",\"line\":1}]}\n```";

// The same 1200 and 300 tokens that BM_Floor writes into its ledger entries.
engine::Usage SomeUsage() {
  engine::Usage u;
  u.Known = true;
  u.InputTokens = 1200;
  u.OutputTokens = 300;
  return u;
}

// A data directory with an M1 project (concurrency 4), one account and,
// optionally, a full project ledger.
struct Fixture {
  // Declared first, so it is destroyed last: the store goes before the folder holding its database
  // is removed.
  bench::TempDir temp;
  std::string dir = temp.path();
  std::unique_ptr<store::Store> st;
  std::string project, task;
  explicit Fixture(int ledger_lines) {
    st = std::move(*store::Store::Open(dir + "/zek.db"));
    Ctx ctx;
    provider::Account a;
    // The project's binding and the ledger entries below refer to the account by this ID.
    a.ID = "acc";
    a.Vendor = "anthropic";
    a.Channel = "sub";
    (void)store::UpsertAccount(*st, ctx, a);
    auto p = store::CreateProjectWithMode(*st, ctx, "bench", dir, {"anthropic", "sonnet5", "std", "acc"}, "M1", "fast",
                                          kConcurrency);
    project = p->ID;
    task = store::CreateTask(*st, ctx, project, "bench")->ID;
    // The filler lines belong to a second task of the same project, so the project's ledger is
    // long while the measured task starts with no lines of its own.
    std::string other = store::CreateTask(*st, ctx, project, "history")->ID;
    for (int i = 0; i < ledger_lines; ++i) {
      ledger::Entry e;
      e.ProjectID = project;
      e.TaskID = other;
      e.Role = "worker";
      e.Binding = {"anthropic", "haiku45", "fast", "acc"};
      e.TokensIn = 1000;
      e.TokensOut = 100;
      e.Tier = "local_est";
      (void)store::RecordLedger(*st, ctx, e);
    }
  }
};

void BM_Round(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string plan = PlanText();
  for (auto _ : state) {
    // A new store each time, since a round leaves its records behind; each iteration starts with
    // exactly the requested number of ledger lines.
    Fixture f(lines);
    auto runner = std::make_shared<engine::FakeRunner>([&](const engine::FakeCall& c) {
      engine::CallResult r;
      r.Usage = SomeUsage();
      // The tag's prefix tells the calls apart: the planning call gets the plan, the closing call
      // a short text, and any other call counts as a subtask and gets the triplet.
      if (text::HasPrefix(c.Input.Tag, "lead:plan:")) {
        r.Text = plan;
      } else if (text::HasPrefix(c.Input.Tag, "lead:close:")) {
        r.Text = "closed";
      } else {
        r.Text = kTriplet;
      }
      return engine::Outcome{r, {}};
    });
    auto o = orchestrator::Orchestrator::New(*f.st, runner, nullptr, nullptr, f.dir, {});
    auto t0 = std::chrono::steady_clock::now();
    auto r = o->StartRound(Ctx(), f.task, "bench");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    // StartRound's return is not taken as the end of the round; the clock is read, and the run's
    // state checked, only after Wait.
    o->Wait();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    auto done = store::GetRun(*f.st, Ctx(), r->ID);
    // A round that ended in another state may have done less work, and its time would not compare
    // with the floor.
    if (!done || done->State != "done") state.SkipWithError("round did not finish");
  }
}

// The floor: the subtasks stored at once, then 4 threads at a time taking
// them and making the writes a subtask makes (claim, output, ledger line,
// triplet, done).
void BM_Floor(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Fixture f(lines);
    Ctx ctx;
    // The time covers creating the run and its subtasks, starting the threads and joining them,
    // but not filling the ledger.
    auto t0 = std::chrono::steady_clock::now();
    auto run = store::CreateRun(*f.st, ctx, f.task, "fast", "bench");
    std::vector<task::Subtask> items;
    for (int i = 0; i < kSubtasks; ++i) {
      task::Subtask s;
      s.Title = "item " + std::to_string(i);
      s.Input = s.Title;
      s.Expected = "a finding";
      s.BudgetCap = 0.01;
      s.TimeoutSec = 60;
      s.Binding = {"anthropic", "haiku45", "fast", "acc"};
      items.push_back(s);
    }
    auto subs = store::CreateSubtasks(*f.st, ctx, run->ID, items);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kConcurrency; ++w) {
      workers.emplace_back([&] {
        // next++ hands each index to one thread only. Each thread stops at its first index of 20
        // or more, so with 4 threads the counter ends at 24.
        for (int i = next++; i < kSubtasks; i = next++) {
          // Each thread changes its own copy, and the shared list is only read. The copy is saved
          // twice, as running and later as done, which with the output, ledger and trail makes 5
          // store calls per subtask, 100 in all.
          task::Subtask s = (*subs)[i];
          s.State = "running";
          s.Attempt = 1;
          (void)store::SaveSubtask(*f.st, ctx, s);
          (void)store::PutSubtaskOutput(*f.st, ctx, s.ID, 1, kTriplet);
          ledger::Entry e;
          e.ProjectID = f.project;
          e.TaskID = f.task;
          e.RunID = run->ID;
          e.SubtaskID = s.ID;
          e.Binding = s.Binding;
          e.TokensIn = 1200;
          e.TokensOut = 300;
          e.Tier = "local_est";
          (void)store::RecordLedger(*f.st, ctx, e);
          trail::Entry t;
          t.TaskID = f.task;
          t.RunID = run->ID;
          t.SubtaskID = s.ID;
          t.Kind = "triplet";
          t.Conclusion = "checked";
          (void)store::AppendTrail(*f.st, ctx, t);
          s.State = "done";
          (void)store::SaveSubtask(*f.st, ctx, s);
        }
      });
    }
    // The threads use f, run, subs and next by reference, so they must end before these go out of
    // scope; the time also has to include the last write.
    for (auto& w : workers) w.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
  }
}

// Each Arg is a ledger size and becomes part of the run's name, which main rebuilds.
BENCHMARK(BM_Floor)->Arg(0)->Arg(kLedgerLines)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Round)->Arg(0)->Arg(kLedgerLines)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::Run(argc, argv, [](const bench::RatioReporter& r) {
    // ours and peer by label and by the argument of their runs.
    auto ratio = [&](const char* ours, const char* peer, int lines) {
      // For 10000 lines this gives "/10000/iterations:3/manual_time". It must follow the Arg,
      // Iterations and UseManualTime settings above; a name without a run has time 0, and the
      // ratio is left out.
      const std::string run = "/" + std::to_string(lines) + "/iterations:3/manual_time";
      const double a = r.Time("BM_Round" + run), b = r.Time("BM_Floor" + run);  // ms
      if (a <= 0 || b <= 0) return;
      // Times of 30 ms and 20 ms print "1.50x (30.0 ms vs 20.0 ms for 20 subtasks)".
      std::printf("%s / %s: %.2fx (%.1f ms vs %.1f ms for %d subtasks)\n", ours, peer, a / b, a, b, kSubtasks);
    };
    ratio("round", "floor", 0);
    // The labels spell out 10000, so they change together with kLedgerLines.
    ratio("round, 10000 ledger lines", "floor, 10000 ledger lines", kLedgerLines);
  });
}
