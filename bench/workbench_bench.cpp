// One workbench model step of a coding workflow on 64 KiB of sources with
// redaction on (the owner and scope checks, the pre-flight, the prompt, the
// egress gate masking it, the model action begun and finished, the cost
// row, the answer decoded and checked, the result stored), answered by a
// vendor chat API served in this process, beside the floor every step pays:
// storing its snapshot with one MutateWorkflow. Prints the ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/workbench.h"
#include "base/json.h"
#include "core_fixture.h"
#include "engine/engine.h"
#include "engine/fakeapi/server.h"
#include "secret/secret.h"
#include "store/accounts.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/workflows.h"
#include "workflow/workflow.h"
#include "writegate/writegate.h"

namespace {

namespace wf = zek::workflow;

constexpr std::string_view kAnswer =
    R"({"summary":"Reviewed","content":"# Review\nNothing to change.","reviewPoints":[],"changes":[],"scene":{"citations":[]}})";

// 64 KiB of Go-like sources in four files, with an address and a key now
// and then for the masking to find.
zek::json::List<zek::writegate::Snapshot> Sources() {
  zek::json::List<zek::writegate::Snapshot> out;
  for (int f = 0; f < 4; ++f) {
    std::string text = "package main\n\n";
    for (int i = 0; text.size() < 16 * 1024 - 200; ++i) {
      text += "// contact dev" + std::to_string(i) + "@example.com\n";
      text += "func step" + std::to_string(i) + "(n int) int { return n*" + std::to_string(i) + " + 1 }\n";
      if (i % 20 == 0) text += "const token = \"password: s3cret-value-" + std::to_string(i) + "\"\n";
    }
    std::string path = "src/file" + std::to_string(f) + ".go";
    out.push_back({path, zek::writegate::ContentHash(text), text});
  }
  return out;
}

struct Fixture : zek::bench::CoreFixture {
  std::unique_ptr<zek::engine::fakeapi::Server> vendor;
  std::string project, account, root;
  wf::Snapshot working;  // the step's snapshot, without its task and grant
  Fixture() {
    root = temp.path() + "/proj";
    const zek::Ctx ctx;
    auto& st = core->Store();
    zek::provider::Account a;
    a.Name = "deepseek api";
    a.Vendor = "deepseek";
    a.Channel = "api";
    auto saved = zek::store::UpsertAccount(st, ctx, a);
    auto key = zek::secret::Protect("sk-bench-0123456789abcdef");
    if (!saved || !key || !zek::store::SetAccountSecret(st, ctx, saved->ID, *key, "…cdef")) std::abort();
    account = saved->ID;
    auto p = zek::store::CreateProjectWithMode(st, ctx, "P", root, {}, "M0", "fast", 2);
    if (!p) std::abort();
    project = p->ID;
    auto v = zek::engine::fakeapi::Server::Start({{"", std::string(kAnswer), 0}});
    if (!v) std::abort();
    vendor = std::move(*v);
    core->AttachEngine(std::string(zek::app::kEngineCLI), std::make_shared<zek::engine::NotConnected>(), {}, nullptr,
                       zek::app::EngineOptions{{{"deepseek", vendor->URL()}}});
    auto s = wf::New("t", "coding", "Review the sources", root, {"deepseek", "dsv32", "std", account}, Sources());
    if (!s) std::abort();
    working = *s;
    working.Protocol = 2;
    working.WorkMode = "M0";
    working.Scope.MaxCalls = 16;
    working.State = std::string(wf::kWorking);
  }
  ~Fixture() { vendor->Close(); }

  // A new task of the project with the working snapshot stored for it.
  wf::Snapshot Seed() {
    const zek::Ctx ctx;
    auto t = zek::store::CreateTask(core->Store(), ctx, project, "T");
    if (!t) std::abort();
    auto stored = Store(t->ID);
    if (!stored) std::abort();
    return *stored;
  }
  zek::Result<wf::Snapshot> Store(const std::string& task) {
    wf::Snapshot s = working;
    s.TaskID = task;
    s.Grant = wf::Grant{s.ScopeHash(), false};
    return zek::store::MutateWorkflow(core->Store(), zek::Ctx(), task, 0, "seed", "start", "seed",
                                      [&](wf::Snapshot& w) -> zek::Status {
                                        w = s;
                                        return zek::Ok();
                                      });
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_StoreSnapshot(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    auto t = zek::store::CreateTask(f.core->Store(), zek::Ctx(), f.project, "T");
    if (!t) std::abort();
    state.ResumeTiming();
    auto s = f.Store(t->ID);
    if (!s) state.SkipWithError(s.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
}

void BM_ModelStep(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    wf::Snapshot s = f.Seed();
    state.ResumeTiming();
    zek::app::RunWorkbench(*f.core, zek::Ctx(), s);
    state.PauseTiming();
    auto after = zek::store::Workflow(f.core->Store(), zek::Ctx(), s.TaskID);
    if (!after || after->State != wf::kDelivering) {
      const std::string why = after ? after->State + " " + after->Error : after.error().Text();
      state.SkipWithError(why.c_str());
      break;
    }
    state.ResumeTiming();
  }
}

BENCHMARK(BM_StoreSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelStep)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("model step on 64 KiB of sources / storing its snapshot", "BM_ModelStep", "BM_StoreSnapshot");
  });
}
